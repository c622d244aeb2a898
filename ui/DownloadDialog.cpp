// The download dialog (template 108): shows the file name and how much of it
// has arrived, and closes itself at the first repaint after the download
// thread has set PhaseDone. Runs modally on the main thread; the download
// thread forces its repaints.
#include <windows.h>

#include <cstdlib>

#include "state/RunState.h"
#include "ui/Application.h"
#include "ui/MessageTable.h"
#include "ui/ProgressDialogs.h"
#include "ui/ProgressText.h"

namespace {

constexpr int kDownloadDialog = 108;
constexpr int kPostpone = 1007;
constexpr int kProgressLine = 1008;
constexpr int kExitPostponed = 234;

void ComposeProgress(HWND dialog) {
  char name[MAX_PATH];
  if (!CopyPatchFileName(name, sizeof name)) return;  // no file named yet
  char format[MessageTable::kBufferSize];
  MessageTable::GetCopy(184, format, sizeof format);
  char line[100];
  ComposeProgressLine(line, sizeof line, format, name, ReceivedBytes, ExpectedSize);
  SetDlgItemTextA(dialog, kProgressLine, line);
}

INT_PTR CALLBACK DownloadDialogProc(HWND dialog, UINT message, WPARAM w, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      char caption[MessageTable::kBufferSize];
      MessageTable::GetCopy(183, caption, sizeof caption);
      SetDlgItemTextA(dialog, kPostpone, caption);
      ActiveDialogWindow = dialog;
      ComposeProgress(dialog);
      break;
    }
    case WM_PAINT:
      if (PhaseDone != 0) EndDialog(dialog, 0);
      ComposeProgress(dialog);
      break;
    case WM_COMMAND:
      // Only "Postpone patch" leaves; the close button and Escape do nothing.
      if (LOWORD(w) == kPostpone) {
        MessageTable::Close();
        std::exit(kExitPostponed);
      }
      break;
  }
  return FALSE;
}

}  // namespace

void RunDownloadDialog() {
  Application* app = GetApplication();
  DialogBoxParamA(app->GetInstance(), MAKEINTRESOURCEA(kDownloadDialog), app->GetMainWindow(), DownloadDialogProc,
                  0);
}
