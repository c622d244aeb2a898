/*
 * Tests the command-line token rules and the outcome decision as tables of cases, reporting each
 * failing case by its input.
 */
#include "driver/Dispatch.h"

#include <gtest/gtest.h>

#include <string>

TEST(CommandLine, TokenSuppressesTheDialogOnlyWhenExact) {
  struct Case {
    const char* full;
    bool suppresses;
  };
  // The token must be the whole argument text: case, trailing blanks and quotes all count, while
  // blanks or tabs before it are skipped.
  const Case cases[] = {
      {"Z3KPatch.exe Vediv Orir", true},
      {"\"C:\\Game Dir\\Z3K Patch.exe\" Vediv Orir", true},
      {"\"C:\\Game Dir\\Z3K Patch.exe\"    Vediv Orir", true},  // blanks before it
      {"Z3KPatch.exe \t Vediv Orir", true},
      {"Z3KPatch.exe vediv orir", false},                       // case matters
      {"Z3KPatch.exe Vediv Orir ", false},                      // trailing blank kept
      {"Z3KPatch.exe Vediv Orir extra", false},
      {"Z3KPatch.exe \"Vediv Orir\"", false},                   // quotes are part of the text
      {"Z3KPatch.exe", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsDialogSuppressingToken(CommandLineArguments(c.full)), c.suppresses) << c.full;
}

TEST(CommandLine, ArgumentsFollowTheProgramName) {
  EXPECT_EQ(std::string(CommandLineArguments("\"a b.exe\"  x  y ")), "x  y ");
  EXPECT_EQ(std::string(CommandLineArguments("prog")), "");
  // An unterminated quoted name consumes the whole line, which leaves no arguments.
  EXPECT_EQ(std::string(CommandLineArguments("\"unterminated")), "");
  EXPECT_EQ(std::string(CommandLineArguments(nullptr)), "");
}

TEST(Dispatch, DecidesFromVersionsAndAttempts) {
  struct Case {
    uint32_t local, server;
    uint8_t attempts;
    RunOutcome expected;
  };
  // The attempt count splits the rows: 14 still allows roll-back, 15 makes a lower version count
  // as up to date, and 16 is unreachable whatever the versions.
  const Case cases[] = {
      {kNoVersion, 59, 1, RunOutcome::kNormalEnd},
      {kNoVersion, 0, 16, RunOutcome::kNormalEnd},       // unreadable version wins over exhaustion
      {57, 57, 1, RunOutcome::kUpToDate},
      {57, 59, 1, RunOutcome::kDownloadAndApply},
      {57, 59, 15, RunOutcome::kDownloadAndApply},
      {59, 57, 14, RunOutcome::kRollBack},
      {59, 57, 15, RunOutcome::kUpToDate},               // lower version answered at attempt 15
      {59, 57, 16, RunOutcome::kUnreachable},
      {57, 59, 16, RunOutcome::kUnreachable},            // reply read in the exhausting pass
      {57, 0, 16, RunOutcome::kUnreachable},             // no reply at all
      {0x80000000u, 0x7FFFFFFFu, 3, RunOutcome::kRollBack},  // compared unsigned
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decide(c.local, c.server, c.attempts), c.expected)
        << c.local << " vs " << c.server << " attempts " << int(c.attempts);
}
