// The download of one patch file over an open link: waits for the server's
// ready byte, reads the reply to the driver's version request, stores the
// offered file (continuing a partial one) and hands the outcome to the
// driver through the run's shared flags (state/RunState.h) and, for a
// refusal, the servers it names (state/DownloadServerQueue.h).
//
// Portable: the link, the installation directory and the dialog are reached
// through DownloadIo, which the Windows client implements with PatchLink,
// the Win32 file calls and the download dialog, and the tests with fakes.
//
// Thread-safety: RunDownload runs on the download thread; it touches the
// shared flags only through their atomics and the queue only inside
// DownloadServerLock. One run at a time (DownloadRunning guards it).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

class DownloadIo {
 public:
  virtual ~DownloadIo() = default;

  // One read of at most capacity bytes: the count read (> 0), 0 when nothing
  // was available, or < 0 when the link failed (closed or broken).
  virtual int Receive(uint8_t* buffer, int capacity) = 0;
  // Sends length bytes; length 0 sends nothing and only paces the loop.
  virtual void Send(const uint8_t* data, int length) = 0;

  // Free bytes of the installation directory's volume; false when unknown.
  virtual bool FreeDiskBytes(uint64_t* bytes) = 0;
  // Deletes a file of the installation directory; failures are ignored.
  virtual void RemoveFile(const std::string& name) = 0;
  // Opens a file of the installation directory for appending in binary
  // mode and reports its size; null when it cannot be opened.
  virtual std::FILE* OpenForAppend(const std::string& name, uint64_t* size) = 0;

  // Repaints the open dialog at once (it closes itself once PhaseDone is set).
  virtual void Repaint() = 0;
  // Shows message `number` of the message table as the dialog's status line.
  virtual void ShowStatusMessage(int number) = 0;
};

enum class DownloadOutcome {
  kAlreadyRunning,  // another download was in its loop: nothing done
  kEnded,           // the file is complete, or the server refused
  kLinkFailed,      // the link closed or broke (the partial file stays)
  kProtocolError,   // the server broke the protocol or offered a hostile name; nothing written for it
  kFileError,       // the patch file could not be opened, written or closed
};

const char* Describe(DownloadOutcome outcome);


// The download of one patch step, from the ready byte to the complete file
// or a refusal. REQUIRES: the driver has set ReceiveState to AwaitingHeader
// and cleared FileComplete, ServerReady and ServerRefused.
DownloadOutcome RunDownload(DownloadIo& io);
