/*
 * Checks that a release file's bytes match the kind its name gives it. CheckFileKind reads the
 * size and up to kHeaderSize leading bytes once. Sniff classifies those bytes by magic, and the
 * function then dispatches on download::KindOfOfferedFile to one of three checkers. Each checker
 * returns "" or a phrase to follow the file name. Only the library-patch checker reads past the
 * head: it hashes the body with CheckDepth::kWhole and reads the signature block when keys are
 * given.
 */
#include "release/FileKind.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "download/DownloadProtocol.h"
#include "patch/Blake2b.h"
#include "patch/PatchFormat.h"
#include "sign/HeaderSignature.h"

namespace release {
namespace {

// The body is hashed in 256 KiB reads, so memory stays bounded whatever the patch size.
constexpr size_t kHashWindow = 256 << 10;

// What the first bytes look like, whatever the name says.
enum class Looks { kPatch, kProgram, kOther };

Looks Sniff(const uint8_t* head, size_t size) {
  // The patch magic is tested first. A head shorter than the magic, or shorter than two bytes for
  // "MZ", is kOther.
  if (size >= sizeof patch::kMagic && std::memcmp(head, patch::kMagic, sizeof patch::kMagic) == 0) return Looks::kPatch;
  if (size >= 2 && head[0] == 'M' && head[1] == 'Z') return Looks::kProgram;
  return Looks::kOther;
}

// This needs a non-empty name. CheckFileKind refuses empty names before any checker calls it.
std::string LastLetter(std::string_view name) { return std::string("'") + name.back() + "'"; }

// A note a person could read: no control character but tab and line ends.
bool IsText(const std::string& text) {
  // Bytes 0x80 and above pass, so a note in UTF-8 or an ANSI code page counts as text. Only C0
  // controls other than tab, CR and LF, plus DEL, are rejected.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return false;
  return true;
}

std::string CheckVersionOnly(std::string_view name, Looks looks, sign::ByteSource& bytes, uint64_t size) {
  const std::string letter = LastLetter(name);
  if (looks == Looks::kPatch)
    return "is a library patch, but a name ending in " + letter +
           " makes the client take it as a version-only file and apply nothing (name it so that it ends in "
           "another letter, such as .z3p)";
  if (looks == Looks::kProgram)
    return "is a program, but a name ending in " + letter +
           " makes the client take it as a version-only file and start nothing (an executable patch's name ends "
           "in 'e')";
  // A file larger than kMaxVersionFileSize is never read and is reported as not short text. An
  // empty file passes, since IsText("") is true.
  std::string text;
  if (size <= kMaxVersionFileSize) {
    text.resize(static_cast<size_t>(size));
    if (size > 0 && !bytes.ReadAt(0, &text[0], text.size())) return "cannot be read";
  }
  if (size > kMaxVersionFileSize || !IsText(text))
    return "is not a short text, but a name ending in " + letter +
           " makes the client take it as a version-only file: it records the version and applies nothing";
  return "";
}

std::string CheckExecutable(std::string_view name, Looks looks, sign::ByteSource& bytes, const KindOptions& options) {
  if (looks == Looks::kPatch)
    return "is a library patch, but a name ending in 'e' makes the client start it as a program (name it so that "
           "it ends in another letter, such as .z3p)";
  // This branch covers empty files and any head not starting with "MZ".
  if (looks != Looks::kProgram) return "is not a Windows program (no MZ header), but a name ending in 'e' makes the client start it";
  // For programs only the signature trailer is checked when keys are given. No hash is compared.
  if (options.keys != nullptr) {
    const sign::Verdict v = sign::VerifyTrailer(bytes, *options.keys);
    if (v != sign::Verdict::kValid) return std::string("is an executable patch whose signature trailer does not verify: ") + sign::VerdictName(v);
  }
  return "";
}

std::string CheckLibraryPatch(std::string_view name, Looks looks, const uint8_t* head, size_t got, uint64_t size,
                              sign::ByteSource& bytes, const KindOptions& options) {
  const std::string letter = LastLetter(name);
  if (looks == Looks::kProgram)
    return "is a program, but a name ending in " + letter +
           " makes the client hand it to PATCHW32.dll (an executable patch's name ends in 'e')";
  patch::Header h;
  // head holds only got bytes, so a file shorter than a header is refused before ParseHeader reads
  // past them.
  if (got < patch::kHeaderSize) return "is not a patch file (shorter than a patch header)";
  // ParseHeader receives the whole file size so it can compare the header's declared sizes with it
  // (kMalformed).
  switch (patch::ParseHeader(head, size, &h)) {
    case patch::ParseError::kOk: break;
    case patch::ParseError::kBadMagic: return "is not a patch file, but a name ending in " + letter + " makes the client hand it to PATCHW32.dll";
    case patch::ParseError::kBadVersion: return "is a patch of a format version this release does not apply";
    case patch::ParseError::kMalformed: return "has a patch header whose sizes do not match the file (cut short or grown)";
  }
  if (options.depth == CheckDepth::kWhole) {
    patch::Blake2b hasher;
    // The hash covers the header's first kHashedHeaderBytes, then the body in windows. For
    // example, a 600 KiB body is read as 256, 256, then 88 KiB starting at offset kHeaderSize.
    hasher.Update(head, patch::kHashedHeaderBytes);
    std::vector<uint8_t> buffer(kHashWindow);
    for (uint64_t at = 0; at < h.bodySize;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), h.bodySize - at));
      if (!bytes.ReadAt(patch::kHeaderSize + at, buffer.data(), want)) return "cannot be read";
      hasher.Update(buffer.data(), want);
      at += want;
    }
    uint8_t hash[patch::kHashSize];
    hasher.Final(hash);
    if (std::memcmp(hash, h.hash, patch::kHashSize) != 0) return "is a damaged patch: its body does not match its header's hash";
  }
  if (options.keys != nullptr) {
    // The signature block lies right after the body, at kHeaderSize + bodySize, and is
    // signatureSize bytes long. A zero-size block is not read, and VerifyHeader gets it empty.
    std::vector<uint8_t> block(h.signatureSize);
    if (!block.empty() && !bytes.ReadAt(patch::kHeaderSize + h.bodySize, block.data(), block.size()))
      return "cannot be read";
    const sign::Verdict v = sign::VerifyHeader(head, block.data(), block.size(), *options.keys);
    if (v != sign::Verdict::kValid) return std::string("is a library patch whose signature does not verify: ") + sign::VerdictName(v);
  }
  return "";
}

}  // namespace

std::string CheckFileKind(std::string_view name, sign::ByteSource& bytes, const KindOptions& options) {
  uint64_t size = 0;
  // An empty name reports the same "cannot be read" as a failed size query.
  if (name.empty() || !bytes.Size(&size)) return "cannot be read";
  // The head is zero-filled, so the bytes past got in a short file are zeros, not leftovers.
  uint8_t head[patch::kHeaderSize] = {};
  const size_t got = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
  if (got > 0 && !bytes.ReadAt(0, head, got)) return "cannot be read";
  const Looks looks = Sniff(head, got);
  switch (download::KindOfOfferedFile(name)) {
    case download::OfferedFileKind::kVersionOnly:
      return CheckVersionOnly(name, looks, bytes, size);
    case download::OfferedFileKind::kExecutablePatch:
      return CheckExecutable(name, looks, bytes, options);
    case download::OfferedFileKind::kLibraryPatch:
      return CheckLibraryPatch(name, looks, head, got, size, bytes, options);
  }
  // This is reached only if KindOfOfferedFile returns a value outside the three handled kinds.
  return "";
}

// For example, 60 gives "60\r\n".
std::string VersionFileText(uint32_t version) { return std::to_string(version) + "\r\n"; }

}  // namespace release
