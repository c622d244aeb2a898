// The server selection dialog (template 127): the player picks a patch server
// from the list or types one, says whether a proxy is needed, and may open the
// server's web page. Connect returns to the driver; Cancel or Escape ends the
// program. Main thread only.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/LcgRandom.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "resources/resource.h"
#include "state/ExitCode.h"
#include "state/InstallationFiles.h"
#include "state/RunState.h"
#include "ui/Application.h"
#include "ui/MessageNumbers.h"
#include "ui/MessageTable.h"
#include "ui/ServerDialog.h"
#include "ui/ServerList.h"

namespace {

char WebAddress[100];
char ShownDescription[500];

void EnableControl(HWND dialog, int id, bool enable) { EnableWindow(GetDlgItem(dialog, id), enable ? TRUE : FALSE); }

void SimulateClick(HWND control) {
  SendMessageA(control, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  SendMessageA(control, WM_LBUTTONUP, 0, 0);
}

// Fills the list with every entry once, in an order drawn from the calendar
// second; an empty choice takes the first entry drawn.
void FillServerList(HWND dialog) {
  FILE* f = std::fopen(kServerListFileName, "r");
  if (f == nullptr) {
    if (SelectedServer[0] == '\0') EnableControl(dialog, IDOK, false);
    return;
  }
  const int n = ReadServerList(f);
  bool used[kServerTableSize] = {};
  LcgRandom draw(0, n - 1, static_cast<uint32_t>(std::time(nullptr)));
  for (int k = 0; k < n; ++k) {
    uint32_t index = draw.Next();
    while (used[index]) index = draw.Next();
    used[index] = true;
    if (SelectedServer[0] == '\0') {
      CopyText(SelectedServer, sizeof SelectedServer, ServerTable[index].name);
      SetDlgItemTextA(dialog, IDC_SERVER_LIST, SelectedServer);
    }
    SendDlgItemMessageA(dialog, IDC_SERVER_LIST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ServerTable[index].name));
  }
  std::fclose(f);
}

// The picture control sizes itself to the bitmap. Where the dialog font
// gives smaller dialog units than Windows' System font (Wine), that would
// cover the controls beside it: keep it to its template rectangle.
void FitPicture(HWND dialog) {
  RECT r{PICTURE_LEFT, PICTURE_TOP, PICTURE_LEFT + PICTURE_WIDTH, PICTURE_TOP + PICTURE_HEIGHT};
  MapDialogRect(dialog, &r);
  SetWindowPos(GetDlgItem(dialog, IDC_NO_ID), nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void OnInitDialog(HWND dialog) {
  FitPicture(dialog);
  if (LockServerChoice != 0) EnableControl(dialog, IDC_SERVER_LIST, false);
  ActiveDialogWindow = dialog;
  SetDlgItemTextA(dialog, IDC_WEB_BUTTON, WebButtonText);
  SetDlgItemTextA(dialog, IDC_SERVER_LIST, SelectedServer);
  SetDlgItemTextA(dialog, IDC_PROXY_EDIT, ProxyAddress);
  SetDlgItemTextA(dialog, IDC_SERVER_LABEL, ServerLabelText);
  SetDlgItemTextA(dialog, IDC_PROXY_HINT, ServerHintText);
  SetDlgItemTextA(dialog, IDC_DESCRIPTION, ServerDescriptionText);
  FillServerList(dialog);
  CopyText(WebAddress, sizeof WebAddress, DefaultWebAddress);
  if (UseProxy != 0) {
    // The click checks the box and runs its handler, which flips UseProxy
    // off; flip it back so that the box, the edit and UseProxy agree.
    SimulateClick(GetDlgItem(dialog, IDC_PROXY_BOX));
    UseProxy = UseProxy != 0 ? 0 : 1;
    EnableControl(dialog, IDC_PROXY_EDIT, UseProxy != 0);
  }
  SimulateClick(GetDlgItem(dialog, IDC_SERVER_LIST));
  PostMessageA(dialog, WM_COMMAND, IDC_SERVER_LIST, 0);
}

void OnServerList(HWND dialog, int notification) {
  if (notification == CBN_SELCHANGE) PostMessageA(dialog, WM_COMMAND, IDC_SERVER_LIST, 0);
  platform::TraceF("Msg ID %d - %d\r\n", notification, 1);
  char text[100];
  GetDlgItemTextA(dialog, IDC_SERVER_LIST, text, sizeof text);
  MessageTable::GetCopy(kServerDescriptionMessage, ServerDescriptionText, sizeof ServerDescriptionText);
  if (text[0] == '\0') {
    EnableControl(dialog, IDOK, false);
  } else {
    EnableControl(dialog, IDOK, true);
    if (const ServerEntry* e = FindServerEntry(text)) {
      CopyText(ServerDescriptionText, sizeof ServerDescriptionText, e->description);
      SetDlgItemTextA(dialog, IDC_DESCRIPTION, ServerDescriptionText);
      CopyText(WebAddress, sizeof WebAddress, e->webAddress);
      SetDlgItemTextA(dialog, IDC_WEB_BUTTON, e->webCaption);
    }
  }
  if (std::strcmp(ServerDescriptionText, ShownDescription) != 0) {
    InvalidateRect(dialog, nullptr, FALSE);
    UpdateWindow(dialog);
    CopyText(ShownDescription, sizeof ShownDescription, ServerDescriptionText);
  }
}

void OnCommand(HWND dialog, WPARAM w) {
  switch (LOWORD(w)) {
    case IDC_SERVER_LIST:
      OnServerList(dialog, HIWORD(w));
      break;
    case IDC_PROXY_BOX:
      UseProxy = UseProxy != 0 ? 0 : 1;
      EnableControl(dialog, IDC_PROXY_EDIT, UseProxy != 0);
      break;
    case IDC_WEB_BUTTON:
      ShellExecuteA(dialog, "open", WebAddress, nullptr, nullptr, SW_SHOW);
      break;
    case IDOK:
      GetDlgItemTextA(dialog, IDC_SERVER_LIST, SelectedServer, 100);
      GetDlgItemTextA(dialog, IDC_PROXY_EDIT, ProxyAddress, 100);
      EndDialog(dialog, 0);
      break;
  }
  if (w == IDCANCEL) {
    MessageTable::Close();
    EndRun(ExitCode::kCancelled);
  }
}

INT_PTR CALLBACK ServerDialogProc(HWND dialog, UINT message, WPARAM w, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(dialog);
      break;
    case WM_COMMAND:
      OnCommand(dialog, w);
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(dialog, &ps);
      EndPaint(dialog, &ps);
      break;
    }
  }
  return FALSE;
}

}  // namespace

void ShowServerSelectionDialog() {
  Application* app = GetApplication();
  DialogBoxParamA(app->GetInstance(), MAKEINTRESOURCEA(IDD_SERVER_SELECTION), app->GetMainWindow(), ServerDialogProc, 0);
}
