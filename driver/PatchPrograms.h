// Starting an executable patch (a downloaded program, or a roll-back program
// found in the installation folder). While the operator's keys are listed in
// "PatchKeys.Txt", only a program whose signature trailer verifies against
// them is started, and the file verified is the file started. Main thread.
#pragma once

enum class ProgramStart {
  kStarted,     // the process was created (the patcher does not wait for it)
  kNotStarted,  // missing, or the process could not be created
  kRefused,     // keys are listed and the program is not signed by one of them
};

ProgramStart StartPatchProgram(const char* fileName);

// Traces once, at start, which releases this installation accepts.
void TraceReleaseTrust();
