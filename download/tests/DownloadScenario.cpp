// One download step of the Windows client, driven the way the patch steps
// drive it, for the Wine tests: connects PatchLink, starts DownloadThread,
// sends the version request once the server is ready, waits for PhaseDone
// while it pumps messages, and writes what the run's state holds to
// result.txt in the current directory (the installation directory).
//
//   download-scenario HOST PORT VERSION [QUEUED-HOST:PORT...]
//
// Exit code 0 after a step, 3 when the connection attempt failed, 4 on a
// time-out; a fatal link or protocol error ends it with 233 (message 85).
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "download/DownloadProtocol.h"
#include "download/DownloadThread.h"
#include "download/TcpLink.h"
#include "resources/resource.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"
#include "ui/Application.h"
#include "ui/MessageTable.h"

namespace {


// A stand-in for the download dialog: a window with the status control.
HWND CreateStatusWindow(HINSTANCE instance) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = instance;
  wc.lpszClassName = "Z3KDownloadScenario";
  RegisterClassA(&wc);
  HWND window = CreateWindowExA(0, wc.lpszClassName, "Download scenario", WS_OVERLAPPED, 0, 0, 300, 80, nullptr,
                                nullptr, instance, nullptr);
  CreateWindowExA(0, "STATIC", "Connecting to Server....", WS_CHILD | WS_VISIBLE, 5, 5, 280, 20, window,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_PROGRESS_LINE)), instance, nullptr);
  return window;
}

// Pumps messages until the flag is set; false after timeoutMs.
bool PumpUntil(const std::atomic<int>& flag, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (flag.load() == 0) {
    if (GetTickCount() - start > timeoutMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  return true;
}

void WriteResult() {
  std::FILE* out = std::fopen("result.txt", "w");
  if (out == nullptr) return;
  char name[256] = "";
  CopyPatchFileName(name, sizeof name);
  std::fprintf(out, "FileComplete=%d\nServerReady=%d\nServerRefused=%d\nCurrentVersion=%u\nOfferedVersion=%u\n",
               HandOver.FileComplete.load(), HandOver.ServerReady.load(), HandOver.ServerRefused.load(),
               CurrentVersion.load(), HandOver.OfferedVersion.load());
  std::fprintf(out, "ReceivedBytes=%u\nExpectedSize=%u\nPatchFileName=%s\nQueue=", HandOver.ReceivedBytes.load(),
               HandOver.ExpectedSize.load(), name);
  DownloadServerLock hold(DownloadServerQueue);
  while (std::unique_ptr<DownloadServerEntry> e = DownloadServerQueue.PopFront(hold))
    std::fprintf(out, "%s:%u,", e->Host.c_str(), e->Port);
  std::fprintf(out, "\n");
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: download-scenario HOST PORT VERSION [QUEUED-HOST:PORT...]\n");
    return 2;
  }
  HINSTANCE instance = GetModuleHandleA(nullptr);
  Application* app = GetApplication();
  app->SetInstance(instance);
  app->SetTitle("Zarkhold Auto Update");
  RegisterMainWindowClass();
  CreateMainWindow();
  MessageTable::Open();
  ActiveDialogWindow = CreateStatusWindow(instance);

  for (int i = 4; i < argc; ++i) {
    const char* colon = std::strrchr(argv[i], ':');
    if (colon == nullptr) continue;
    std::unique_ptr<DownloadServerEntry> e(new DownloadServerEntry);
    e->Host.assign(argv[i], static_cast<size_t>(colon - argv[i]));
    e->Port = static_cast<uint16_t>(std::atoi(colon + 1));
    DownloadServerLock hold(DownloadServerQueue);
    DownloadServerQueue.PushBack(hold, std::move(e));
  }

  RecordedVersion = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  CurrentVersion = RecordedVersion.load();
  PatchLink.SetHost(argv[1]);
  PatchLink.SetPort(static_cast<uint16_t>(std::atoi(argv[2])));
  PatchLink.SetSocketType(1);
  PatchLink.SetWaitMode(1, 1);
  if (PatchLink.Connect() != 1) return 3;

  HandOver.PhaseDone = 0;
  HandOver.FileComplete = 0;
  HandOver.ReceiveState = AwaitingHeader;
  unsigned id = 0;
  _beginthreadex(nullptr, 0, DownloadThread, nullptr, 0, &id);
  if (!PumpUntil(HandOver.ServerReady, 20000)) return 4;
  if (HandOver.ServerRefused.load() == 0) {
    const std::vector<uint8_t> request = download::EncodeNumber(RecordedVersion.load());
    SendOnPatchLink(request.data(), static_cast<int>(request.size()));
    if (!PumpUntil(HandOver.PhaseDone, 120000)) return 4;
  }
  WriteResult();
  return 0;
}
