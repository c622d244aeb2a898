/*
 * Makes Win32 window classes with process-unique names and windows built from them. Register keeps
 * an owned copy of the class record and registers it. Create uses a given class or makes and
 * registers a fresh one, fills in a default description when none is given, then calls
 * CreateWindowExA. OwnerWindowProc ends the run on WM_CLOSE and turns Escape into a posted
 * WM_CLOSE.
 */
#include "state/ExitCode.h"
#include "ui/Wnd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Number of WndClass objects made so far in this process.
std::atomic<uint32_t> classCount{0};

// The copy includes the terminator; the caller frees it with delete[].
char* CopyOf(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

WndClass::WndClass() : record_(nullptr), name_(nullptr) {
  char text[32];
  // fetch_add returns the count before the increment, so the first class is "Window Class 0"; 32
  // bytes hold the prefix plus any 32-bit number.
  std::snprintf(text, sizeof text, "Window Class %u", static_cast<unsigned>(classCount.fetch_add(1)));
  name_ = CopyOf(text);
}

// The platform keeps its own copy of a registered class, so the record and
// name may go; the framework's own classes are never destroyed anyway.
WndClass::~WndClass() {
  delete record_;
  delete[] name_;
}

// The literal class name here is replaced in Register, so that each default registration uses this
// object's unique name.
WNDCLASSEXA WndClass::DefaultRecord() {
  WNDCLASSEXA r{};
  r.cbSize = sizeof r;
  r.style = CS_VREDRAW;
  r.lpfnWndProc = OwnerWindowProc;
  r.cbClsExtra = 0;
  r.cbWndExtra = 0;
  r.hInstance = nullptr;
  r.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
  r.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  r.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  r.lpszMenuName = nullptr;
  r.lpszClassName = "Default Class";
  r.hIconSm = nullptr;
  return r;
}

void WndClass::Register(const WNDCLASSEXA* given) {
  WNDCLASSEXA copy;
  if (given != nullptr) {
    copy = *given;
  } else {
    copy = DefaultRecord();
    copy.lpszClassName = name_;
  }
  // A second Register replaces, and frees, the record kept from the first.
  delete record_;
  record_ = new WNDCLASSEXA(copy);
  // RegisterClassExA returns 0 on failure, for instance when the name is already registered.
  if (RegisterClassExA(record_) == 0) EndRun(ExitCode::kNormalEnd);
}

uintptr_t Wnd::Create(WndDescription* given, WndClass* windowClass) {
  if (windowClass == nullptr) {
    windowClass = new WndClass();  // kept until the process ends, like its registration
    windowClass->Register();
  }
  className_ = windowClass->GetName();
  if (given != nullptr) {
    // The caller's description is changed in place and then kept by pointer.
    if (given->className == nullptr) given->className = className_;
    description_ = given;
  } else {
    description_ = new WndDescription();
    description_->className = className_;
    description_->title = "Test App";
    description_->style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    description_->x = 100;
    description_->y = 100;
    // With a 1920-pixel screen the width is 1720, leaving 100 pixels on each side of x = 100.
    description_->width = GetSystemMetrics(SM_CXSCREEN) - 200;
    description_->height = GetSystemMetrics(SM_CYSCREEN) - 200;
  }
  const WndDescription& d = *description_;
  handle_ = CreateWindowExA(0, d.className, d.title, d.style, d.x, d.y, d.width, d.height, d.parent, d.menu,
                           d.instance, d.param);
  // On failure handle_ stays null.
  if (handle_ == nullptr) return GetLastError();
  return reinterpret_cast<uintptr_t>(handle_);
}

LRESULT CALLBACK OwnerWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      EndRun(ExitCode::kNotRun);
    case WM_KEYDOWN:
      // The close arrives through the queue, and the WM_CLOSE branch then ends the run.
      if (w == VK_ESCAPE) PostMessageA(window, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
  // Every message, including those handled above, still goes to the default procedure.
  return DefWindowProcA(window, message, w, l);
}
