// The download servers still to try: filled by the patch-server reply,
// extended by refusals on the download connection, taken by the patch steps.
//
// Thread-safety: the queue holds its lock; every operation takes a
// DownloadServerLock on it, held by the caller (the patch steps hold one
// across several pops and connection attempts), so that no operation can
// happen without it. The queue empties itself at process exit.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "state/DownloadServerAddress.h"

struct DownloadServerEntry {
  uint16_t Port = 0;  // host order
  std::string Host;   // host name or dotted address
};

class DownloadServerLock;

class DownloadServerQueueType {
 public:
  void PushBack(const DownloadServerLock& held, std::unique_ptr<DownloadServerEntry> entry);
  // Appends a new entry naming address (from a version reply or a refusal).
  void PushAddress(const DownloadServerLock& held, const DownloadServerAddress& address);
  // Null when the queue is empty.
  std::unique_ptr<DownloadServerEntry> PopFront(const DownloadServerLock& held);
  int Count(const DownloadServerLock& held) const { return static_cast<int>(entries_.size()); }

 private:
  friend class DownloadServerLock;
  std::mutex lock_;
  std::deque<std::unique_ptr<DownloadServerEntry>> entries_;  // GUARDED_BY(lock_)
};

// Holds the queue's lock for as long as it lives.
class DownloadServerLock {
 public:
  explicit DownloadServerLock(DownloadServerQueueType& queue) : hold_(queue.lock_) {}

 private:
  std::lock_guard<std::mutex> hold_;
};

extern DownloadServerQueueType DownloadServerQueue;
