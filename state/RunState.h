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

// Values of HandOverFlags::ReceiveState.
enum : uint8_t { AwaitingHeader = 1, ReceivingFile = 2 };

// What one thread sets for another to act on, between the driver (main
// thread), the patch-server conversation (main thread), the download thread
// and the download dialog. No lock: each is an atomic written by one side at
// a time and polled by the other; the order of the writes is part of the
// hand-over (FileComplete before PhaseDone, PhaseDone before ServerReady).
struct HandOverFlags {
  // Set to 1 by the conversation (reply taken, or attempts exhausted) and by
  // the download thread (file complete, or refused); cleared by the driver
  // before each phase. Read by the driver, the conversation's and the
  // download's loops (they stop) and the download dialog (it closes).
  std::atomic<int> PhaseDone{0};
  // 1 while the download loop runs: set and cleared by the download thread;
  // the driver waits for 0 before it starts the next one.
  std::atomic<int> DownloadRunning{0};
  // Set by the download thread when the patch file is whole and closed;
  // cleared by the driver before each download, which applies the file
  // only when it is set.
  std::atomic<int> FileComplete{0};
  // Set by the download thread at the ready byte, and after a refusal that
  // named the server full; cleared by the driver, which waits for it.
  std::atomic<int> ServerReady{0};
  // Set by the download thread for a server that is full; cleared by the
  // driver, which then switches to another server.
  std::atomic<int> ServerRefused{0};
  // AwaitingHeader, set by the driver before each download; ReceivingFile,
  // set by the download thread once it accepted a reply header. Read by the
  // download thread and the download dialog.
  std::atomic<uint8_t> ReceiveState{0};
  // The patch file's bytes on disk and its announced size: written by the
  // download thread, shown by the download dialog.
  std::atomic<uint32_t> ReceivedBytes{0};
  std::atomic<uint32_t> ExpectedSize{0};
  // The version the offered patch leads to: set by the download thread from
  // the reply header; recorded by the driver once the patch is applied.
  std::atomic<uint32_t> OfferedVersion{0};
};
extern HandOverFlags HandOver;


// When the conversation last sent a request, or the download dialog was
// last repainted (milliseconds of platform::NowMs).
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

