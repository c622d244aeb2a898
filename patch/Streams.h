// The coded streams of a patch (PatchFormat.h): the builder's whole-buffer
// encoder and the applier's bounded, streaming decoder that reads its part
// of the patch file through a small window. One object per thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "patch/PatchFormat.h"
#include "platform/Files.h"

namespace patch {

// Encodes data as one stream (LZMA2 with a dictionary of at most dictionary
// bytes, or stored when that is not smaller); fills info.
std::vector<uint8_t> EncodeStream(const std::vector<uint8_t>& data, uint32_t dictionary,
                                  StreamInfo* info);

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
  // A varint of the control stream.
  StreamStatus Varint(uint64_t* v);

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
