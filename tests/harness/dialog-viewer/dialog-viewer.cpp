// dialog-viewer ID: shows dialog template ID of the patcher's resources
// (108, 123, 124 or 127) modally and without an owner, so that a test can
// look at it through ui-driver and take a screenshot. 123 and 124 run through
// the dialog framework (WndDialog), as in the patcher; 108 and 127 through a
// plain procedure. Buttons 1, 2 and 1007, Escape and the title bar's close
// button end it. Prints "result N" when it ends; exit status 0, or 1 when the
// template cannot be shown.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "ui/CommonControls.h"
#include "ui/WndDialog.h"

namespace {

WndDialog frameworkDialog;

void EndWithCancel() { frameworkDialog.End(2); }

INT_PTR CALLBACK PlainProc(HWND dialog, UINT message, WPARAM w, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(w)) {
        case IDOK:
        case IDCANCEL:
        case 1007:
          EndDialog(dialog, LOWORD(w));
          return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dialog-viewer TEMPLATE-ID\n");
    return 2;
  }
  const int id = std::atoi(argv[1]);
  INT_PTR result;
  if (id == 123 || id == 124) {
    frameworkDialog = WndDialog(static_cast<uint16_t>(id));
    frameworkDialog.AddCommand(IDCANCEL, EndWithCancel);
    result = frameworkDialog.Run(WndDialogProc);
  } else {
    InitCommonControlClasses();  // the download dialog's bar
    result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), nullptr, PlainProc, 0);
  }
  std::printf("result %ld\n", static_cast<long>(result));
  std::fflush(stdout);
  return result == -1 ? 1 : 0;
}
