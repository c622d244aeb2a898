// The download thread of one patch step (Windows client): runs the download
// loop (DownloadLoop.h) on PatchLink, in the installation directory (the
// current directory), painting through ActiveDialogWindow.
//
// Started by the driver with _beginthreadex (no security attributes, default
// stack, null argument, no flags) after it has connected PatchLink, set
// ReceiveState to AwaitingHeader and cleared FileComplete; never waited for.
// The driver acts on ServerReady, ServerRefused, PhaseDone and FileComplete.
// A link failure, a protocol error (a hostile file name included) or a patch
// file that cannot be opened or written shows message 85 and ends the
// process with exit code 233.
#pragma once

// Returns 1 when another download thread was in its loop, 2 otherwise.
unsigned __stdcall DownloadThread(void* ignored);
