// The process-wide application object (instance handle, title, main window)
// and the patcher's main window: a zero-size popup of class "RuridOVClass"
// that owns every message box and main-thread dialog, and whose class name
// tells a second copy that the patcher runs.
//
// Thread-safety: set up on the main thread at start; read-only afterwards.
#pragma once
#include <windows.h>

class Application {
 public:
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void SetInstance(HINSTANCE h) { instance_ = h; }
  HINSTANCE GetInstance() const { return instance_; }
  void SetTitle(const char* text);
  const char* GetTitle() const { return title_; }
  void SetMainWindow(HWND w) { mainWindow_ = w; }
  HWND GetMainWindow() const { return mainWindow_; }

 private:
  HINSTANCE instance_;
  char* title_;
  HWND mainWindow_;
};

// Created on first use, never destroyed.
Application* GetApplication();

constexpr const char* kMainWindowClass = "RuridOVClass";

// Both always report true; a failure leaves the main window null, and message
// boxes then have no owner.
bool RegisterMainWindowClass();
bool CreateMainWindow();
