// The patch file format, versions 1 and 2: constants, the in-memory form of a patch's
// table of entries, and the codec of the header and the manifest (encoded
// here, parsed in PatchFormat.cpp against sizes first). All numbers are
// little-endian. No shared state.
//
//   offset  size  field
//   0       8     magic "Z3KPATCH"
//   8       2     format version (2; 1 is still read)
//   10      2     header size (64)
//   12      4     flags (0)
//   16      8     body size: manifest + streams
//   24      4     manifest size
//   28      4     signature block size (0: unsigned; 80: signed, the block
//                 follows the body and signs the 64 header bytes, which hold
//                 the body's hash)
//   32      32    BLAKE2b-256 of header bytes 0..31 and the whole body
//   64            manifest block: u32 manifest bytes, u8 codec, 3 reserved,
//                 u32 dictionary, then the manifest coded as one stream:
//                   u32 entry count, u32 stream count (3)
//                   per stream: u8 codec, u8 reserved, u16 reserved,
//                     u32 dictionary bytes, u64 stored bytes, u64 decoded bytes
//                   per entry: u8 old type, u8 new type, u16 path bytes, path,
//                     [old file: u64 size, 32-byte hash]
//                     [new file: u64 size, 32-byte hash, u32 delta base entry,
//                      version 2 only: u8 transform, 3 reserved (0)]
//   64+M          the streams, one after the other: CONTROL, DIFF, EXTRA
//   64+body       the signature block, when its size is not 0
//                 (sign/HeaderSignature.h): magic "Z3KS", u16 block version
//                 (1), u16 reserved (0), key id[8], Ed25519 signature[64] of
//                 "Z3K patch header v1" with its NUL, then header bytes 0..63
//
// Types: 0 nothing, 1 file, 2 folder. A new file is rebuilt from control
// records read from CONTROL, as varints: version 2 (copy length, diff length,
// extra length, zig-zag seek), version 1 the same without the copy length.
// Copy-length bytes of the base file from its cursor as they are, then
// diff-length bytes of the base, each added to a byte of DIFF, then
// extra-length bytes copied from EXTRA, then the base cursor moves by seek.
// Records go on until the new size is reached; ControlRecord.h encodes and
// reads them. The base is the old file of the entry named by the base index
// (kNoBase: no base; every record's copy and diff lengths are then 0).
//
// Transform (version 2): with kX86, the records rebuild the new file as
// X86Encode (X86Transform.h) shows it, from the base as X86Encode shows it;
// the applier turns the result back with X86Decode. Sizes and hashes in the
// manifest are always those of the files themselves.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/Blake2b.h"
#include "sign/HeaderSignature.h"

namespace patch {

constexpr char kMagic[8] = {'Z', '3', 'K', 'P', 'A', 'T', 'C', 'H'};
constexpr uint16_t kFormatVersion = 2;      // what the builder writes
constexpr uint16_t kFirstFormatVersion = 1;  // the oldest that is still applied
constexpr uint32_t kHeaderSize = 64;
constexpr uint32_t kMaxManifestSize = 4u << 20;       // bounds the entry table in memory
constexpr uint32_t kManifestBlockHeader = 12;
constexpr uint32_t kMaxSignatureSize = 64u << 10;    // what a reader accepts before it looks inside
constexpr uint32_t kSignatureBlockSize = sign::kSignatureBlockSize;  // what signed patches carry
static_assert(kHeaderSize == sign::kSignedHeaderSize, "the signature block signs the whole header");
constexpr uint32_t kMaxPathBytes = 1024;
constexpr uint32_t kMaxComponentBytes = 255;
constexpr uint32_t kMaxDictionary = 4u << 20;         // per stream: bounds apply memory
constexpr uint32_t kMaxDictionaryTotal = 9u << 20;    // all streams together
constexpr uint32_t kNoBase = 0xFFFFFFFFu;
constexpr uint32_t kStreamCount = 3;
// The folder that the applier keeps its results, backups and journal in while
// a patch goes in; no entry may name it.
constexpr char kWorkDir[] = ".z3kpatch";

enum class NodeType : uint8_t { kNone = 0, kFile = 1, kDir = 2 };
enum Stream : uint32_t { kControl = 0, kDiff = 1, kExtra = 2 };
enum class Codec : uint8_t { kStored = 0, kLzma2 = 1 };
enum class Transform : uint8_t { kNone = 0, kX86 = 1 };

struct FileState {
  uint64_t size = 0;
  uint8_t hash[kHashSize] = {};
};

struct Entry {
  std::string path;  // relative, '/' between components, checked by ValidPath
  NodeType oldType = NodeType::kNone;
  NodeType newType = NodeType::kNone;
  FileState oldFile;  // when oldType is kFile
  FileState newFile;  // when newType is kFile
  uint32_t base = kNoBase;  // when newType is kFile
  Transform transform = Transform::kNone;  // when newType is kFile (version 2)
};

struct StreamInfo {
  Codec codec = Codec::kStored;
  uint32_t dictionary = 0;
  uint64_t stored = 0;   // bytes in the patch file
  uint64_t decoded = 0;  // bytes after decoding
};

struct Header {
  uint16_t version = kFormatVersion;
  uint64_t bodySize = 0;
  uint32_t manifestSize = 0;
  uint32_t signatureSize = 0;
  uint8_t hash[kHashSize] = {};
};

struct Manifest {
  uint16_t version = kFormatVersion;  // the header's: how entries and records are laid out
  std::vector<StreamInfo> streams;
  std::vector<Entry> entries;
};

enum class ParseError { kOk, kBadMagic, kBadVersion, kMalformed };

// Reads the 64 header bytes; checks magic, version, sizes against fileSize.
ParseError ParseHeader(const uint8_t* bytes, uint64_t fileSize, Header* out);
// Parses a (decoded) manifest of len bytes laid out as format version
// (kFirstFormatVersion..kFormatVersion): sizes first, then paths (ValidPath),
// base indexes, transforms, duplicates (compared without case, as Windows
// does), and that the streams fill exactly streamRoom bytes.
ParseError ParseManifest(const uint8_t* bytes, size_t len, uint64_t streamRoom, uint16_t version,
                         Manifest* out);

// Encodes the manifest as m.version lays it out; the header (h.version) is
// encoded once the body's hash is known.
std::vector<uint8_t> EncodeManifest(const Manifest& m);
void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
// The header bytes that the body hash covers (0..31) and the hash field.
constexpr uint32_t kHashedHeaderBytes = 32;

// A path that a patch may name: relative, '/'-separated, no empty, "." or ".."
// component, no drive letter, backslash, control or Windows-reserved
// character, no component ending in a dot or blank, no device name (CON, NUL,
// COM1...), not inside kWorkDir, within the length limits.
bool ValidPath(const std::string& path);

}  // namespace patch
