// Records the installed version and settles the patch server and proxy for
// this run: the stored choice, a random pick from the server list when none
// is stored, and the player's choice in the server selection dialog.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/RegKeyHandler.h"
#include "driver/RunSteps.h"
#include "driver/SettingsNames.h"
#include "net/LcgRandom.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "state/InstallationFiles.h"
#include "state/RunState.h"
#include "ui/ServerList.h"

namespace {

// "Version.Txt": the first line, at most 8 characters, read as atoi does.
// A missing or unreadable file records nothing: "Version" keeps what an
// earlier run or patch step recorded, and without any the run ends without
// patching rather than patching from a made-up version.
void RecordInstalledVersion() {
  FILE* f = std::fopen(kVersionFileName, "rb");
  if (f == nullptr) {
    platform::Trace("Version.Txt cannot be opened: no version recorded\r\n");
    return;
  }
  char line[9] = "";
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  SettingsKey.WriteProfileInt(kVersionValue, static_cast<uint32_t>(std::atoi(line)));
}

void PickRandomServer() {
  FILE* f = std::fopen(kServerListFileName, "r");
  if (f == nullptr) return;
  const int n = ReadServerList(f);
  LcgRandom draw(0, n - 1, platform::NowMs());
  const uint32_t index = draw.Next();
  if (index < static_cast<uint32_t>(kServerTableSize))
    CopyText(SelectedServer, sizeof SelectedServer, ServerTable[index].name);
  std::fclose(f);
}

}  // namespace

void ReadLocalVersionAndChooseServer() {
  RecordInstalledVersion();
  UseProxy = static_cast<int>(SettingsKey.GetProfileIntA(kUseProxyValue, 0));
  CopyText(SelectedServer, sizeof SelectedServer, SettingsKey.GetProfileStringA(kServerValue, "Not Found", nullptr));
  if (UseProxy != 0)
    CopyText(ProxyAddress, sizeof ProxyAddress, SettingsKey.GetProfileStringA(kProxyAddressValue, "Not Found", nullptr));
  else
    ProxyAddress[0] = '\0';

  if (std::strcmp(SelectedServer, "Not Found") == 0) PickRandomServer();

  if (SettingsKey.GetProfileIntA(kLockServerChoiceValue, 0) != 0) LockServerChoice = 1;

  if (ShowServerDialog != 0) {
    ShowServerSelectionDialog();
    SettingsKey.WriteProfileStringA(kServerValue, SelectedServer);
    SettingsKey.WriteProfileStringA(kProxyAddressValue, ProxyAddress);
    SettingsKey.WriteProfileInt(kUseProxyValue, static_cast<uint32_t>(UseProxy.load()));
  }

  if (UseProxy != 0 && ProxyAddress[0] == '\0') CopyText(ProxyAddress, sizeof ProxyAddress, SelectedServer);
}
