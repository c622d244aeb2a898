/*
 * Encodes and parses the download protocol's messages and judges the file names that servers
 * offer. The Put and Get helpers write and read numbers big-endian, and every encoder and parser
 * builds on them. ParseReply reads the first four bytes to choose the header parser or the refusal
 * parser. Both return a ParsedReply: its kind tells the caller to read more, act, or give up, and
 * its size tells how many buffered bytes the reply used. CheckFileName runs an ordered chain of
 * tests and returns the first problem it finds, while KindOfOfferedFile and IsVersionOnlyName sort
 * a name by its last character.
 */
#include "download/DownloadProtocol.h"

#include "state/InstallationFiles.h"

namespace download {

// Writes the high byte first, so out needs room for 2 bytes; 0x2D9E becomes 2D 9E.
void PutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

// Uses the same order for 4 bytes: 0x01020304 becomes 01 02 03 04.
void PutU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// in[0] is promoted to int before the shift, so its bits survive, and the cast keeps the low 16.
uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not land
// in the sign bit of an int.
uint32_t GetU32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

std::vector<uint8_t> EncodeNumber(uint32_t value) {
  std::vector<uint8_t> out(4);
  PutU32(out.data(), value);
  return out;
}

// Any other size, shorter or longer, is refused, and *value is then left unchanged.
bool DecodeNumber(const uint8_t* data, size_t size, uint32_t* value) {
  if (size != 4) return false;
  *value = GetU32(data);
  return true;
}

// The vector is sized once, as 10 fixed bytes plus the name: a 10-byte name gives 20 bytes. The
// name bytes are copied as they are, with no terminator.
std::vector<uint8_t> EncodeReplyHeader(const ReplyHeader& header) {
  std::vector<uint8_t> out(kReplyHeaderFixedSize + header.fileName.size());
  PutU32(&out[0], header.version);
  PutU32(&out[4], header.fileSize);
  PutU16(&out[8], static_cast<uint16_t>(header.fileName.size()));
  for (size_t i = 0; i < header.fileName.size(); ++i) out[kReplyHeaderFixedSize + i] = static_cast<uint8_t>(header.fileName[i]);
  return out;
}

// Starts with the 7 fixed bytes and grows by 4 plus the host length for each entry. With no
// entries the result is 00 00 00 00, then the reason, then 00 00.
std::vector<uint8_t> EncodeRefusal(const Refusal& refusal) {
  std::vector<uint8_t> out(kRefusalFixedSize);
  // ParseReply uses this zero word to tell a refusal from a header, whose version is never 0.
  PutU32(&out[0], 0);
  out[4] = refusal.reason;
  PutU16(&out[5], static_cast<uint16_t>(refusal.entries.size()));
  for (const RefusalEntry& e : refusal.entries) {
    // at is the entry's offset, taken before the resize, so the entry's bytes land just past the
    // previous entry.
    const size_t at = out.size();
    out.resize(at + kRefusalEntryFixedSize + e.host.size());
    PutU16(&out[at], e.port);
    PutU16(&out[at + 2], static_cast<uint16_t>(e.host.size()));
    for (size_t i = 0; i < e.host.size(); ++i) out[at + 4 + i] = static_cast<uint8_t>(e.host[i]);
  }
  return out;
}

namespace {

// Builds a reply that carries only a kind, with size 0 and an empty header and refusal; used for
// Incomplete and Malformed.
ParsedReply WithKind(ReplyKind kind) {
  ParsedReply r;
  r.kind = kind;
  return r;
}

// Needs the 10 fixed bytes first, because the name length sits at offset 8.
ParsedReply ParseHeader(const uint8_t* data, size_t size, size_t maxSize) {
  if (size < kReplyHeaderFixedSize) return WithKind(ReplyKind::kIncomplete);
  const size_t nameLength = GetU16(data + 8);
  const size_t total = kReplyHeaderFixedSize + nameLength;
  // The bounds are checked before the name is waited for, so a hostile length is rejected at once.
  // A length of 129 is Malformed with only 10 bytes present, and a length of 20 with maxSize 25
  // gives a total of 30 and is Malformed.
  if (nameLength > kMaxFileNameLength || total > maxSize) return WithKind(ReplyKind::kMalformed);
  // Nothing is copied until the whole name is present; bytes past total are left for the caller.
  if (size < total) return WithKind(ReplyKind::kIncomplete);
  ParsedReply r;
  r.kind = ReplyKind::kHeader;
  r.size = total;
  r.header.version = GetU32(data);
  r.header.fileSize = GetU32(data + 4);
  // The name is copied by length, so a zero byte inside it is kept rather than ending the string.
  r.header.fileName.assign(reinterpret_cast<const char*>(data + kReplyHeaderFixedSize), nameLength);
  return r;
}

ParsedReply ParseRefusal(const uint8_t* data, size_t size, size_t maxSize) {
  // A bound smaller than the fixed part can never hold a refusal, so this is Malformed before any
  // bytes arrive.
  if (kRefusalFixedSize > maxSize) return WithKind(ReplyKind::kMalformed);
  if (size < kRefusalFixedSize) return WithKind(ReplyKind::kIncomplete);
  ParsedReply r;
  r.kind = ReplyKind::kRefusal;
  r.refusal.reason = data[4];
  const size_t count = GetU16(data + 5);
  // Each entry takes at least 4 bytes, so a count that cannot fit is rejected from the fixed part
  // alone. A count of 65535 needs at least 7 + 262140 bytes, far above the default bound of 65536.
  if (kRefusalFixedSize + count * kRefusalEntryFixedSize > maxSize) return WithKind(ReplyKind::kMalformed);
  size_t at = kRefusalFixedSize;
  for (size_t i = 0; i < count; ++i) {
    // At each step Malformed is tested before Incomplete, so the parser never waits for a reply
    // that would exceed maxSize.
    if (at + kRefusalEntryFixedSize > maxSize) return WithKind(ReplyKind::kMalformed);
    if (at + kRefusalEntryFixedSize > size) return WithKind(ReplyKind::kIncomplete);
    RefusalEntry e;
    e.port = GetU16(data + at);
    const size_t hostLength = GetU16(data + at + 2);
    // end is where this entry's host stops. For a host length of 65535 at offset 7 it is 65546,
    // above a bound of 1000.
    const size_t end = at + kRefusalEntryFixedSize + hostLength;
    if (end > maxSize) return WithKind(ReplyKind::kMalformed);
    if (end > size) return WithKind(ReplyKind::kIncomplete);
    e.host.assign(reinterpret_cast<const char*>(data + at + kRefusalEntryFixedSize), hostLength);
    r.refusal.entries.push_back(std::move(e));
    at = end;
  }
  // size covers the fixed part and every entry, so any trailing bytes stay with the caller.
  r.size = at;
  return r;
}

// Works on ASCII only: bytes outside A-Z, including 0x80 and above, stay as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Windows maps these names to devices in every directory, whatever
// extension follows and with blanks before the extension.
bool IsReservedDeviceName(std::string_view name) {
  // base is the part before the first dot, or the whole name when there is no dot. NUL.tar.gz
  // gives NUL; nulx.pat gives nulx, which matches no device.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsNoCase(base, device)) return true;
  // Only exactly four characters count, so COM10 and LPT pass.
  if (base.size() == 4 && (EqualsNoCase(base.substr(0, 3), "COM") || EqualsNoCase(base.substr(0, 3), "LPT"))) {
    const unsigned char digit = static_cast<unsigned char>(base[3]);
    // 0-9, and the superscripts 1, 2, 3 of the Windows code page.
    if ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3) return true;
  }
  return false;
}

// Kinds of files that Windows loads or runs without being asked for them by
// name: libraries and drivers that the loader finds beside a program, scripts,
// shortcuts and installer packages that the shell runs, and files that change
// how the program beside them is loaded.
constexpr const char* kLoadableExtensions[] = {
    "dll", "ocx", "sys", "drv", "cpl", "scr", "com", "bat", "cmd", "msi", "msp", "msc",
    "lnk", "pif", "asi", "ax", "acm", "tlb", "mui", "vbs", "vbe", "js", "jse", "wsf",
    "wsh", "ps1", "hta", "reg", "inf", "url", "scf", "manifest", "local", "config",
};

// Compares the whole name against the installation's file list, so ServerList.Txt.pat passes.
bool IsInstallationFileName(std::string_view name) {
  for (const char* own : kInstallationFileNames)
    if (EqualsNoCase(name, own)) return true;
  return false;
}

bool HasLoadableExtension(std::string_view name) {
  // rfind takes only the last extension: notes.dll.txt is judged by txt and passes, while
  // Game.exe.manifest is judged by manifest. A name without a dot, such as dll, has no extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  for (const char* loadable : kLoadableExtensions)
    if (EqualsNoCase(extension, loadable)) return true;
  return false;
}

// Windows gives long names a short alias such as SERVER~1.TXT; a name of that
// shape could open another file than the one it spells.
bool LooksLikeShortNameAlias(std::string_view name) {
  // A tilde counts only when a digit follows it, so tilde~.pat passes and SERVER~1.TXT does not.
  for (size_t i = 0; i + 1 < name.size(); ++i)
    if (name[i] == '~' && name[i + 1] >= '0' && name[i + 1] <= '9') return true;
  return false;
}

}  // namespace

