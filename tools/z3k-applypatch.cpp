// z3k-applypatch PATCH_FILE DIR: applies a patch to the installation in DIR
// with the engine of PATCHW32.dll. z3k-applypatch --verify-only KEY_LIST
// PATCH_FILE: checks a patch's signature and integrity without applying it.
#include <cstdio>
#include <cstring>
#include <string>

#include "patch/Apply.h"
#include "sign/Keys.h"

namespace {

const char kHelp[] =
    "usage: z3k-applypatch PATCH_FILE DIR\n"
    "       z3k-applypatch --verify-only KEY_LIST PATCH_FILE\n"
    "\n"
    "Applies a patch made by z3k-mkpatch to the installation in DIR, as the\n"
    "client's PATCHW32.dll does: the patch and every file it changes are\n"
    "verified first, the new files are built beside the old ones and switched\n"
    "in through a journal, so that DIR ends at the new state or stays at the old\n"
    "one, also after a crash (the next run finishes the job). Applying a patch\n"
    "that is already in place succeeds and changes nothing.\n"
    "\n"
    "Signed releases: when DIR holds PatchKeys.Txt, the patch must carry a\n"
    "valid signature block by a key listed there (an unreadable list, or one\n"
    "without a key, accepts nothing); without PatchKeys.Txt any intact patch\n"
    "is accepted. --verify-only checks the signature block against the keys of\n"
    "KEY_LIST (a public key file or a PatchKeys.Txt), the body against its\n"
    "hash and the table of entries, and changes nothing.\n"
    "\n"
    "Exit status (the library's results):\n"
    "  0  applied, or already in place\n"
    "  1  bad arguments\n"
    "  2  patch unreadable or corrupt\n"
    "  3  installation not at the patch's old state\n"
    "  4  disk full\n"
    "  5  a file is in use by another program\n"
    "  6  input/output error\n"
    "  7  not signed by a trusted key\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 4 && !std::strcmp(argv[1], "--verify-only")) {
    sign::KeyRing keys;
    std::string error, note;
    if (!sign::LoadRequiredKeyList(argv[2], &keys, &error, &note)) {
      std::fprintf(stderr, "z3k-applypatch: %s\n", error.c_str());
      return static_cast<int>(patch::ApplyResult::kBadArguments);
    }
    std::string detail;
    patch::ApplyResult r = patch::VerifyPatch(argv[3], keys, &detail);
    if (r == patch::ApplyResult::kApplied)
      std::printf("%s: signed by a listed key, intact\n", argv[3]);
    else
      std::fprintf(stderr, "z3k-applypatch: %s: %s%s%s\n", argv[3], patch::ResultName(r), detail.empty() ? "" : ": ",
                   detail.c_str());
    return static_cast<int>(r);
  }
  if (argc != 3 || argv[1][0] == '-') {
    std::fputs(kHelp, stderr);
    return static_cast<int>(patch::ApplyResult::kBadArguments);
  }
  std::string detail;
  patch::ApplyResult r = patch::ApplyPatch(argv[1], argv[2], &detail);
  if (r != patch::ApplyResult::kApplied)
    std::fprintf(stderr, "z3k-applypatch: %s: %s%s%s\n", argv[1], patch::ResultName(r), detail.empty() ? "" : ": ",
                 detail.c_str());
  return static_cast<int>(r);
}
