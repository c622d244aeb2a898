// The download servers still to try: filled by the patch-server reply,
// extended by refusals on the download connection, taken by the patch steps.
//
// Thread-safety: every operation REQUIRES DownloadServerLock held by the
// caller (the patch steps hold it across several pops and connection
// attempts). The queue empties itself at process exit.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct DownloadServerEntry {
  uint16_t Port = 0;  // host order
  std::string Host;   // host name or dotted address
};

class DownloadServerQueueType {
 public:
  void PushBack(std::unique_ptr<DownloadServerEntry> entry);
  // Null when the queue is empty.
  std::unique_ptr<DownloadServerEntry> PopFront();
  int Count() const { return static_cast<int>(entries_.size()); }

 private:
  std::deque<std::unique_ptr<DownloadServerEntry>> entries_;
};

extern std::mutex DownloadServerLock;
extern DownloadServerQueueType DownloadServerQueue;  // GUARDED_BY(DownloadServerLock)
