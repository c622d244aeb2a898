// The download dialog (template 108): shows the file name and how much of it
// has arrived, a bar, and the percentage, speed and time left under it; it
// closes itself at the first repaint after the download thread has set
// PhaseDone. Runs modally on the main thread; the download thread forces its
// repaints (every 250 ms at most while bytes arrive).
#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <cstring>

#include "resources/resource.h"
#include "state/ExitCode.h"
#include "state/RunState.h"
#include "ui/Application.h"
#include "ui/CommonControls.h"
#include "ui/MessageNumbers.h"
#include "ui/MessageTable.h"
#include "ui/ProgressDialogs.h"
#include "ui/ProgressText.h"
#include "ui/TransferStatus.h"

namespace {


// The first sample of this dialog's file: the speed counts from there, so
// that the bytes of a resumed file are not taken for speed. Main thread.
bool Measuring = false;
TransferSample FirstSample{};

void ComposeProgress(HWND dialog) {
  char name[MAX_PATH];
  if (!CopyPatchFileName(name, sizeof name)) return;  // no file named yet
  char format[MessageTable::kBufferSize];
  MessageTable::GetCopy(kProgressLineMessage, format, sizeof format);
  char line[100];
  ComposeProgressLine(line, sizeof line, format, name, HandOver.ReceivedBytes, HandOver.ExpectedSize);
  SetDlgItemTextA(dialog, IDC_PROGRESS_LINE, line);
}

// The bar and the line under it, once the file is being received (before,
// the counters may still hold an earlier step's file).
void ShowTransfer(HWND dialog) {
  if (HandOver.ReceiveState.load() != ReceivingFile) return;
  const uint32_t expected = HandOver.ExpectedSize.load();
  const TransferSample now{HandOver.ReceivedBytes.load(), GetTickCount()};
  if (!Measuring || now.bytes < FirstSample.bytes) {  // fewer bytes: the file is fetched anew
    FirstSample = now;
    Measuring = true;
  }
  SendDlgItemMessageA(dialog, IDC_DOWNLOAD_BAR, PBM_SETPOS, TransferBarPosition(now.bytes, expected), 0);
  char status[100], shown[100];
  ComposeTransferStatus(status, sizeof status, FirstSample, now, expected);
  // Set only when it changes: every setting repaints the control.
  if (GetDlgItemTextA(dialog, IDC_DOWNLOAD_STATUS, shown, sizeof shown) == 0 || std::strcmp(shown, status) != 0)
    SetDlgItemTextA(dialog, IDC_DOWNLOAD_STATUS, status);
}

INT_PTR CALLBACK DownloadDialogProc(HWND dialog, UINT message, WPARAM w, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      char caption[MessageTable::kBufferSize];
      MessageTable::GetCopy(kPostponeMessage, caption, sizeof caption);
      SetDlgItemTextA(dialog, IDC_POSTPONE, caption);
      SendDlgItemMessageA(dialog, IDC_DOWNLOAD_BAR, PBM_SETRANGE32, 0, kTransferBarRange);
      Measuring = false;
      ActiveDialogWindow = dialog;
      ComposeProgress(dialog);
      ShowTransfer(dialog);
      break;
    }
    case WM_PAINT:
      if (HandOver.PhaseDone != 0) EndDialog(dialog, 0);
      ComposeProgress(dialog);
      ShowTransfer(dialog);
      break;
    case WM_COMMAND:
      // Only "Postpone patch" leaves; the close button and Escape do nothing.
      if (LOWORD(w) == IDC_POSTPONE) {
        MessageTable::Close();
        EndRun(ExitCode::kCancelled);
      }
      break;
  }
  return FALSE;
}

}  // namespace

void RunDownloadDialog() {
  InitCommonControlClasses();
  Application* app = GetApplication();
  DialogBoxParamA(app->GetInstance(), MAKEINTRESOURCEA(IDD_DOWNLOAD), app->GetMainWindow(), DownloadDialogProc, 0);
}
