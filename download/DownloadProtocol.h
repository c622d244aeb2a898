// The download protocol on the TCP link between the patcher and a download
// server: constants, the encoding of every message, and the check of the
// file name a server offers. Shared by the client, z3k-downloadd and the
// tests, so that both ends read the same bytes.
//
// Numbers on the wire are unsigned and big-endian. One connection serves one
// patch step:
//   server: ready byte (any value), or a Refusal instead of it
//   client: version request, 4 bytes: the installed version
//   server: ReplyHeader or Refusal
//   client: resume offset, 4 bytes: bytes of the named file already on disk
//   server: the file's bytes from the offset to its end
//
// Thread-safety: plain functions over caller-owned data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/DownloadServerAddress.h"

namespace download {

// The client reads at most this many bytes per receive call.
constexpr size_t kReadSize = 2500;

constexpr size_t kVersionRequestSize = 4;
constexpr size_t kResumeOffsetSize = 4;

// ReplyHeader: version (4, never 0), file size (4), name length n (2), name (n).
constexpr size_t kReplyHeaderFixedSize = 10;
// Refusal: 0 (4), reason (1), entry count k (2), k entries.
constexpr size_t kRefusalFixedSize = 7;
// Refusal entry: port (2), host length m (2), host (m).
constexpr size_t kRefusalEntryFixedSize = 4;

enum RefusalReason : uint8_t {
  kNoValidPatch = 1,
  kServerFull = 2,
  kServerNotUpToDate = 3,
};

// Longest offered file name we accept (it is opened relative to the
// installation directory, which must still fit the Windows path limit).
constexpr size_t kMaxFileNameLength = 128;
// Longest host a refusal entry may name: the link's host field holds 100
// bytes with its terminator.
constexpr size_t kMaxHostLength = 99;
// Largest reply (header or refusal) a client accumulates before it calls
// the server hostile.
constexpr size_t kMaxReplySize = 65536;

struct ReplyHeader {
  uint32_t version = 0;   // the version the patch leads to
  uint32_t fileSize = 0;
  std::string fileName;
};

// A refusal entry names another download server and nothing more.
using RefusalEntry = DownloadServerAddress;

struct Refusal {
  uint8_t reason = 0;
  std::vector<RefusalEntry> entries;
};

void PutU16(uint8_t* out, uint16_t value);
void PutU32(uint8_t* out, uint32_t value);
uint16_t GetU16(const uint8_t* in);
uint32_t GetU32(const uint8_t* in);

// The version request and the resume offset are both one 4-byte number.
std::vector<uint8_t> EncodeNumber(uint32_t value);
// False unless size is exactly 4.
bool DecodeNumber(const uint8_t* data, size_t size, uint32_t* value);

// REQUIRES: header.version != 0 and fileName no longer than 65535 bytes.
std::vector<uint8_t> EncodeReplyHeader(const ReplyHeader& header);
// REQUIRES: fewer than 65536 entries, each host no longer than 65535 bytes.
std::vector<uint8_t> EncodeRefusal(const Refusal& refusal);

enum class ReplyKind {
  kIncomplete,  // a prefix of a reply: read more
  kHeader,
  kRefusal,
  kMalformed,   // can never become a valid reply (too large, name too long)
};

struct ParsedReply {
  ReplyKind kind = ReplyKind::kIncomplete;
  size_t size = 0;  // bytes of the reply (Header, Refusal); trailing bytes are not part of it
  ReplyHeader header;
  Refusal refusal;
};

// Parses the reply at the start of data, checking every length against the
// bytes present before it reads them. A header whose name is longer than
// kMaxFileNameLength, or a reply longer than maxSize, is Malformed as soon
// as its length fields show it.
ParsedReply ParseReply(const uint8_t* data, size_t size, size_t maxSize = kMaxReplySize);

enum class FileNameProblem {
  kNone,
  kEmpty,
  kTooLong,
  kPathSeparator,      // '/' or '\'
  kColon,              // drive letters and alternate data streams
  kForbiddenCharacter, // < > " | ? *
  kControlCharacter,   // 0x00-0x1F, 0x7F
  kDotName,            // "." or ".."
  kTrailingDotOrBlank, // Windows would drop it and open another name
  kReservedDeviceName, // CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or without extension
  kInstallationFile,   // one of the patcher's own files (state/InstallationFiles.h), without regard to case
  kLoadableExtension,  // a kind of file that Windows loads or runs by itself (.dll, .bat, .lnk ...)
  kShortNameAlias,     // "~" and a digit: could be the 8.3 alias of another file (SERVER~1.TXT)
};

// Accepts only a plain file name that stays in the installation directory
// and cannot take the place of a file that the installation uses or that
// Windows would load or run by itself. ".exe" stays allowed: executable
// patches are started on purpose (and must be signed where keys are listed).
FileNameProblem CheckFileName(std::string_view name);
const char* Describe(FileNameProblem problem);

// The last character of the name, lowered, is 't' or 'x': a file that is
// fetched whole every time and only moves the version on.
bool IsVersionOnlyName(std::string_view name);

// What the client does with an offered file, by the last character of its
// name (lowered): 't' or 'x' only move the version on, 'e' is a program to
// start, anything else a patch for the patch library.
enum class OfferedFileKind { kVersionOnly, kExecutablePatch, kLibraryPatch };
OfferedFileKind KindOfOfferedFile(std::string_view name);

}  // namespace download
