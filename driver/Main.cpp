// The patcher's entry point: one patch run in a fixed order, ending with the
// exit code that tells the caller how it went.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "driver/Dispatch.h"
#include "driver/PatchPrograms.h"
#include "driver/RegKeyHandler.h"
#include "driver/RunSteps.h"
#include "platform/Trace.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"
#include "ui/Application.h"
#include "ui/MessageBoxes.h"
#include "ui/MessageTable.h"

namespace {

constexpr int kExitUpToDate = 232;
constexpr int kExitCancelled = 234;

void PreloadDialogTexts() {
  MessageTable::GetCopy(78, ServerLabelText, sizeof ServerLabelText);
  MessageTable::GetCopy(79, WebButtonText, sizeof WebButtonText);
  MessageTable::GetCopy(80, DefaultWebAddress, sizeof DefaultWebAddress);
  MessageTable::GetCopy(81, ServerHintText, sizeof ServerHintText);
  MessageTable::GetCopy(82, ServerDescriptionText, sizeof ServerDescriptionText);
}

// No patch server answered: message 51, then either the end of the run
// ("Zelmar's Word") or the server selection dialog for another try.
void HandleUnreachableServer() {
  EndSearchProgress();
  ShowErrorMessageNumber(51);
  if (SettingsKey.GetProfileIntA("Zelmar's Word", 0) != 0) std::exit(kExitCancelled);
  ShowServerSelectionDialog();
  SettingsKey.WriteProfileStringA("Z3KServerIP", SelectedServer);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (FindWindowA(kMainWindowClass, nullptr) != nullptr) std::exit(0);
  if (FindWindowA("AppClass", nullptr) != nullptr) std::exit(0);

  FinishEarlierPatch();

  ShowServerDialog = IsDialogSuppressingToken(CommandLineArguments(GetCommandLineA())) ? 0 : 1;

  Application* app = GetApplication();
  app->SetInstance(instance);
  app->SetTitle("Zarkhold Auto Update");
  RegisterMainWindowClass();
  CreateMainWindow();

  MessageTable::Open();
  PreloadDialogTexts();

  CheckInstallationFiles();
  TraceReleaseTrust();

  if (!SettingsKey.Open(HKEY_CURRENT_USER, kSettingsKeyPath)) CreateSettingsKeyWithDefaults();

  ReadLocalVersionAndChooseServer();

  StartSearchProgress();
  uint8_t attempts = HoldConversation(false);

  for (;;) {
    const uint32_t version = SettingsKey.GetProfileIntA("Version", kNoVersion);
    CurrentVersion = version;
    RecordedVersion = version;
    if (version != kNoVersion)
      platform::TraceF("Update [%d] Current [%d]\r\n", static_cast<int>(ServerVersion.load()),
                       static_cast<int>(version));
    switch (Decide(version, ServerVersion, attempts)) {
      case RunOutcome::NormalEnd:
        return 1;
      case RunOutcome::RollBack:
        return RunRollBack();
      case RunOutcome::DownloadAndApply:
        return RunDownloadAndApply();
      case RunOutcome::UpToDate:
        MessageTable::Close();
        std::exit(kExitUpToDate);
      case RunOutcome::Unreachable:
        HandleUnreachableServer();
        attempts = HoldConversation(true);
        break;
    }
  }
}
