// Records the installed version and settles the patch server and proxy for
// this run: the stored choice, a random pick from the server list when none
// is stored, and the player's choice in the server selection dialog.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/RegKeyHandler.h"
#include "driver/RunSteps.h"
#include "net/LcgRandom.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "state/RunState.h"
#include "ui/ServerList.h"

namespace {

// "Version.Txt": the first line, at most 8 characters, read as atoi does.
// A missing or unreadable file records nothing: "Version" keeps what an
// earlier run or patch step recorded, and without any the run ends without
// patching rather than patching from a made-up version.
void RecordInstalledVersion() {
  FILE* f = std::fopen("Version.Txt", "rb");
  if (f == nullptr) {
    platform::Trace("Version.Txt cannot be opened: no version recorded\r\n");
    return;
  }
  char line[9] = "";
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  SettingsKey.WriteProfileInt("Version", static_cast<uint32_t>(std::atoi(line)));
}

void PickRandomServer() {
  FILE* f = std::fopen("ServerList.Txt", "r");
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
  UseProxy = static_cast<int>(SettingsKey.GetProfileIntA("Proxy", 0));
  CopyText(SelectedServer, sizeof SelectedServer, SettingsKey.GetProfileStringA("Z3KServerIP", "Not Found", nullptr));
  if (UseProxy != 0)
    CopyText(ProxyAddress, sizeof ProxyAddress, SettingsKey.GetProfileStringA("Z3KServerProxy", "Not Found", nullptr));
  else
    ProxyAddress[0] = '\0';

  if (std::strcmp(SelectedServer, "Not Found") == 0) PickRandomServer();

  if (SettingsKey.GetProfileIntA("Proxy Value", 0) != 0) LockServerChoice = 1;

  if (ShowServerDialog != 0) {
    ShowServerSelectionDialog();
    SettingsKey.WriteProfileStringA("Z3KServerIP", SelectedServer);
    SettingsKey.WriteProfileStringA("Z3KServerProxy", ProxyAddress);
    SettingsKey.WriteProfileInt("Proxy", static_cast<uint32_t>(UseProxy.load()));
  }

  if (UseProxy != 0 && ProxyAddress[0] == '\0') CopyText(ProxyAddress, sizeof ProxyAddress, SelectedServer);
}
