// The windows that the dialog framework makes: the creation parameters of a
// window (`WndDescription`), window classes with process-wide unique names
// (`WndClass`), one window (`Wnd`), and the window procedure of every class
// the framework registers (`OwnerWindowProc`).
//
// Thread-safety: the class-name count is atomic, so classes may be made on
// any thread. A `Wnd` belongs to the thread that creates its window (Win32
// delivers the window's messages there). Objects made here by default (class
// records, descriptions, windows) live until the process ends.
#pragma once
#include <windows.h>

#include <cstdint>

// The creation parameters of one window. Texts are not owned.
struct WndDescription {
  const char* className = nullptr;
  const char* title = "Undefined";
  uint32_t style = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  HWND parent = nullptr;
  HMENU menu = nullptr;
  HINSTANCE instance = nullptr;  // null: this module
  void* param = nullptr;
};

// A window class registered by the framework under the name
// "Window Class N", N being the number of classes made before it in this
// process (0 for the first).
class WndClass {
 public:
  WndClass();
  ~WndClass();
  WndClass(const WndClass&) = delete;
  WndClass& operator=(const WndClass&) = delete;

  // Registers a copy of `given`, or of the default record (see
  // DefaultRecord) named after this class when none is given. A failed
  // registration ends the process with exit code 1.
  void Register(const WNDCLASSEXA* given = nullptr);

  const char* GetName() const { return name_; }
  const WNDCLASSEXA* GetRecord() const { return record_; }

  // Size 48, CS_VREDRAW, OwnerWindowProc, no extra bytes, null instance,
  // IDI_APPLICATION, the arrow cursor, the black brush, no menu, the class
  // name "Default Class", no small icon.
  static WNDCLASSEXA DefaultRecord();

 private:
  WNDCLASSEXA* record_;  // owned; null until registered
  char* name_;           // owned
};

// One window made by the framework.
class Wnd {
 public:
  Wnd() = default;
  Wnd(const Wnd&) = delete;
  Wnd& operator=(const Wnd&) = delete;

  // Creates the window. Without a class, a new WndClass with its default
  // record is registered (and kept until the process ends). Without a
  // description, a visible overlapped window titled "Test App" at (100, 100)
  // that leaves 200 pixels of the screen in each direction. A description
  // whose className is null gets the class's name.
  // Returns the window handle, or the platform's last error code when the
  // creation fails (the handle then stays null).
  uintptr_t Create(WndDescription* given = nullptr, WndClass* windowClass = nullptr);

  HWND GetHandle() const { return handle_; }
  const char* ClassName() const { return className_; }
  const WndDescription* GetDescription() const { return description_; }

 private:
  WndDescription* description_ = nullptr;  // not owned
  HWND handle_ = nullptr;
  const char* className_ = nullptr;  // shared with the WndClass
};

// Window procedure of the framework's classes: WM_CLOSE ends the process
// with exit code 0; Escape posts WM_CLOSE to the window.
LRESULT CALLBACK OwnerWindowProc(HWND window, UINT message, WPARAM w, LPARAM l);
