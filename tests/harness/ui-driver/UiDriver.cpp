#include "tests/harness/ui-driver/UiDriver.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace uidriver {
namespace {

constexpr DWORD kPollMs = 50;
constexpr UINT kAnswerMs = 5000;  // a window that does not answer a text request in this time is hung

struct Search {
  const char* className;
  const char* caption;
  HWND found;
};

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

HWND Control(HWND window, int id) { return id == 0 ? window : GetDlgItem(window, id); }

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
  const DWORD start = GetTickCount();
  for (;;) {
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

Result Click(HWND window, int id) {
  HWND button = GetDlgItem(window, id);
  if (button == nullptr) return Result::NoControl;
  if (!IsWindowEnabled(button)) return Result::Disabled;
  return PostMessageA(button, BM_CLICK, 0, 0) ? Result::Done : Result::NoControl;
}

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
  if (state < 0) return Result::NoControl;
  if (state == wanted) return Result::Done;
  const Result clicked = Click(window, id);
  if (clicked != Result::Done) return clicked;
  const DWORD start = GetTickCount();
  while ((state = CheckState(window, id)) != wanted) {
    if (state < 0) return Result::NoControl;
    if (GetTickCount() - start >= timeoutMs) return Result::Timeout;
    Sleep(kPollMs);
  }
  return Result::Done;
}

int IsEnabled(HWND window, int id) {
  HWND control = Control(window, id);
  if (control == nullptr) return -1;
  return IsWindowEnabled(control) ? 1 : 0;
}

Result PressOk(HWND window, DWORD timeoutMs) {
  const Result clicked = Click(window, IDOK);
  if (clicked != Result::Done) return clicked;
  return WaitUntilDestroyed(window, timeoutMs) ? Result::Done : Result::Timeout;
}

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
  if (!PostMessageA(target, WM_KEYDOWN, VK_ESCAPE, static_cast<LPARAM>(1u | scan))) return Result::NoControl;
  PostMessageA(target, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0000001u | scan));
  return Result::Done;
}

Result CloseByTitleBar(HWND window) {
  return PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? Result::Done : Result::NoControl;
}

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
