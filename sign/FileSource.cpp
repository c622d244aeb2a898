/*
 * Supplies bytes to the signature checks through ByteSource, from an open file or from memory, and
 * signs a file in place. SignFile opens the file, asks LocateTrailer through a FileSource where
 * the content ends before any old trailer, and copies that content chunk by chunk to a new file
 * beside it while feeding the same chunks to TrailerSigner. The trailer is then appended, the copy
 * synced, both files closed and the copy renamed over the original. On any failure the copy is
 * removed and the original stays as it was.
 */
#include "sign/FileSource.h"

#include <cstring>
#include <vector>

#include "sign/SecretKey.h"

namespace sign {
namespace {

// 256 KiB per read: 600 KiB of content takes three passes of 256, 256 and 88 KiB.
constexpr size_t kChunk = 256u << 10;

}  // namespace

bool FileSource::Size(uint64_t* size) { return file_->Size(size) == platform::FsError::kOk; }

// A read may return fewer bytes than asked, so it loops; a read of 0 bytes before length is met
// ends the file early and counts as failure, which also keeps the loop from spinning.
bool FileSource::ReadAt(uint64_t offset, void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    size_t got = 0;
    if (file_->ReadAt(offset, p, length, &got) != platform::FsError::kOk || got == 0) return false;
    p += got;
    offset += got;
    length -= got;
  }
  return true;
}

bool MemorySource::Size(uint64_t* size) {
  *size = size_;
  return true;
}

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t length) {
  // Testing offset > size_ first keeps size_ - offset from wrapping: size 10, offset 8, length 3
  // is refused because 3 > 2.
  if (offset > size_ || length > size_ - offset) return false;
  std::memcpy(buffer, data_ + offset, length);
  return true;
}

bool SignFile(const std::string& path, const SecretKey& key, SignFileReport* report, std::string* error) {
  *report = SignFileReport();
  platform::File in;
  if (in.OpenRead(path) != platform::FsError::kOk) {
    *error = path + ": cannot open the file";
    return false;
  }
  FileSource source(&in);
  uint64_t content = 0;
  // content becomes the byte count before any trailer, so an old trailer is neither copied nor
  // signed again.
  switch (LocateTrailer(source, &content, report->oldKeyId)) {
    case TrailerState::kNone: break;
    case TrailerState::kPresent: report->replaced = true; break;
    case TrailerState::kMalformed:
      *error = path + ": ends in a malformed signature trailer; not signed again";
      return false;
    case TrailerState::kUnreadable:
      *error = path + ": cannot read the file";
      return false;
  }
  const std::string tmp = path + ".z3ksign";
  platform::File out;
  if (out.Create(tmp) != platform::FsError::kOk) {
    *error = tmp + ": cannot create the signed copy";
    return false;
  }
  // Copy and sign in one pass: exactly the bytes written are signed.
  TrailerSigner signer;
  std::vector<uint8_t> buf(kChunk);
  std::string failure;
  // Stops at the first failure; empty content writes only the trailer.
  for (uint64_t pos = 0; pos < content && failure.empty();) {
    size_t n = static_cast<size_t>(content - pos < kChunk ? content - pos : kChunk);
    if (!source.ReadAt(pos, buf.data(), n))
      failure = path + ": cannot read the file";
    else if (out.Write(buf.data(), n) != platform::FsError::kOk)
      failure = tmp + ": cannot write the signed copy";
    signer.Update(buf.data(), n);
    pos += n;
  }
  uint8_t trailer[kTrailerSize];
  if (failure.empty()) {
    signer.Finish(key, trailer);
    if (out.Write(trailer, sizeof trailer) != platform::FsError::kOk || out.Sync() != platform::FsError::kOk)
      failure = tmp + ": cannot write the signed copy";
  }
  out.Close();
  in.Close();  // Windows renames over no open file
  // Renames only when every write and the sync succeeded.
  if (failure.empty() && platform::Rename(tmp, path) != platform::FsError::kOk)
    failure = path + ": cannot replace it by the signed copy " + tmp;
  if (!failure.empty()) {
    platform::RemoveFile(tmp);
    *error = failure;
    return false;
  }
  // report was reset on entry; after a failure only replaced and oldKeyId may have been set.
  report->contentSize = content;
  return true;
}

}  // namespace sign
