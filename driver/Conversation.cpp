// The conversation with the patch server (at start, and again after the
// unreachable-server dialog): find the chosen server's address,
// record it, open the UDP client and ask for the current version once a
// second until the reply or the end of the attempts. Main thread.
#include <cstdio>
#include <cstring>

#include "driver/RegKeyHandler.h"
#include "driver/RunSteps.h"
#include "driver/SettingsNames.h"
#include "net/PatchServerClient.h"
#include "net/VersionConversation.h"
#include "net/VersionMessages.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "state/InstallationFiles.h"
#include "state/RunState.h"
#include "ui/ServerList.h"

namespace {

constexpr size_t kAddressTextSize = 100;

// The address of the chosen server: the host:port of the first list entry
// of that name, else the chosen text itself. Copied bounded; false when it
// did not fit (a cut host name could name another machine, so it is not
// used).
bool MakeAddressText(char* out) {
  // The server selection dialog reads the list; a start that skipped it (the
  // launcher's token) reads it here, so that a stored list name still finds
  // its address. A missing list leaves the stored text as it stands.
  if (!ServerTableWasRead()) {
    if (FILE* f = std::fopen(kServerListFileName, "r")) {
      ReadServerList(f);
      std::fclose(f);
    }
  }
  const ServerEntry* entry = FindServerEntry(SelectedServer);
  const char* text = entry != nullptr ? entry->address : SelectedServer;
  const size_t copied = CopyText(out, kAddressTextSize, text);
  return text[copied] == '\0';
}

}  // namespace

uint8_t HoldConversation() {
  HandOver.PhaseDone = 0;
  uint8_t attempts = 0;
  PatchClient.Disconnect();

  char address[kAddressTextSize];
  const bool fits = MakeAddressText(address);
  SettingsKey.WriteProfileStringA(kServerAddressValue, address);

  if (fits) {
    attempts = StartConversation(PatchClient, address, QueueReceivedPacket);
  } else {
    platform::TraceF("Patch server address longer than %d characters: not used\r\n",
                     static_cast<int>(kAddressTextSize - 1));
    attempts = kRequestAttemptLimit;
  }
  return RunVersionRequests(PatchClient, attempts);
}
