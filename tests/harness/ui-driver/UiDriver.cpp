/*
 * Drives and inspects another process's dialogs from a test: it finds visible top-level windows by
 * class and caption, polls until they appear or vanish, reads and sets control text, clicks
 * buttons, sets check boxes, sends Escape or a title-bar close, and reads a progress bar. Every
 * message that waits for an answer goes through SendMessageTimeout with kAnswerMs, so a hung
 * target gives false instead of blocking the test. Clicks and keys are posted, and their effect is
 * seen by polling. MeasureLabels loads the target's program as data, builds a hidden copy of the
 * matching dialog template in this process, and measures each label's text in the copy's font
 * against the live control's client size.
 */
#include "tests/harness/ui-driver/UiDriver.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace uidriver {
namespace {

// The polling interval shared by every wait below.
constexpr DWORD kPollMs = 50;
constexpr UINT kAnswerMs = 5000;  // a window that does not answer a text request in this time is hung

struct Search {
  const char* className;
  const char* caption;
  HWND found;
};

// EnumWindows callback: returning TRUE skips a window and FALSE stops at the first match. A null
// or "*" class matches any class; the caption must match exactly and is read up to 511 characters.
BOOL CALLBACK MatchWindow(HWND window, LPARAM param) {
  Search* s = reinterpret_cast<Search*>(param);
  if (!IsWindowVisible(window)) return TRUE;
  if (s->className != nullptr && std::strcmp(s->className, "*") != 0 && ClassOf(window) != s->className)
    return TRUE;
  if (s->caption != nullptr) {
    char text[512] = "";
    GetWindowTextA(window, text, sizeof text);
    if (std::strcmp(text, s->caption) != 0) return TRUE;
  }
  s->found = window;
  return FALSE;
}

// Id 0 means the window itself, so ReadText(window, 0, …) reads its caption.
HWND Control(HWND window, int id) { return id == 0 ? window : GetDlgItem(window, id); }

// Two passes: the first call, without a buffer, returns the byte count and the second fills the
// buffer. The explicit length keeps a terminator out of the result.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

// The buffer has two spare characters past the reported length, and copied is clamped to one less
// than the buffer, so assign never reads past it.
bool ReadWide(HWND control, std::wstring* text) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &length)) return false;
  std::vector<wchar_t> buffer(length + 2, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(control, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                           SMTO_ABORTIFHUNG, kAnswerMs, &copied))
    return false;
  text->assign(buffer.data(), copied < buffer.size() ? copied : buffer.size() - 1);
  return true;
}

struct ControlList {
  HWND dialog;
  std::vector<HWND> controls;
};

// EnumChildWindows visits every descendant; only those whose parent is the dialog itself are kept.
BOOL CALLBACK AddOwnControl(HWND child, LPARAM param) {
  ControlList* list = reinterpret_cast<ControlList*>(param);
  if (GetParent(child) == list->dialog) list->controls.push_back(child);
  return TRUE;
}

// A dialog's own controls (not their children, such as a combo box's edit),
// in creation order.
std::vector<HWND> OwnControls(HWND dialog) {
  ControlList list{dialog, {}};
  EnumChildWindows(dialog, AddOwnControl, reinterpret_cast<LPARAM>(&list));
  return list.controls;
}

std::vector<int> IdsOf(const std::vector<HWND>& controls) {
  std::vector<int> ids;
  // The cast to short turns an id stored as 0xFFFF into -1. The live dialog and the copy both go
  // through here, so they compare alike.
  for (HWND c : controls) ids.push_back(static_cast<short>(GetDlgCtrlID(c)));
  return ids;
}

// Returning FALSE leaves every message to default dialog handling; the copy only has to exist to
// be measured.
INT_PTR CALLBACK CopyProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// Owning handles: DestroyWindow and FreeLibrary run when the unique_ptr goes out of scope, on
// every return path of MeasureLabels.
struct WindowCloser {
  void operator()(HWND w) const { DestroyWindow(w); }
};
using OwnedWindow = std::unique_ptr<std::remove_pointer<HWND>::type, WindowCloser>;
struct ModuleCloser {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using OwnedModule = std::unique_ptr<std::remove_pointer<HMODULE>::type, ModuleCloser>;

BOOL CALLBACK AddTemplateName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  // Templates named by a string are skipped; only integer names are collected.
  if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<WORD>*>(param)->push_back(LOWORD(name));
  return TRUE;
}

