// The decisions of a patch run that need no platform: the command-line token
// and the dispatch after the patch-server conversation.
#pragma once
#include <cstdint>

#include "net/VersionMessages.h"

// The text after the program name, as the GUI entry receives it: the name
// (quoted or not) and the blanks and control characters after it skipped,
// trailing blanks kept.
const char* CommandLineArguments(const char* fullCommandLine);

// True when the arguments are exactly the token that suppresses the server
// selection dialog at start.
bool IsDialogSuppressingToken(const char* arguments);

constexpr uint32_t kNoVersion = 0xFFFFFFFFu;

enum class RunOutcome {
  kNormalEnd,         // no readable local version: return 1
  kRollBack,          // server behind: roll-back sequence
  kUnreachable,       // attempts exhausted: message 51, dialog or 234
  kDownloadAndApply,  // server ahead: download steps
  kUpToDate,          // exit 232
};

// localVersion is the settings value "Version" (kNoVersion when unreadable);
// attempts is the conversation's attempt count.
RunOutcome Decide(uint32_t localVersion, uint32_t serverVersion, uint8_t attempts);
