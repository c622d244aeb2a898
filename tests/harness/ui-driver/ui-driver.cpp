// ui-driver: drives the patcher's dialogs and message boxes from a test
// script. Run it under Wine in the same prefix (and wineserver) as the
// program under test; every command acts on windows of any process there.
//
//   ui-driver [--class CLASS] [--timeout MS] COMMAND ARGS...
//
// A window is named by its caption (exact); its class is "#32770" (dialogs
// and message boxes) unless --class says otherwise ("*": any class). Commands
// that name a window wait up to --timeout ms (default 10000) for it to be
// visible. Control ids are decimal: 1 OK, 2 Cancel, 65535 the text of a
// message box, 0 the window itself (its caption).
//
//   wait CLASS CAPTION [MS]     waits for a visible window; prints
//                               "found 0xHWND pid=N"
//   gone CLASS CAPTION [MS]     waits until no such window is visible;
//                               prints "gone"
//   text CAPTION ID             prints the control's text, escaped (\r \n \t
//                               \\ and \xNN), on one line
//   textw CAPTION ID            the same, read as UTF-16 and printed as UTF-8
//                               (escaped): for texts set with the wide calls
//   bar CAPTION ID              a progress bar: prints "POSITION LOW HIGH"
//   settext CAPTION ID TEXT     sets the control's text
//   click CAPTION ID            clicks a button (posted; returns at once);
//                               a disabled button is refused
//   check CAPTION ID 0|1        clicks a check box until it shows that state;
//                               prints the state
//   checked CAPTION ID          prints 0 (clear), 1 (checked) or 2
//   enabled CAPTION ID          prints 1 or 0
//   ok CAPTION                  presses OK and waits until the window is gone
//   escape CAPTION              sends the Escape key to the focused control
//   close CAPTION               the title bar's close button (SC_CLOSE)
//   info CAPTION                prints "hwnd=0x.. pid=N class=.. owner=..
//                               style=0x.. exstyle=0x.. rect=X,Y,W,H"
//                               (owner: the owner window's class, or -)
//   rect CAPTION                prints "X Y W H" of the window on the screen
//   fits CAPTION                one line per static text and button:
//                               "ID CLASS NEEDW NEEDH W H fits|CLIPPED
//                               same|LAYOUT-DIFFERS TEXT": the text's extent
//                               in the dialog's font (wrapped where the
//                               control wraps; a check box's box counted)
//                               against the control's client size; status
//                               5 when a text does not fit or the font copy
//                               came out a different size
//   controls CAPTION            one line per child control, in creation
//                               order: "ID CLASS STYLE X Y W H ENABLED TEXT"
//                               (rectangle in the window's client pixels)
//   list                        every visible top-level window:
//                               "0xHWND pid=N CLASS CAPTION"
//   hold PATH [none|read]       opens an existing file for reading and
//                               writing, sharing nothing (or reading only),
//                               prints "held", and keeps it open until its
//                               standard input ends
//
// Exit status: 0 done, 1 no such window (timeout), 2 bad command line,
// 3 no such control or it does not answer, 4 the control is disabled,
// 5 a text does not fit its control.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/ui-driver/UiDriver.h"

namespace {

enum Status { kDone = 0, kNoWindow = 1, kUsage = 2, kNoControl = 3, kDisabled = 4, kDoesNotFit = 5 };

const char* windowClass = uidriver::kDialogClass;
DWORD timeoutMs = 10000;

int Usage() {
  std::fprintf(stderr,
               "usage: ui-driver [--class CLASS] [--timeout MS] COMMAND ARGS...\n"
               "commands: wait gone text textw bar settext click check checked enabled ok escape close info "
               "rect fits controls list hold (see the source header)\n");
  return kUsage;
}

int Report(uidriver::Result r) {
  switch (r) {
    case uidriver::Result::kDone: return kDone;
    case uidriver::Result::kNoControl: std::printf("no control\n"); return kNoControl;
    case uidriver::Result::kDisabled: std::printf("disabled\n"); return kDisabled;
    case uidriver::Result::kTimeout: std::printf("timeout\n"); return kNoWindow;
  }
  return kUsage;
}

bool ParseNumber(const char* text, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 0);
  return end != text && *end == '\0';
}

