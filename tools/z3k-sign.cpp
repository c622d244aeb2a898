// z3k-sign SECRET_FILE FILE: signs a file (an executable patch) in place by
// its signature trailer; z3k-sign --verify KEY_LIST FILE checks one.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Files.h"
#include "sign/FileSource.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"
#include "sign/Signature.h"

namespace {

// Either signs a file in place with a secret key through sign::SignFile or checks a file's trailer
// against a key list. Verification loads the keys, opens the file once and reads it twice through
// one FileSource: LocateTrailer only to name the signing key in the output, and VerifyTrailer for
// the verdict. Exit statuses separate wrong calls (1), unreadable inputs (2) and signatures that
// do not hold (3).
const char kHelp[] =
    "usage: z3k-sign SECRET_FILE FILE\n"
    "       z3k-sign --verify KEY_LIST FILE\n"
    "\n"
    "Signs FILE in place: appends an 88-byte signature trailer (Ed25519ph of\n"
    "everything before it) at its very end. An executable patch so signed\n"
    "starts as before. A file signed already gets its trailer replaced (to\n"
    "sign it again with another key); a file ending in a malformed trailer is\n"
    "refused. FILE is rewritten through FILE.z3ksign and a rename.\n"
    "\n"
    "--verify checks FILE's trailer against the keys of KEY_LIST (a public key\n"
    "file of z3k-keygen or minisign, or a PatchKeys.Txt with several keys).\n"
    "\n"
    "Exit status: 0 signed / valid signature; 1 wrong call; 2 a file cannot be\n"
    "read or written (or KEY_LIST holds no key); 3 the signature is not valid:\n"
    "not signed, malformed, by a key not listed, or not matching the file.\n";

int Verify(const char* keyList, const char* path) {
  sign::KeyRing keys;
  std::string error, note;
  if (!sign::LoadRequiredKeyList(keyList, &keys, &error, &note)) {
    std::fprintf(stderr, "z3k-sign: %s\n", error.c_str());
    return 2;
  }
  platform::File f;
  if (f.OpenRead(path) != platform::FsError::kOk) {
    std::fprintf(stderr, "z3k-sign: %s: cannot open the file\n", path);
    return 2;
  }
  sign::FileSource source(&f);
  uint64_t content = 0;
  uint8_t id[sign::kKeyIdSize] = {};
  // The key id is shown whenever a trailer is present, whatever the verdict, so a failing
  // signature still names the key id it carries.
  const bool trailer = sign::LocateTrailer(source, &content, id) == sign::TrailerState::kPresent;
  sign::Verdict v = sign::VerifyTrailer(source, keys);
  const std::string by = trailer ? " (key " + sign::KeyIdText(id) + ")" : "";
  if (v == sign::Verdict::kValid) {
    std::printf("%s: %s%s\n", path, sign::VerdictName(v), by.c_str());
    return 0;
  }
  std::fprintf(stderr, "z3k-sign: %s: %s%s\n", path, sign::VerdictName(v), by.c_str());
  // Only an unreadable file maps to 2; every other verdict that is not valid counts as a bad
  // signature, 3.
  return v == sign::Verdict::kUnreadable ? 2 : 3;
}

int Sign(const char* secretFile, const char* path) {
  sign::SecretKey key;
  std::string error;
  if (!sign::ReadSecretKeyFile(secretFile, &key, &error)) {
    std::fprintf(stderr, "z3k-sign: %s\n", error.c_str());
    return 2;
  }
  sign::SignFileReport report;
  if (!sign::SignFile(path, key, &report, &error)) {
    std::fprintf(stderr, "z3k-sign: %s\n", error.c_str());
    return 2;
  }
  // The temporary string built for the replaced note lives until the end of the full statement, so
  // its c_str stays valid while printf runs.
  std::printf("%s: %llu bytes signed by key %s%s\n", path, static_cast<unsigned long long>(report.contentSize),
              sign::KeyIdText(key.Id()).c_str(),
              report.replaced ? (" (replaced the signature by key " + sign::KeyIdText(report.oldKeyId) + ")").c_str()
                              : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 4 && !std::strcmp(argv[1], "--verify")) return Verify(argv[2], argv[3]);
  // The signing form needs a first argument that does not start with a dash, so a misspelt
  // --verify is never read as a secret key file.
  if (argc == 3 && argv[1][0] != '-') return Sign(argv[1], argv[2]);
  std::fputs(kHelp, stderr);
  return 1;
}
