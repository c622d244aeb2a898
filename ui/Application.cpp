/*
 * Implements the process-wide Application object and the setup of the main window. The title is a
 * heap copy that the object owns. RegisterMainWindowClass must run before CreateMainWindow, which
 * places a window of that class at the spot that would centre a 640 by 480 area and stores it,
 * possibly null, in the Application.
 */
#include "ui/Application.h"

#include <cstring>

namespace {

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcA(window, message, w, l);
}

char* CopyOf(const char* text) {
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

Application::Application() : instance_(nullptr), title_(CopyOf("Application")), mainWindow_(nullptr) {}

void Application::SetTitle(const char* text) {
  // The new copy is made before the old one is freed, so passing GetTitle()'s own text works; null
  // becomes an empty title.
  char* copy = CopyOf(text != nullptr ? text : "");
  delete[] title_;
  title_ = copy;
}

Application* GetApplication() {
  // A function-local static is initialised once and thread-safely, and it is never deleted.
  static Application* const app = new Application();
  return app;
}

bool RegisterMainWindowClass() {
  Application* app = GetApplication();
  WNDCLASSA wc{};
  wc.style = CS_VREDRAW;
  wc.lpfnWndProc = MainWindowProc;
  wc.hInstance = app->GetInstance();
  wc.hIcon = LoadIconA(app->GetInstance(), MAKEINTRESOURCEA(106));  // none in our resources
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = kMainWindowClass;
  if (RegisterClassA(&wc) == 0) GetLastError();  // read and dropped: the run goes on without owner
  return true;
}

bool CreateMainWindow() {
  Application* app = GetApplication();
  const int left = (GetSystemMetrics(SM_CXSCREEN) - 640) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - 480) / 2;
  HWND w = CreateWindowExA(WS_EX_TRANSPARENT, kMainWindowClass, app->GetTitle(), WS_POPUP | WS_VISIBLE,
                           left, top, 0, 0, nullptr, nullptr, app->GetInstance(), nullptr);
  if (w == nullptr) GetLastError();
  app->SetMainWindow(w);
  return true;
}
