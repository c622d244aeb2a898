// The steps of a patch run that the driver calls in order, each provided by
// the part of the program that owns it. All run on the main thread.
#pragma once
#include <cstdint>

// Ends an application of a patch that an earlier run left unfinished (killed
// during its switch, say) and removes what an update of the patcher set
// aside, now that nothing runs from it. First of all, before any file of the
// installation is read.
void FinishEarlierPatch();

// Warns about missing, locked or wrongly sized files listed in "Security.Chk";
// exits 0 after a warning when the list cannot be opened.
void CheckInstallationFiles();

// Creates the settings key with the game's defaults (the key did not open).
void CreateSettingsKeyWithDefaults();

// Records "Version.Txt" in the settings and settles the patch server and
// proxy, showing the server selection dialog unless suppressed.
void ReadLocalVersionAndChooseServer();

// Shows the server selection dialog modally (Cancel ends the process).
#include "ui/ServerDialog.h"

// The search-progress dialog on a thread of its own, and its end.
#include "ui/ProgressDialogs.h"

// Asks the patch server for the current version and the download servers;
// the same at start and after the unreachable-server dialog. Returns the
// attempt count: above kRequestAttemptLimit when the attempts ran out.
uint8_t HoldConversation();

// The patch phase; each returns 1 on the run's normal end or ends the process
// with its exit code.
int RunRollBack();
int RunDownloadAndApply();
