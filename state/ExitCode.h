// How a patch run ends: the process exit codes that the patcher's caller (a
// player's shortcut or a launcher) reads. The one table of them; every exit
// of the program goes through EndRun.
#pragma once

enum class ExitCode : int {
  // Nothing was done: another patcher or the game runs, "Security.Chk" is
  // missing, or the player closed an owner window.
  kNotRun = 0,
  // The run's normal end (patched, or nothing to patch); also the window
  // framework giving up when it cannot register a window class.
  kNormalEnd = 1,
  kUpToDate = 232,
  // No download server could be used, or the link to one failed.
  kNoDownloadServer = 233,
  // The player cancelled or postponed; also a roll-back patch that failed,
  // and an unreachable patch server when "Zelmar's Word" is set.
  kCancelled = 234,
  // An executable patch was started: the run is handed over to it.
  kHandedOver = kCancelled,
  kPatchSystemError = 240,
};

// Ends the process with code; the exit handlers run (the settings key and
// the link are closed). Any thread.
[[noreturn]] void EndRun(ExitCode code);
