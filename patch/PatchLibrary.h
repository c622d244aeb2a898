// The call of the patch library (PATCHW32.dll) without the Windows parts:
// reads the command-line text and applies the patch to the current folder.
//
// The command line is the patch file name followed by " -u" ("update": apply
// the patch to the installation in the current folder, the only mode). The
// file name is the text before the last " -u", blanks around it dropped; it
// may contain blanks, and may be put between double quotes. The second
// argument is reserved and must be null; the third holds flags, and 1 (apply)
// is the only value accepted. Results: ApplyResult (Apply.h), 0 when the whole
// patch is in place.
#pragma once
#include <string>

#include "patch/Apply.h"

namespace patch {

constexpr size_t kMaxCommandLine = 4096;

// The command line that asks the library to apply the patch fileName: the
// name followed by " -u". Its reader is ParseCommandLine.
inline std::string MakeCommandLine(const std::string& fileName) { return fileName + " -u"; }

// The file name in a command line, or false when the text is not one.
bool ParseCommandLine(const char* commandLine, std::string* fileName);

// Never throws.
ApplyResult ApplyCommandLine(const char* commandLine, const void* reserved, int flags,
                             const std::string& dir = ".");

}  // namespace patch
