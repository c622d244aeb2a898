// The patcher's entry point: one patch run in a fixed order, ending with the
// exit code that tells the caller how it went.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "driver/Dispatch.h"
#include "driver/PatchPrograms.h"
#include "driver/RegKeyHandler.h"
#include "driver/RunSteps.h"
#include "driver/SettingsNames.h"
#include "platform/Trace.h"
#include "state/DownloadServerQueue.h"
#include "state/ExitCode.h"
#include "state/RunState.h"
#include "ui/Application.h"
#include "ui/MessageBoxes.h"
#include "ui/MessageNumbers.h"
#include "ui/MessageTable.h"

namespace {


// Needs MessageTable::Open first, which WinMain calls just before; each text is copied into its
// fixed global buffer, cut to that buffer's size.
void PreloadDialogTexts() {
  MessageTable::GetCopy(kServerLabelMessage, ServerLabelText, sizeof ServerLabelText);
  MessageTable::GetCopy(kWebButtonMessage, WebButtonText, sizeof WebButtonText);
  MessageTable::GetCopy(kDefaultWebAddressMessage, DefaultWebAddress, sizeof DefaultWebAddress);
  MessageTable::GetCopy(kServerHintMessage, ServerHintText, sizeof ServerHintText);
  MessageTable::GetCopy(kServerDescriptionMessage, ServerDescriptionText, sizeof ServerDescriptionText);
}

// No patch server answered: message 51, then either the end of the run
// ("Zelmar's Word") or the server selection dialog for another try.
void HandleUnreachableServer() {
  EndSearchProgress();
  ShowErrorMessageNumber(kNoPatchServerMessage);
  // A nonzero setting ends the run with kCancelled. Otherwise the player picks a server, and the
  // choice is written back under kServerValue.
  if (SettingsKey.GetProfileIntA(kEndWhenUnreachableValue, 0) != 0) EndRun(ExitCode::kCancelled);
  ShowServerSelectionDialog();
  SettingsKey.WriteProfileStringA(kServerValue, SelectedServer);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // A window of either class means another copy is running; this run ends with kNotRun before
  // touching anything.
  if (FindWindowA(kMainWindowClass, nullptr) != nullptr) EndRun(ExitCode::kNotRun);
  if (FindWindowA("AppClass", nullptr) != nullptr) EndRun(ExitCode::kNotRun);

  FinishEarlierPatch();

  ShowServerDialog = IsDialogSuppressingToken(CommandLineArguments(GetCommandLineA())) ? 0 : 1;

  Application* app = GetApplication();
  app->SetInstance(instance);
  app->SetTitle("Zarkhold Auto Update");
  RegisterMainWindowClass();
  CreateMainWindow();

  // Opened before the installation check, whose messages (such as 187) are taken from this table.
  MessageTable::Open();
  PreloadDialogTexts();

  CheckInstallationFiles();
  TraceReleaseTrust();

  // When the settings key cannot be opened, it is created with default values before any version
  // is read.
  if (!SettingsKey.Open(HKEY_CURRENT_USER, kSettingsKeyPath)) CreateSettingsKeyWithDefaults();

  ReadLocalVersionAndChooseServer();

  StartSearchProgress();
  uint8_t attempts = HoldConversation();

  // Only kUnreachable repeats the loop, with the attempt count of a new conversation. kNormalEnd,
  // kRollBack and kDownloadAndApply return from WinMain, and kUpToDate closes the table and ends
  // the run.
  for (;;) {
    // Read again on every pass, kNoVersion when the value is missing. The same value goes into
    // both CurrentVersion and RecordedVersion.
    const uint32_t version = SettingsKey.GetProfileIntA(kVersionValue, kNoVersion);
    CurrentVersion = version;
    RecordedVersion = version;
    if (version != kNoVersion)
      platform::TraceF("Update [%d] Current [%d]\r\n", static_cast<int>(ServerVersion.load()),
                       static_cast<int>(version));
    switch (Decide(version, ServerVersion, attempts)) {
      case RunOutcome::kNormalEnd:
        return 1;
      case RunOutcome::kRollBack:
        return RunRollBack();
      case RunOutcome::kDownloadAndApply:
        return RunDownloadAndApply();
      case RunOutcome::kUpToDate:
        MessageTable::Close();
        EndRun(ExitCode::kUpToDate);
      case RunOutcome::kUnreachable:
        HandleUnreachableServer();
        attempts = HoldConversation();
        break;
    }
  }
}
