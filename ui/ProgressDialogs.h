// The progress dialogs: search-progress (template 123) and patching-progress
// (template 124) each run on a thread of their own through the dialog
// framework; the download dialog (template 108) runs modally on the main
// thread while the download thread works. The patching dialog shows the step
// it applies ("57 -> 58") over a marquee bar; the download dialog a bar and
// the percentage, speed and time left.
//
// Thread-safety: Start/End are called from the main thread; the dialogs'
// Cancel buttons end the process with exit code 234 from their own threads.
#pragma once
#include <cstdint>

void StartSearchProgress();
void EndSearchProgress();

// Shows the patching dialog for the patch from fromVersion to toVersion.
void StartPatchingProgress(uint32_t fromVersion, uint32_t toVersion);
void EndPatchingProgress();

// Returns when the download thread has set PhaseDone and the dialog has
// seen it at a repaint; "Postpone patch" ends the process with 234.
void RunDownloadDialog();
