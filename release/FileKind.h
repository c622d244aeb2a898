// The check that a release file's bytes are of the kind its name gives it.
// The client knows a downloaded file's kind by the last letter of its name
// (download::KindOfOfferedFile, the one place that says it): 't' or 'x' only
// moves the version on, 'e' is a program it starts, anything else goes to
// PATCHW32.dll. A file whose
// bytes are of another kind than its name says breaks players quietly (a
// patch named "1to2.pat" is taken as a version-only file: the version moves
// on and nothing is applied), so every release check looks at both.
//
// What each kind must hold:
//   version-only  a short text (at most kMaxVersionFileSize bytes, no
//                 control character but tab and line ends): the client
//                 records the version and keeps the file, so it is a note at
//                 most ("60", or what is new)
//   executable    a Windows program ("MZ" first); with keys, a valid
//                 signature trailer by one of them
//   library patch a patch header (patch/PatchFormat.h) whose sizes match the
//                 file; with CheckDepth::kWhole also a body that matches the
//                 header's hash; with keys, a valid signature block by one of
//                 them
//
// Thread-safety: plain functions; the byte source belongs to the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sign/Keys.h"
#include "sign/Signature.h"

namespace release {

constexpr size_t kMaxVersionFileSize = 4096;

enum class CheckDepth {
  kHeader,  // the first bytes only: what the servers read at every load
  kWhole,   // a library patch's whole body against its hash as well
};

struct KindOptions {
  CheckDepth depth = CheckDepth::kHeader;
  const sign::KeyRing* keys = nullptr;  // not null: patches and programs must be signed by one of them
};

// "" when the bytes of the file named `name` are of the kind its name says;
// otherwise why not, as a phrase that follows the file's name in a message.
std::string CheckFileKind(std::string_view name, sign::ByteSource& bytes, const KindOptions& options);

// The text of a version-only file (and of Version.Txt) for a version: the
// number and a CR LF line end.
std::string VersionFileText(uint32_t version);

}  // namespace release
