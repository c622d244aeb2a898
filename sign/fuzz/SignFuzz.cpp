// libFuzzer target of the signing module's readers of untrusted bytes. The
// first input byte picks the reader (low two bits) and whether the bytes are
// signed first by this process's key (bit 7: as only a key holder can, so
// that the paths behind a valid signature are reached too); the rest is the
// input:
//   0  a key list (ParseKeyList, and each line as a public key line)
//   1  a secret key file's text
//   2  a file's end: the signature trailer (LocateTrailer, VerifyTrailer)
//   3  a patch header (64 bytes) and the signature block after it
// A signature made here must verify; anything else must simply not crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sign/FileSource.h"
#include "sign/HeaderSignature.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"
#include "sign/Signature.h"

namespace {

const sign::SecretKey& Key() {
  static sign::SecretKey* key = [] {
    auto* k = new sign::SecretKey;
    if (!k->Generate()) std::abort();
    return k;
  }();
  return *key;
}

const sign::KeyRing& Ring() {
  static const sign::KeyRing ring = [] {
    sign::KeyRing r;
    r.Add(Key().Public());
    return r;
  }();
  return ring;
}

void KeyList(std::string_view text) {
  sign::KeyRing ring;
  std::string junk = sign::ParseKeyList(text, &ring);
  if (ring.Size() > text.size() / 56) std::abort();  // a key takes a 56-character line
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    sign::PublicKey k;
    if (sign::ParsePublicKeyLine(text.substr(start, end - start), &k) &&
        sign::FormatPublicKeyLine(k).size() != 56)
      std::abort();
    start = end + 1;
  }
}

void Trailer(std::vector<uint8_t> file, bool sign) {
  if (sign) {
    sign::MemorySource content(file.data(), file.size());
    uint8_t t[sign::kTrailerSize];
    if (!sign::MakeTrailer(content, file.size(), Key(), t)) std::abort();
    file.insert(file.end(), t, t + sizeof t);
  }
  sign::MemorySource source(file.data(), file.size());
  uint64_t contentSize = 0;
  sign::TrailerState state = sign::LocateTrailer(source, &contentSize, nullptr);
  if (contentSize > file.size()) std::abort();
  sign::Verdict v = sign::VerifyTrailer(source, Ring());
  if (sign && v != sign::Verdict::kValid) std::abort();
  if (state != sign::TrailerState::kPresent && v == sign::Verdict::kValid) std::abort();
}

void Header(std::vector<uint8_t> bytes, bool sign) {
  bytes.resize(std::max(bytes.size(), sign::kSignedHeaderSize));
  const uint8_t* header = bytes.data();
  std::vector<uint8_t> block(bytes.begin() + sign::kSignedHeaderSize, bytes.end());
  if (sign) {
    block.resize(sign::kSignatureBlockSize);
    sign::SignHeader(header, Key(), block.data());
  }
  sign::Verdict v = sign::VerifyHeader(header, block.data(), block.size(), Ring());
  if (sign && v != sign::Verdict::kValid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool sign = (mode & 0x80) != 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (mode & 3) {
    case 0: KeyList(text); break;
    case 1: {
      sign::SecretKey k;
      std::string error;
      if (k.Parse(text, &error) != k.Valid()) std::abort();
      break;
    }
    case 2: Trailer(rest, sign); break;
    case 3: Header(rest, sign); break;
  }
  return 0;
}