// A hidden copy, in this process, of the template of `program` whose
// controls have these ids; null when none has.
OwnedWindow CopyOfTemplate(HMODULE program, const std::vector<int>& ids) {
  std::vector<WORD> names;
  EnumResourceNamesW(program, reinterpret_cast<LPCWSTR>(RT_DIALOG), AddTemplateName,
                     reinterpret_cast<LONG_PTR>(&names));
  for (WORD name : names) {
    HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(name), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    const DWORD size = found != nullptr ? SizeofResource(program, found) : 0;
    // Resources smaller than 16 bytes, or ones that fail to load, are skipped.
    const void* data = size >= 16 ? LockResource(LoadResource(program, found)) : nullptr;
    if (data == nullptr) continue;
    // One extra DWORD, so the copy holds all size bytes rounded up; for example, size 18 gives 5
    // DWORDs, 20 bytes.
    std::vector<DWORD> copy(size / 4 + 1);  // templates are read as DWORD-aligned
    std::memcpy(copy.data(), data, size);
    // Not WS_VISIBLE: the style is the first DWORD, or the fourth of an extended template.
    const WORD* words = reinterpret_cast<const WORD*>(copy.data());
    // An extended template starts with version 1 and then 0xFFFF, and its style follows the help
    // id and the extended style, at byte 12, which is DWORD index 3.
    const bool extended = words[0] == 1 && words[1] == 0xFFFF;
    copy[extended ? 3 : 0] &= ~static_cast<DWORD>(WS_VISIBLE);
    OwnedWindow w(CreateDialogIndirectParamW(program, reinterpret_cast<LPCDLGTEMPLATEW>(copy.data()), nullptr,
                                             CopyProc, 0));
    // A copy that does not match is destroyed by OwnedWindow at the end of this pass through the
    // loop.
    if (w != nullptr && IdsOf(OwnControls(w.get())) == ids) return w;
  }
  return nullptr;
}

