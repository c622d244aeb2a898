// Byte sources for the verifiers (an open platform::File, bytes in memory)
// and the signing of a file in place by its trailer. One object per thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Files.h"
#include "sign/Keys.h"
#include "sign/Signature.h"

namespace sign {

class SecretKey;

// The bytes of an open file, read through its handle (not its name).
class FileSource : public ByteSource {
 public:
  explicit FileSource(platform::File* file) : file_(file) {}
  bool Size(uint64_t* size) override;
  bool ReadAt(uint64_t offset, void* buffer, size_t length) override;

 private:
  platform::File* file_;
};

// Bytes in memory, not copied: they must outlive the source.
class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  bool Size(uint64_t* size) override;
  bool ReadAt(uint64_t offset, void* buffer, size_t length) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

struct SignFileReport {
  bool replaced = false;            // the file was signed already: that trailer was replaced
  uint8_t oldKeyId[kKeyIdSize] = {};  // its key id, when replaced
  uint64_t contentSize = 0;         // the bytes signed
};

// Signs the file at path in place: its content (without a trailer it already
// has) is copied to path + ".z3ksign", the new trailer appended, the copy made
// durable and renamed over path, so that path is at all times either the old
// or the new file. The copy is a new file (its permissions are a new file's).
// A file ending in a malformed trailer is refused. False with an error that
// names the file. REQUIRES: key.Valid().
bool SignFile(const std::string& path, const SecretKey& key, SignFileReport* report, std::string* error);

}  // namespace sign
