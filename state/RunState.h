// Process-wide state of one patch run, shared by the driver, the dialogs, the
// patch-server conversation and the download thread. A leaf module: it
// includes nothing of theirs.
//
// Thread-safety: every value that two threads touch is atomic (the flags and
// counters that hand work between the main thread, the download thread and
// the dialogs). The text buffers are used by the main thread only, except
// `PatchFileName`, which goes through its lock-guarded accessors.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Capacities of the run's fixed text buffers, terminator included.
constexpr size_t kSelectedServerSize = 100;
constexpr size_t kProxyAddressSize = 500;
constexpr size_t kPreloadedTextSize = 1000;

// Settings of the run (main thread).
extern std::atomic<int> ShowServerDialog;  // 1 unless the command line is the token
extern char SelectedServer[kSelectedServerSize];
extern char ProxyAddress[kProxyAddressSize];
extern std::atomic<int> UseProxy;
extern std::atomic<int> LockServerChoice;

// Versions, compared as unsigned 32-bit numbers.
extern std::atomic<uint32_t> ServerVersion;
extern std::atomic<uint32_t> CurrentVersion;
extern std::atomic<uint32_t> RecordedVersion;

// Whole messages preloaded at start for the server selection dialog.
extern char ServerLabelText[kPreloadedTextSize];
extern char WebButtonText[kPreloadedTextSize];
extern char DefaultWebAddress[kPreloadedTextSize];
extern char ServerHintText[kPreloadedTextSize];
extern char ServerDescriptionText[kPreloadedTextSize];

// Hand-over between the main thread, the download thread and the dialogs.
enum : uint8_t { AwaitingHeader = 1, ReceivingFile = 2 };
extern std::atomic<int> PhaseDone;
extern std::atomic<int> DownloadRunning;
extern std::atomic<int> FileComplete;
extern std::atomic<int> ServerReady;
extern std::atomic<int> ServerRefused;
extern std::atomic<uint8_t> ReceiveState;
extern std::atomic<uint32_t> ReceivedBytes;
extern std::atomic<uint32_t> ExpectedSize;
extern std::atomic<uint32_t> OfferedVersion;
extern std::atomic<uint32_t> LastTick;
// The window of the dialog open now (an HWND on Windows), for repaints and
// status text from the download thread.
extern std::atomic<void*> ActiveDialogWindow;

// The name of the patch file offered by the last reply header; empty until
// a header named one. Safe from any thread.
void SetPatchFileName(const char* name, size_t length);
// Copies the name into out (bounded, always terminated); false while no
// header has named a file yet.
bool CopyPatchFileName(char* out, size_t capacity);

