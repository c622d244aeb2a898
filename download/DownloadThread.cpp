/*
 * Binds the download loop to the Windows client. PatchLinkIo forwards receiving and sending to the
 * shared PatchLink, reads free space on the current drive, opens patch files for appending, and
 * paints progress into whatever dialog ActiveDialogWindow holds. DownloadThread runs RunDownload
 * once with such an object and turns its outcome into an exit code or a fatal report.
 */
#include "download/DownloadThread.h"

#include <windows.h>

#include <cstdio>

#include "download/DownloadLoop.h"
#include "download/TcpLink.h"
#include "platform/Trace.h"
#include "resources/resource.h"
#include "state/RunState.h"
#include "ui/MessageTable.h"

namespace {


class PatchLinkIo : public DownloadIo {
 public:
  int Receive(uint8_t* buffer, int capacity) override { return PatchLink.Receive(buffer, capacity); }
  void Send(const uint8_t* data, int length) override { SendOnPatchLink(data, length); }

  bool FreeDiskBytes(uint64_t* bytes) override {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceA(nullptr, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return false;
    *bytes = static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector * freeClusters;
    return true;
  }
  void RemoveFile(const std::string& name) override { ::DeleteFileA(name.c_str()); }
  std::FILE* OpenForAppend(const std::string& name, uint64_t* size) override {
    std::FILE* f = std::fopen(name.c_str(), "ab");
    if (f == nullptr) return nullptr;
    // Append mode opens the file or creates it; the position at its end is its existing length,
    // reported through size.
    _fseeki64(f, 0, SEEK_END);
    const long long at = _ftelli64(f);
    if (at < 0) {
      std::fclose(f);
      return nullptr;
    }
    *size = static_cast<uint64_t>(at);
    return f;
  }

  void Repaint() override {
    HWND window = static_cast<HWND>(ActiveDialogWindow.load());
    if (window == nullptr) return;
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
  }
  void ShowStatusMessage(int number) override {
    HWND window = static_cast<HWND>(ActiveDialogWindow.load());
    char text[MessageTable::kBufferSize];
    MessageTable::GetCopy(number, text, sizeof text);
    if (window != nullptr) SetDlgItemTextA(window, IDC_PROGRESS_LINE, text);
  }
};

}  // namespace

unsigned __stdcall DownloadThread(void*) {
  PatchLinkIo io;
  const DownloadOutcome outcome = RunDownload(io);
  switch (outcome) {
    case DownloadOutcome::kAlreadyRunning:
      return 1;
    case DownloadOutcome::kEnded:
      return 2;
    default:
      platform::TraceF("Download failed: %s\r\n", Describe(outcome));
      PatchLink.ReportFatalError();
  }
}