// "&Connect" shows as "Connect" unless the control takes & as it is.
std::wstring WithoutPrefixes(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An & followed by another character is dropped and that character is kept: "&Connect" gives
    // "Connect", "A&&B" gives "A&B", and a trailing & stays.
    if (text[i] == L'&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

SIZE ClientSize(HWND w) {
  RECT r{};
  GetClientRect(w, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// The extent of text in the dialog's font (selected in dc): one line, or
// wrapped at words to `width` (a word wider than that widens the result).
SIZE Extent(HDC dc, const std::wstring& text, bool wraps, bool prefixes, LONG width) {
  // GetTextExtentPoint32 measures & as an ordinary character, so prefixes are stripped first.
  // DrawText handles them itself unless DT_NOPREFIX is given.
  if (!wraps) {
    const std::wstring shown = prefixes ? WithoutPrefixes(text) : text;
    SIZE extent{};
    GetTextExtentPoint32W(dc, shown.c_str(), static_cast<int>(shown.size()), &extent);
    return extent;
  }
  // DT_CALCRECT only measures: bottom becomes the wrapped height, and right can pass width when a
  // single word is wider.
  RECT r{0, 0, width, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | (prefixes ? 0u : DT_NOPREFIX));
  return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace

std::string ClassOf(HWND window) {
  char name[256] = "";
  GetClassNameA(window, name, sizeof name);
  return name;
}

HWND FindVisibleWindow(const char* className, const char* caption) {
  Search s{className, caption, nullptr};
  EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

HWND WaitForWindow(const char* className, const char* caption, DWORD timeoutMs) {
  // Unsigned subtraction keeps the elapsed time right across the wrap of GetTickCount.
  const DWORD start = GetTickCount();
  for (;;) {
    // The window is checked at least once, even with a timeout of 0.
    if (HWND w = FindVisibleWindow(className, caption)) return w;
    if (GetTickCount() - start >= timeoutMs) return nullptr;
    Sleep(kPollMs);
  }
}

bool WaitUntilNoWindow(const char* className, const char* caption, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (FindVisibleWindow(className, caption) != nullptr) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(kPollMs);
  }
  return true;
}

bool WaitUntilDestroyed(HWND window, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  // Follows one handle until it is destroyed, unlike WaitUntilNoWindow, which matches by class,
  // caption and visibility.
  while (IsWindow(window)) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(kPollMs);
  }
  return true;
}

bool ReadText(HWND window, int id, std::string* text) {
  HWND control = Control(window, id);
  if (control == nullptr) return false;
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &length)) return false;
  std::vector<char> buffer(length + 2, '\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(control, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                           SMTO_ABORTIFHUNG, kAnswerMs, &copied))
    return false;
  text->assign(buffer.data(), copied < buffer.size() ? copied : buffer.size() - 1);
  return true;
}

bool SetText(HWND window, int id, const std::string& text) {
  HWND control = Control(window, id);
  if (control == nullptr) return false;
  DWORD_PTR ignored = 0;
  return SendMessageTimeoutA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                             kAnswerMs, &ignored) != 0;
}

// Posted, not sent: this returns before the target handles the click, so a handler that opens a
// modal dialog cannot block the test.
Result Click(HWND window, int id) {
  HWND button = GetDlgItem(window, id);
  if (button == nullptr) return Result::kNoControl;
  if (!IsWindowEnabled(button)) return Result::kDisabled;
  return PostMessageA(button, BM_CLICK, 0, 0) ? Result::kDone : Result::kNoControl;
}

// -1 when the control is missing or does not answer in time; otherwise the button's BST_ state.
int CheckState(HWND window, int id) {
  HWND box = GetDlgItem(window, id);
  if (box == nullptr) return -1;
  DWORD_PTR state = 0;
  if (!SendMessageTimeoutA(box, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &state)) return -1;
  return static_cast<int>(state);
}

Result SetCheck(HWND window, int id, bool checked, DWORD timeoutMs) {
  const int wanted = checked ? BST_CHECKED : BST_UNCHECKED;
  int state = CheckState(window, id);
  if (state < 0) return Result::kNoControl;
  // Already in the wanted state: no click, so the box is not toggled away from it.
  if (state == wanted) return Result::kDone;
  const Result clicked = Click(window, id);
  if (clicked != Result::kDone) return clicked;
  const DWORD start = GetTickCount();
  // The posted click takes effect later, so the state is polled until it changes, the control goes
  // away, or time runs out.
  while ((state = CheckState(window, id)) != wanted) {
    if (state < 0) return Result::kNoControl;
    if (GetTickCount() - start >= timeoutMs) return Result::kTimeout;
    Sleep(kPollMs);
  }
  return Result::kDone;
}

int IsEnabled(HWND window, int id) {
  HWND control = Control(window, id);
  if (control == nullptr) return -1;
  return IsWindowEnabled(control) ? 1 : 0;
}

Result PressOk(HWND window, DWORD timeoutMs) {
  const Result clicked = Click(window, IDOK);
  if (clicked != Result::kDone) return clicked;
  // OK counts as done only once the dialog window has been destroyed.
  return WaitUntilDestroyed(window, timeoutMs) ? Result::kDone : Result::kTimeout;
}

// The key goes to the focused control when the focus lies in this window, because keyboard
// messages are delivered to the focus window; otherwise it goes to the window itself.
Result SendEscape(HWND window) {
  HWND target = window;
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);
  if (thread != 0 && GetGUIThreadInfo(thread, &info) && info.hwndFocus != nullptr &&
      (info.hwndFocus == window || IsChild(window, info.hwndFocus)))
    target = info.hwndFocus;
  // Key data: repeat count 1, the scan code; for the release also the
  // previous-state and transition bits.
  const DWORD scan = MapVirtualKeyA(VK_ESCAPE, 0) << 16;
  if (!PostMessageA(target, WM_KEYDOWN, VK_ESCAPE, static_cast<LPARAM>(1u | scan))) return Result::kNoControl;
  PostMessageA(target, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0000001u | scan));
  return Result::kDone;
}

Result CloseByTitleBar(HWND window) {
  // The same command as the title bar's close button.
  return PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? Result::kDone : Result::kNoControl;
}

bool ReadWideText(HWND window, int id, std::string* utf8) {
  HWND control = Control(window, id);
  std::wstring text;
  if (control == nullptr || !ReadWide(control, &text)) return false;
  *utf8 = Utf8(text);
  return true;
}

bool ReadBar(HWND window, int id, BarState* bar) {
  HWND control = GetDlgItem(window, id);
  // Only a progress bar gives a result; a control of any other class gives false.
  if (control == nullptr || ClassOf(control) != PROGRESS_CLASSA) return false;
  DWORD_PTR position = 0, low = 0, high = 0;
  // No pointers: PBM_GETRANGE answers one limit at a time when given none.
  if (!SendMessageTimeoutA(control, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &position) ||
      !SendMessageTimeoutA(control, PBM_GETRANGE, TRUE, 0, SMTO_ABORTIFHUNG, kAnswerMs, &low) ||
      !SendMessageTimeoutA(control, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, kAnswerMs, &high))
    return false;
  *bar = BarState{static_cast<int>(position), static_cast<int>(low), static_cast<int>(high)};
  return true;
}

