/*
 * Gives each ApplyResult the text that ApplyCommandLine traces. A value that no case names falls
 * out of the switch to "?".
 */
#include "patch/Result.h"

namespace patch {

const char* ResultName(ApplyResult r) {
  switch (r) {
    case ApplyResult::kApplied: return "applied";
    case ApplyResult::kBadArguments: return "bad arguments";
    case ApplyResult::kBadPatch: return "unreadable or corrupt patch";
    case ApplyResult::kWrongSource: return "installation not at the patch's old state";
    case ApplyResult::kDiskFull: return "disk full";
    case ApplyResult::kLocked: return "file in use by another program";
    case ApplyResult::kIoError: return "input/output error";
    case ApplyResult::kUntrusted: return "not signed by a trusted key";
  }
  return "?";
}

}  // namespace patch
