/*
 * Parses the command line for the dialog-suppressing token and chooses the run's outcome from the
 * local version, the server's version and the attempt count.
 */
#include "driver/Dispatch.h"

#include <cstring>

const char* CommandLineArguments(const char* p) {
  if (p == nullptr) return "";
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') ++p;
    if (*p == '"') ++p;
  } else {
    while (static_cast<unsigned char>(*p) > ' ') ++p;
  }
  while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') ++p;
  return p;
}

bool IsDialogSuppressingToken(const char* arguments) {
  return arguments != nullptr && std::strcmp(arguments, "Vediv Orir") == 0;
}

RunOutcome Decide(uint32_t localVersion, uint32_t serverVersion, uint8_t attempts) {
  if (localVersion == kNoVersion) return RunOutcome::kNormalEnd;
  // Roll-back needs a reply read before the attempts were used up; after that, exhaustion is
  // tested before any version comparison.
  if (serverVersion < localVersion && attempts < kRequestAttemptLimit) return RunOutcome::kRollBack;
  if (attempts > kRequestAttemptLimit) return RunOutcome::kUnreachable;
  if (serverVersion > localVersion) return RunOutcome::kDownloadAndApply;
  return RunOutcome::kUpToDate;
}