bool MeasureLabels(HWND dialog, std::vector<LabelFit>* labels) {
  // Registers the progress bar class once per process, so that a template containing a bar can be
  // created here as a copy.
  static const bool classes = [] {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
    return InitCommonControlsEx(&icc) != FALSE;
  }();
  (void)classes;
  DWORD pid = 0;
  GetWindowThreadProcessId(dialog, &pid);
  // The target's executable path. Loading it as a data file runs none of its code but makes its
  // resources readable.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  wchar_t path[MAX_PATH * 2];
  DWORD length = MAX_PATH * 2;
  const BOOL named = QueryFullProcessImageNameW(process, 0, path, &length);
  CloseHandle(process);
  if (!named) return false;
  OwnedModule program(LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (program == nullptr) return false;

  const std::vector<HWND> controls = OwnControls(dialog);
  // The copy is matched by its control ids in order, so copied[i] is the same control as
  // controls[i].
  OwnedWindow copy = CopyOfTemplate(program.get(), IdsOf(controls));
  if (copy == nullptr) return false;
  const std::vector<HWND> copied = OwnControls(copy.get());

  // A memory DC compatible with the screen; its horizontal dpi scales the check box width below.
  HDC dc = CreateCompatibleDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  for (size_t i = 0; i < controls.size(); ++i) {
    HWND control = controls[i];
    // Hidden controls are skipped, so labels can hold fewer entries than the dialog has controls.
    if (!IsWindowVisible(control)) continue;
    const std::string cls = ClassOf(control);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE));
    bool wraps = false, prefixes = true;
    LONG reserved = 0;  // room the control keeps for itself beside the text
    if (lstrcmpiA(cls.c_str(), "Static") == 0) {
      const DWORD type = style & SS_TYPEMASK;
      // Only text styles are measured; for example, pictures and frames are skipped.
      if (type != SS_LEFT && type != SS_CENTER && type != SS_RIGHT && type != SS_SIMPLE && type != SS_LEFTNOWORDWRAP)
        continue;  // pictures and frames
      // SS_LEFT, SS_CENTER and SS_RIGHT wrap at words; SS_SIMPLE and SS_LEFTNOWORDWRAP stay on one
      // line.
      wraps = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
      prefixes = (style & SS_NOPREFIX) == 0;
    } else if (lstrcmpiA(cls.c_str(), "Button") == 0) {
      const DWORD type = style & BS_TYPEMASK;
      if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)
        reserved = 4 * GetSystemMetrics(SM_CXEDGE);  // its edges on both sides
      else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
               type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON)
        reserved = 12 * dpi / 96 + 1 + 4;  // the box and the gap after it, as the button draws them
      else
        continue;
      wraps = (style & BS_MULTILINE) != 0;
    } else {
      continue;  // what the player types or picks, bars
    }
    std::wstring text;
    // A control that does not answer fails the whole measurement; the DC is released first.
    if (!ReadWide(control, &text)) {
      DeleteDC(dc);
      return false;
    }
    LabelFit fit{};
    fit.id = static_cast<short>(GetDlgCtrlID(control));
    fit.className = cls;
    fit.text = Utf8(text);
    // have is the live control's size. sameLayout is true when the copy, built straight from the
    // template, has the same client size, that is, when the live control keeps its template
    // layout.
    fit.have = ClientSize(control);
    const SIZE copySize = ClientSize(copied[i]);
    fit.sameLayout = copySize.cx == fit.have.cx && copySize.cy == fit.have.cy;
    if (!text.empty()) {
      // The font is taken from the copy, since a font handle belongs to its own process and cannot
      // be selected into this DC; the copy uses the template's font.
      HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(copied[i], WM_GETFONT, 0, 0)));
      // The text is measured in the width left after reserved, and reserved is then added back, so
      // need and have both include the control's own room.
      fit.need = Extent(dc, text, wraps, prefixes, fit.have.cx - reserved);
      SelectObject(dc, old);
      fit.need.cx += reserved;
    }
    // Empty text leaves need at zero, so such a control always fits.
    fit.fits = fit.need.cx <= fit.have.cx && fit.need.cy <= fit.have.cy;
    labels->push_back(fit);
  }
  DeleteDC(dc);
  return true;
}

// Puts text on one printable line: CR, LF, tab and backslash become escapes, printable ASCII stays
// as it is, and every other byte becomes \xNN; for example, byte 0xC3 becomes "\xC3".
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        }
    }
  }
  return out;
}

}  // namespace uidriver
