/*
 * Defines the run's shared state declared in RunState.h, the lock-guarded patch-file name, EndRun,
 * and the download-server queue's methods. The queue methods take a DownloadServerLock only as
 * proof that the caller holds the queue's mutex; they never lock it themselves, so the caller can
 * hold one lock across several of them. The patch-file name lives in a heap slot that is made on
 * first use and never freed, so it stays readable while exit handlers run on another thread.
 */
#include "state/RunState.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Text.h"
#include "state/DownloadServerQueue.h"
#include "state/ExitCode.h"

std::atomic<int> ShowServerDialog{1};
char SelectedServer[kSelectedServerSize];
char ProxyAddress[kProxyAddressSize];
std::atomic<int> UseProxy{0};
std::atomic<int> LockServerChoice{0};

std::atomic<uint32_t> ServerVersion{0};
std::atomic<uint32_t> CurrentVersion{0};
std::atomic<uint32_t> RecordedVersion{0};

char ServerLabelText[kPreloadedTextSize];
char WebButtonText[kPreloadedTextSize];
char DefaultWebAddress[kPreloadedTextSize];
char ServerHintText[kPreloadedTextSize];
char ServerDescriptionText[kPreloadedTextSize];

HandOverFlags HandOver;

std::atomic<uint32_t> LastTick{0};
std::atomic<void*> ActiveDialogWindow{nullptr};

DownloadServerQueueType DownloadServerQueue;

namespace {
// Never destroyed: a thread that ends the process (a Cancel button, a fatal
// link error) runs the exit handlers while the others may still read it.
struct PatchFileNameSlot {
  std::mutex lock;
  bool set = false;   // GUARDED_BY(lock)
  std::string name;   // GUARDED_BY(lock)
};
PatchFileNameSlot& PatchFileNameState() {
  // A function-local static is initialized exactly once, even when threads race to call this
  // first; the pointer is never deleted, so no destructor runs at exit.
  static PatchFileNameSlot* const slot = new PatchFileNameSlot();
  return *slot;
}
}  // namespace

void SetPatchFileName(const char* name, size_t length) {
  PatchFileNameSlot& slot = PatchFileNameState();
  std::lock_guard<std::mutex> hold(slot.lock);
  // Copies exactly length bytes, so name need not be terminated.
  slot.name.assign(name, length);
  slot.set = true;
}

bool CopyPatchFileName(char* out, size_t capacity) {
  PatchFileNameSlot& slot = PatchFileNameState();
  std::lock_guard<std::mutex> hold(slot.lock);
  // A flag separate from the string lets a header that named an empty file be told apart from no
  // header at all.
  if (!slot.set) return false;
  CopyText(out, capacity, slot.name.c_str());
  return true;
}

// std::exit runs the atexit handlers and the destructors of static objects, DownloadServerQueue's
// among them, which frees any entries still queued.
void EndRun(ExitCode code) { std::exit(static_cast<int>(code)); }

void DownloadServerQueueType::PushBack(const DownloadServerLock&, std::unique_ptr<DownloadServerEntry> entry) {
  entries_.push_back(std::move(entry));
}

void DownloadServerQueueType::PushAddress(const DownloadServerLock& held, const DownloadServerAddress& address) {
  std::unique_ptr<DownloadServerEntry> entry(new DownloadServerEntry);
  entry->Port = address.port;
  entry->Host = address.host;
  PushBack(held, std::move(entry));
}

// The front entry is moved out before pop_front, which would otherwise destroy it; the lock
// argument is unused and only proves the caller holds the mutex.
std::unique_ptr<DownloadServerEntry> DownloadServerQueueType::PopFront(const DownloadServerLock&) {
  if (entries_.empty()) return nullptr;
  std::unique_ptr<DownloadServerEntry> e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}
