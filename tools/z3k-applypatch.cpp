// z3k-applypatch PATCH_FILE DIR: applies a patch to the installation in DIR
// with the engine of PATCHW32.dll. z3k-applypatch --verify-only KEY_LIST
// PATCH_FILE: checks a patch's signature and integrity without applying it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patch/Apply.h"
#include "platform/Unicode.h"
#include "sign/Keys.h"

namespace {

// Parses the command line and hands the work to the patch library: either VerifyPatch against a
// key list loaded first, or ApplyPatch on a patch file and a folder. Arguments are converted to
// UTF-8 before either path. The library's result becomes the exit status unchanged, so the numbers
// in the help text are the values of patch::ApplyResult. Failures go to standard error with the
// result's name and any detail the library filled in.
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
    "  3  installation not at the patch's old state, or a path through a\n"
    "     symbolic link, junction or other reparse point\n"
    "  4  disk full (also checked before anything is written: room for every\n"
    "     new file and the journal)\n"
    "  5  a file is in use by another program\n"
    "  6  input/output error\n"
    "  7  not signed by a trusted key\n";

}  // namespace

int main(int argc, char** argv) {
  // Checked on the raw arguments, before the Unicode conversion, so help is shown even when that
  // conversion would fail.
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::vector<std::string> args;  // UTF-8, as the engine's paths (Windows gives UTF-16)
  if (!platform::Utf8Arguments(argc, argv, &args)) {
    std::fputs("z3k-applypatch: the arguments cannot be read as Unicode\n", stderr);
    return static_cast<int>(patch::ApplyResult::kBadArguments);
  }
  // Verify mode needs exactly three arguments after the program name. Any other use of
  // --verify-only falls through to the check below, whose leading-dash test sends it to the usage
  // text.
  if (args.size() == 4 && args[1] == "--verify-only") {
    sign::KeyRing keys;
    std::string error, note;
    // A key list that cannot be loaded stops the run here with the bad-arguments status, before
    // the patch is opened; the note is read but not printed.
    if (!sign::LoadRequiredKeyList(args[2], &keys, &error, &note)) {
      std::fprintf(stderr, "z3k-applypatch: %s\n", error.c_str());
      return static_cast<int>(patch::ApplyResult::kBadArguments);
    }
    std::string detail;
    patch::ApplyResult r = patch::VerifyPatch(args[3], keys, &detail);
    // kApplied doubles as the success result of verification. Success goes to standard output and
    // anything else to standard error.
    if (r == patch::ApplyResult::kApplied)
      std::printf("%s: signed by a listed key, intact\n", args[3].c_str());
    else
      std::fprintf(stderr, "z3k-applypatch: %s: %s%s%s\n", args[3].c_str(), patch::ResultName(r),
                   detail.empty() ? "" : ": ", detail.c_str());
    return static_cast<int>(r);
  }
  // Rejects any first argument that starts with a dash, so a misspelt option is never opened as a
  // patch file.
  if (args.size() != 3 || args[1][0] == '-') {
    std::fputs(kHelp, stderr);
    return static_cast<int>(patch::ApplyResult::kBadArguments);
  }
  std::string detail;
  patch::ApplyResult r = patch::ApplyPatch(args[1], args[2], &detail);
  // A successful apply prints nothing; exit status 0 is its only report.
  if (r != patch::ApplyResult::kApplied)
    std::fprintf(stderr, "z3k-applypatch: %s: %s%s%s\n", args[1].c_str(), patch::ResultName(r),
                 detail.empty() ? "" : ": ", detail.c_str());
  return static_cast<int>(r);
}