DWORD ProcessOf(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return pid;
}

HWND FindNamed(const char* caption) {
  HWND w = uidriver::WaitForWindow(windowClass, caption, timeoutMs);
  if (w == nullptr) std::printf("no window \"%s\" of class %s\n", caption, windowClass);
  return w;
}

BOOL CALLBACK PrintTopLevel(HWND w, LPARAM) {
  if (!IsWindowVisible(w)) return TRUE;
  char caption[512] = "";
  GetWindowTextA(w, caption, sizeof caption);
  std::printf("0x%lX pid=%lu %s %s\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w)),
              static_cast<unsigned long>(ProcessOf(w)), uidriver::ClassOf(w).c_str(),
              uidriver::Escape(caption).c_str());
  return TRUE;
}

BOOL CALLBACK PrintControl(HWND control, LPARAM param) {
  HWND dialog = reinterpret_cast<HWND>(param);
  if (GetParent(control) != dialog) return TRUE;  // only the dialog's own controls
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  std::string text;
  uidriver::ReadText(control, 0, &text);
  std::printf("%d %s 0x%08lX %ld %ld %ld %ld %d %s\n", static_cast<int>(static_cast<short>(GetDlgCtrlID(control))),
              uidriver::ClassOf(control).c_str(), static_cast<unsigned long>(GetWindowLongA(control, GWL_STYLE)),
              r.left, r.top, r.right - r.left, r.bottom - r.top, IsWindowEnabled(control) ? 1 : 0,
              uidriver::Escape(text).c_str());
  return TRUE;
}

int Hold(const char* path, const char* mode) {
  DWORD share = 0;
  if (mode != nullptr && std::strcmp(mode, "read") == 0) share = FILE_SHARE_READ;
  else if (mode != nullptr && std::strcmp(mode, "none") != 0) return Usage();
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return kNoControl;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  CloseHandle(h);
  return kDone;
}