// The first word must be present before the kind is known: zero means a refusal, any other value
// is a header's version.
ParsedReply ParseReply(const uint8_t* data, size_t size, size_t maxSize) {
  if (size < 4) return WithKind(ReplyKind::kIncomplete);
  return GetU32(data) != 0 ? ParseHeader(data, size, maxSize) : ParseRefusal(data, size, maxSize);
}

// The order of the tests decides which problem is reported. The character scan runs first, so
// ../evil.dll reports a path separator. The trailing-dot test comes before the extension test, so
// evil.dll. reports the trailing dot.
FileNameProblem CheckFileName(std::string_view name) {
  if (name.empty()) return FileNameProblem::kEmpty;
  if (name.size() > kMaxFileNameLength) return FileNameProblem::kTooLong;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Bytes are tested unsigned, so 0x80 and above pass, and only 0x00-0x1F and 0x7F count as
    // control characters.
    if (c < 0x20 || c == 0x7F) return FileNameProblem::kControlCharacter;
    if (c == '/' || c == '\\') return FileNameProblem::kPathSeparator;
    if (c == ':') return FileNameProblem::kColon;
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return FileNameProblem::kForbiddenCharacter;
  }
  // Only the whole names . and .. are rejected here; .hidden and a..b pass.
  if (name == "." || name == "..") return FileNameProblem::kDotName;
  // name is not empty at this point, because the first test already returned for that case.
  if (name.back() == '.' || name.back() == ' ') return FileNameProblem::kTrailingDotOrBlank;
  // The device test comes before the extension test, so com9.exe reports a reserved device name.
  if (IsReservedDeviceName(name)) return FileNameProblem::kReservedDeviceName;
  if (IsInstallationFileName(name)) return FileNameProblem::kInstallationFile;
  if (HasLoadableExtension(name)) return FileNameProblem::kLoadableExtension;
  if (LooksLikeShortNameAlias(name)) return FileNameProblem::kShortNameAlias;
  return FileNameProblem::kNone;
}

