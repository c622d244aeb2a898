// The coded streams of a patch (PatchFormat.h): the builder's whole-buffer
// encoder and the applier's bounded, streaming decoder that reads its part
// of the patch file through a small window. One object per thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patch/Blake2b.h"

#include "patch/PatchFormat.h"
#include "platform/Files.h"

namespace patch {

// Encodes data as one stream (LZMA2 with a dictionary of at most dictionary
// bytes, or stored when that is not smaller); fills info.
std::vector<uint8_t> EncodeStream(const std::vector<uint8_t>& data, uint32_t dictionary,
                                  StreamInfo* info);

// One stream encoded as its bytes come, in bounded memory: kept whole while
// it is small (then coded at the end as EncodeStream does, stored when that
// is not smaller), coded on the fly into a temporary file once it passes
// kWhole. With a thread of its own (threaded), Write hands the bytes over and
// returns: the coded bytes are the same either way. Errors throw
// std::runtime_error. Write and Finish from one thread only.
class StreamWriter {
 public:
  static constexpr size_t kWhole = 16 << 20;
  StreamWriter(uint32_t dictionary, const std::string& spillPath, bool threaded);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void Write(const uint8_t* data, size_t len);
  void Write(const std::vector<uint8_t>& data) { Write(data.data(), data.size()); }
  // Ends the stream; fills info.
  void Finish(StreamInfo* info);
  // Appends the coded stream to f and to hash, either may be null (after
  // Finish).
  void CopyTo(platform::File* f, Blake2b* hash);
  // Memory the encoder of a stream with this dictionary takes, its buffers
  // and queue included.
  static uint64_t Memory(uint32_t dictionary);

 private:
  void Take(std::vector<uint8_t>&& data);
  void Code(const uint8_t* data, size_t len, bool finish);
  void Run();

  uint32_t dictionary_;
  std::string spillPath_;
  std::vector<uint8_t> whole_;
  std::vector<uint8_t> coded_;  // the coded stream when it stayed whole
  platform::File spill_;
  bool spilling_ = false;
  uint64_t decoded_ = 0, stored_ = 0;
  StreamInfo info_;
  struct Lzma;
  std::unique_ptr<Lzma> lzma_;
  std::vector<uint8_t> out_;
  // The thread and its queue (threaded only).
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;  // guarded by mu_
  size_t queued_ = 0;                        // guarded by mu_
  bool done_ = false;                        // guarded by mu_
  std::string error_;                        // guarded by mu_
};

// The manifest block (PatchFormat.h): the manifest coded whole, with its
// decoded size in front, so that it is read into memory in one go.
std::vector<uint8_t> EncodeManifestBlock(const std::vector<uint8_t>& manifest);
// False when the block is malformed or decodes to other than its stated size
// (at most kMaxManifestSize).
bool DecodeManifestBlock(const uint8_t* block, size_t len, std::vector<uint8_t>* manifest);

enum class StreamStatus { kOk, kCorrupt, kIo };

class StreamReader {
 public:
  // Reads the stream stored at offset of file (borrowed, outlives this).
  StreamReader(platform::File* file, uint64_t offset, const StreamInfo& info);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Exactly len decoded bytes into out (nullptr: skip them); kCorrupt when the
  // stream ends early, decodes badly, or would pass its decoded size.
  StreamStatus Read(uint8_t* out, size_t len);
  // Whether the stream has been read to its exact end.
  bool AtEnd() const { return produced_ == info_.decoded; }

 private:
  StreamStatus Fill();
  StreamStatus Decode(uint8_t* out, size_t len);

  platform::File* file_;
  uint64_t offset_;
  StreamInfo info_;
  uint64_t consumed_ = 0;  // stored bytes taken from the file
  uint64_t produced_ = 0;  // decoded bytes handed out
  std::vector<uint8_t> in_;
  size_t inPos_ = 0, inLen_ = 0;
  std::vector<uint8_t> out_;  // decoded bytes not handed out yet
  size_t outPos_ = 0, outLen_ = 0;
  struct Lzma;
  std::unique_ptr<Lzma> lzma_;
  bool finished_ = false;
};

}  // namespace patch