int Run(int argc, char** argv) {
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    long value = 0;
    if (std::strcmp(argv[i], "--class") == 0) windowClass = argv[i + 1];
    else if (std::strcmp(argv[i], "--timeout") == 0 && ParseNumber(argv[i + 1], &value) && value >= 0)
      timeoutMs = static_cast<DWORD>(value);
    else return Usage();
  }
  if (i >= argc) return Usage();
  const std::string command = argv[i];
  char** a = argv + i + 1;  // the command's arguments
  const int n = argc - i - 1;
  long id = 0;

  if (command == "list" && n == 0) {
    EnumWindows(PrintTopLevel, 0);
    return kDone;
  }
  if (command == "hold" && (n == 1 || n == 2)) return Hold(a[0], n == 2 ? a[1] : nullptr);
  if ((command == "wait" || command == "gone") && (n == 2 || n == 3)) {
    long ms = static_cast<long>(timeoutMs);
    if (n == 3 && !ParseNumber(a[2], &ms)) return Usage();
    if (command == "gone") {
      if (!uidriver::WaitUntilNoWindow(a[0], a[1], static_cast<DWORD>(ms))) {
        std::printf("still there\n");
        return kNoWindow;
      }
      std::printf("gone\n");
      return kDone;
    }
    HWND w = uidriver::WaitForWindow(a[0], a[1], static_cast<DWORD>(ms));
    if (w == nullptr) {
      std::printf("timeout\n");
      return kNoWindow;
    }
    std::printf("found 0x%lX pid=%lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w)),
                static_cast<unsigned long>(ProcessOf(w)));
    return kDone;
  }

  // Every other command names a window first.
  if (n < 1) return Usage();
  const bool takesId = command == "text" || command == "textw" || command == "bar" || command == "settext" ||
                       command == "click" || command == "check" || command == "checked" || command == "enabled";
  const int wanted = command == "settext" || command == "check" ? 3 : takesId ? 2 : 1;
  if (n != wanted) return Usage();
  if (takesId && !ParseNumber(a[1], &id)) return Usage();
  if (!takesId && command != "ok" && command != "escape" && command != "close" && command != "info" &&
      command != "rect" && command != "fits" && command != "controls")
    return Usage();
  HWND w = FindNamed(a[0]);
  if (w == nullptr) return kNoWindow;
  const int control = static_cast<int>(id);

  if (command == "text") {
    std::string text;
    if (!uidriver::ReadText(w, control, &text)) return Report(uidriver::Result::kNoControl);
    std::printf("%s\n", uidriver::Escape(text).c_str());
    return kDone;
  }
  if (command == "textw") {
    std::string text;
    if (!uidriver::ReadWideText(w, control, &text)) return Report(uidriver::Result::kNoControl);
    std::printf("%s\n", uidriver::Escape(text).c_str());
    return kDone;
  }
  if (command == "bar") {
    uidriver::BarState bar{};
    if (!uidriver::ReadBar(w, control, &bar)) return Report(uidriver::Result::kNoControl);
    std::printf("%d %d %d\n", bar.position, bar.low, bar.high);
    return kDone;
  }
  if (command == "fits") {
    std::vector<uidriver::LabelFit> labels;
    if (!uidriver::MeasureLabels(w, &labels)) {
      std::printf("no template of the dialog's program matches it\n");
      return kNoControl;
    }
    int status = kDone;
    for (const uidriver::LabelFit& f : labels) {
      std::printf("%d %s %ld %ld %ld %ld %s %s %s\n", f.id, f.className.c_str(), f.need.cx, f.need.cy, f.have.cx,
                  f.have.cy, f.fits ? "fits" : "CLIPPED", f.sameLayout ? "same" : "LAYOUT-DIFFERS",
                  uidriver::Escape(f.text).c_str());
      if (!f.fits || !f.sameLayout) status = kDoesNotFit;
    }
    return status;
  }
  if (command == "settext")
    return Report(uidriver::SetText(w, control, a[2]) ? uidriver::Result::kDone : uidriver::Result::kNoControl);
  if (command == "click") return Report(uidriver::Click(w, control));
  if (command == "check") {
    long state = 0;
    if (!ParseNumber(a[2], &state) || (state != 0 && state != 1)) return Usage();
    const int status = Report(uidriver::SetCheck(w, control, state == 1, timeoutMs));
    if (status == kDone) std::printf("%d\n", uidriver::CheckState(w, control));
    return status;
  }
  if (command == "checked" || command == "enabled") {
    const int value = command == "checked" ? uidriver::CheckState(w, control) : uidriver::IsEnabled(w, control);
    if (value < 0) return Report(uidriver::Result::kNoControl);
    std::printf("%d\n", value);
    return kDone;
  }
  if (command == "ok") return Report(uidriver::PressOk(w, timeoutMs));
  if (command == "escape") return Report(uidriver::SendEscape(w));
  if (command == "close") return Report(uidriver::CloseByTitleBar(w));
  if (command == "rect" || command == "info") {
    RECT r;
    GetWindowRect(w, &r);
    if (command == "rect") {
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
      return kDone;
    }
    HWND owner = GetWindow(w, GW_OWNER);
    std::printf("hwnd=0x%lX pid=%lu class=%s owner=%s style=0x%08lX exstyle=0x%08lX rect=%ld,%ld,%ld,%ld\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w)),
                static_cast<unsigned long>(ProcessOf(w)), uidriver::ClassOf(w).c_str(),
                owner != nullptr ? uidriver::ClassOf(owner).c_str() : "-",
                static_cast<unsigned long>(GetWindowLongA(w, GWL_STYLE)),
                static_cast<unsigned long>(GetWindowLongA(w, GWL_EXSTYLE)), r.left, r.top, r.right - r.left,
                r.bottom - r.top);
    return kDone;
  }
  // controls
  EnumChildWindows(w, PrintControl, reinterpret_cast<LPARAM>(w));
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = Run(argc, argv);
  std::fflush(stdout);
  return status;
}