// Returns a static string for each problem; a value outside the enum falls through to the last
// one.
const char* Describe(FileNameProblem problem) {
  switch (problem) {
    case FileNameProblem::kNone: return "a plain file name";
    case FileNameProblem::kEmpty: return "an empty name";
    case FileNameProblem::kTooLong: return "a name that is too long";
    case FileNameProblem::kPathSeparator: return "a path separator";
    case FileNameProblem::kColon: return "a drive or stream colon";
    case FileNameProblem::kForbiddenCharacter: return "a character Windows forbids in names";
    case FileNameProblem::kControlCharacter: return "a control character";
    case FileNameProblem::kDotName: return "a dot name";
    case FileNameProblem::kTrailingDotOrBlank: return "a trailing dot or blank";
    case FileNameProblem::kReservedDeviceName: return "a reserved device name";
    case FileNameProblem::kInstallationFile: return "the name of one of the patcher's own files";
    case FileNameProblem::kLoadableExtension: return "a kind of file that Windows loads or runs by itself";
    case FileNameProblem::kShortNameAlias: return "a short-name alias";
  }
  return "an unknown problem";
}

// The version-only test comes first, so a name ending in t or x is never an executable patch. An
// empty name falls through to the library patch.
OfferedFileKind KindOfOfferedFile(std::string_view name) {
  if (IsVersionOnlyName(name)) return OfferedFileKind::kVersionOnly;
  if (!name.empty() && Lower(name.back()) == 'e') return OfferedFileKind::kExecutablePatch;
  return OfferedFileKind::kLibraryPatch;
}

bool IsVersionOnlyName(std::string_view name) {
  if (name.empty()) return false;
  const char last = Lower(name.back());
  return last == 't' || last == 'x';
}

}  // namespace download
