// z3k-keygen SECRET_FILE PUBLIC_FILE: makes a new release signing key pair.
#include <cstdio>
#include <cstring>
#include <string>

#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace {

// Generates a release signing key pair and writes it as a secret key file and a public key list
// through the sign library, then prints the key id. Unlike the other tools, it hands argv to the
// library without converting it.
const char kHelp[] =
    "usage: z3k-keygen SECRET_FILE PUBLIC_FILE\n"
    "\n"
    "Makes a new Ed25519 key pair for signing releases, in minisign's formats\n"
    "(Debian's minisign reads and makes the same files). SECRET_FILE is created\n"
    "new, readable by its owner only, never over an existing file; keep it off\n"
    "the download servers (offline, or on the build machine only). PUBLIC_FILE\n"
    "is a key list of one key: ship it as PatchKeys.Txt in the installation,\n"
    "or add its key line to the PatchKeys.Txt shipped. Prints the key id.\n"
    "\n"
    "Exit status: 0 when both files were written, 1 on a wrong call, 2 on failure.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kHelp, stderr);
    return 1;
  }
  sign::SecretKey key;
  // A failed generation is reported as the crypto library not starting, with exit 2, before either
  // file is touched.
  if (!key.Generate()) {
    std::fprintf(stderr, "z3k-keygen: the crypto library cannot start\n");
    return 2;
  }
  std::string error;
  // WriteKeyFiles applies the creation rules for both files; its error text is printed as given.
  if (!sign::WriteKeyFiles(key, argv[1], argv[2], &error)) {
    std::fprintf(stderr, "z3k-keygen: %s\n", error.c_str());
    return 2;
  }
  std::printf("key id %s: secret key %s, public key %s\n", sign::KeyIdText(key.Id()).c_str(), argv[1], argv[2]);
  return 0;
}
