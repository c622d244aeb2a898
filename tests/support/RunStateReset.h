// The client's run state as a fresh run has it, for tests that drive the
// download step more than once in one process: every hand-over flag cleared
// (the receive state awaiting a header) and the download-server queue empty.
// Header only.
#pragma once
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"

inline void ResetRunState() {
  HandOver.PhaseDone = 0;
  HandOver.DownloadRunning = 0;
  HandOver.FileComplete = 0;
  HandOver.ServerReady = 0;
  HandOver.ServerRefused = 0;
  HandOver.ReceiveState = AwaitingHeader;
  HandOver.ReceivedBytes = 0;
  HandOver.ExpectedSize = 0;
  HandOver.OfferedVersion = 0;
  DownloadServerLock hold(DownloadServerQueue);
  while (DownloadServerQueue.PopFront(hold) != nullptr) {
  }
}
