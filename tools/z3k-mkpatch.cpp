// z3k-mkpatch [--sign SECRET_FILE] [-j N] [--memory MIB] OLD_DIR NEW_DIR
// OUT_FILE: builds one patch file that turns the installation in OLD_DIR into
// the one in NEW_DIR.
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "patch/Maker.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace {

// Reads the options, then builds the patch with patch::MakePatch into OUT_FILE.z3kmk. That file is
// renamed over OUT_FILE only when the patch changes something, so a failed or empty build leaves
// any existing OUT_FILE as it was. A secret key is loaded before building, so a bad key file stops
// the run early. After the build it lists a sample of the names the maker left out, then reports
// either the error or the sizes from the MakeReport. Exceptions from the maker become exit status
// 2.
const char kHelp[] =
    "usage: z3k-mkpatch [--sign SECRET_FILE] [-j N] [--memory MIB] OLD_DIR NEW_DIR OUT_FILE\n"
    "\n"
    "Builds one patch file that turns the installation in OLD_DIR into the one\n"
    "in NEW_DIR: changed files as deltas against their old version (or an old\n"
    "file of the same name but for digits), added files, removed files, and\n"
    "folders. Swap the two folders to build the roll-back patch (for example\n"
    "59to58.rtp). Symbolic links and other special files are left out and named.\n"
    "The client applies the file through PATCHW32.dll; z3k-applypatch applies\n"
    "it here, to check it before it is published.\n"
    "\n"
    "--sign SECRET_FILE adds a signature block by that key (a secret key file\n"
    "of z3k-keygen, or an unencrypted one of minisign -G -W): installations\n"
    "whose PatchKeys.Txt lists the key accept the patch. Without it the patch\n"
    "is unsigned, which only installations without a PatchKeys.Txt accept.\n"
    "\n"
    "-j N uses N threads to hash and match files (default: one per core); the\n"
    "patch is the same byte for byte whatever N. --memory MIB is what the tool\n"
    "plans to use at most, in MiB (default 896, at least 192): old files whose\n"
    "suffix array fits in it are matched whole (the smallest patches), larger\n"
    "ones (files of any size) through an index of the whole old file and\n"
    "segments of the new one; the limit also sets those segments, so the patch\n"
    "depends on it. Executables (Windows programs and libraries, x86 ELF files)\n"
    "are also tried with their call and jump targets made absolute, kept where\n"
    "that makes the patch smaller.\n"
    "Two folders that hold the same files (or one folder given twice) are\n"
    "refused: the patch would change nothing.\n"
    "\n"
    "Exit status: 0 when the patch was written, 1 on a wrong call, 2 on failure.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::vector<std::string> args;  // UTF-8, as the engine's paths (Windows gives UTF-16)
  if (!platform::Utf8Arguments(argc, argv, &args)) {
    std::fputs("z3k-mkpatch: the arguments cannot be read as Unicode\n", stderr);
    return 1;
  }
  sign::SecretKey key;
  patch::MakeOptions options;
  std::string keyFile;
  size_t at = 1;
  // Options come as name and value pairs before the folders. The loop stops at the first argument
  // that is not a dash followed by something, so a lone "-" counts as a folder.
  while (at < args.size() && args[at].size() > 1 && args[at][0] == '-') {
    const std::string opt = args[at];
    // When an option is the last argument it has no value, so the loop ends and the option stays
    // among the positional arguments for the count check to judge.
    if (at + 1 >= args.size()) break;
    const std::string value = args[at + 1];
    char* end = nullptr;
    // The value is parsed as a number for every option, --sign included; only -j and --memory use
    // the result. number is true only when strtoull consumed the whole non-empty text and the text
    // does not start with '-', which strtoull would otherwise accept by negating the value.
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    const bool number = !value.empty() && *end == '\0' && value[0] != '-';
    if (opt == "--sign") {
      keyFile = value;
    } else if (opt == "-j" && number && n >= 1 && n <= 256) {
      options.threads = static_cast<unsigned>(n);
    } else if (opt == "--memory" && number && n >= 1 && n <= (1ull << 30)) {
      options.memory = static_cast<uint64_t>(n) << 20;
    } else {
      std::fprintf(stderr, "z3k-mkpatch: bad option %s %s\n\n", opt.c_str(), value.c_str());
      std::fputs(kHelp, stderr);
      return 1;
    }
    at += 2;
  }
  // Drops the parsed option pairs, so args[1], args[2] and args[3] are OLD_DIR, NEW_DIR and
  // OUT_FILE whatever options came before them.
  args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(at));
  // An empty --sign value counts as no signing.
  const bool signing = !keyFile.empty();
  if (args.size() != 4u) {
    std::fputs(kHelp, stderr);
    return 1;
  }
  // The key is read before any hashing or matching, so a missing or unreadable key file fails at
  // once with exit 2.
  if (signing) {
    std::string error;
    if (!sign::ReadSecretKeyFile(keyFile, &key, &error)) {
      std::fprintf(stderr, "z3k-mkpatch: %s\n", error.c_str());
      return 2;
    }
  }
  try {
    // Made beside the target first: an empty patch replaces nothing there.
    patch::MakeReport r;
    const std::string made = args[3] + ".z3kmk";
    std::string err = patch::MakePatch(args[1], args[2], made, &r, signing ? &key : nullptr, options);
    // Zero entries means the two trees matched. The made file is deleted, and OUT_FILE is neither
    // created nor replaced.
    if (err.empty() && r.entries == 0) {
      platform::RemoveFile(made);
      std::fprintf(stderr,
                   "z3k-mkpatch: %s and %s hold the same files (the same folder given twice?): the patch would "
                   "change nothing; %s not written\n",
                   args[1].c_str(), args[2].c_str(), args[3].c_str());
      return 2;
    }
    // The rename is what puts the patch in place. If it fails, the made file is removed and the
    // failure joins the error path below, after the left-out names have been shown.
    if (err.empty() && platform::Rename(made, args[3]) != platform::FsError::kOk) {
      platform::RemoveFile(made);
      err = "cannot write " + args[3];
    }
    if (!r.skipped.empty()) {
      // The first few names, and how many in all.
      size_t count = 0, shown = 0, pos = 0;
      std::string first;
      // r.skipped holds names that each end in a line feed. Each line is counted, and the first
      // five keep their line feed for printing: for "a\nb\n", count is 2 and first is "  a\n
      // b\n". Text after the last line feed is not counted.
      for (size_t e; (e = r.skipped.find('\n', pos)) != std::string::npos; pos = e + 1, ++count)
        if (shown < 5) first += "  " + r.skipped.substr(pos, e - pos + 1), ++shown;
      std::fprintf(stderr, "z3k-mkpatch: %zu names left out (not a file or folder), such as:\n%s", count,
                   first.c_str());
    }
    if (!err.empty()) {
      std::fprintf(stderr, "z3k-mkpatch: %s\n", err.c_str());
      return 2;
    }
    // The three stored and decoded pairs are the control, diff and extra streams, in the order the
    // format string labels them.
    std::printf("%s: %u entries, %u deltas (%u with the x86 transform, %u large), %llu new bytes -> %llu patch "
                "bytes (control %llu/%llu, diff %llu/%llu, extra %llu/%llu)\n",
                args[3].c_str(), r.entries, r.deltas, r.transformed, r.large,
                static_cast<unsigned long long>(r.newBytes),
                static_cast<unsigned long long>(r.patchBytes),
                static_cast<unsigned long long>(r.stored[0]), static_cast<unsigned long long>(r.decoded[0]),
                static_cast<unsigned long long>(r.stored[1]), static_cast<unsigned long long>(r.decoded[1]),
                static_cast<unsigned long long>(r.stored[2]), static_cast<unsigned long long>(r.decoded[2]));
    if (signing) std::printf("%s: signed by key %s\n", args[3].c_str(), sign::KeyIdText(key.Id()).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "z3k-mkpatch: %s\n", e.what());
    return 2;
  }
}
