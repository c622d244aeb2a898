// One z3k-downloadd connection from its accept to its close, without the
// socket: the bytes the client sent and the time (ms) go in; the messages to
// send, the file range to send next, when to half-close and, at the end,
// how the connection ended come out. The event loop (DownloadServer.cpp)
// does the socket and file I/O around it; tests drive it directly.
//
// The conversation (download/DownloadProtocol.h): the ready byte at once;
// the version request, answered with the reply header or a refusal (reason
// 1: no patch for that version, or its file changed in place since the
// manifest was loaded; 3: the version is at or beyond our newest); the
// resume offset; the file from it. A resume offset beyond the file's end
// closes the connection. A half-close by the client after its resume offset
// ends only its side: the file still goes out. After the last file byte the
// server half-closes and waits for the client to close. Bytes beyond the
// protocol are tolerated up to kMaxUnexpectedBytes. Deadlines: SlotPolicy.h.
//
// A connection keeps the release file it started with, whatever a reload
// does, and the file's identity at the version request: the loop sends only
// bytes read from that unchanged file (ReleaseFile::ReadUnchanged).
//
// Not thread-safe: the event loop owns every connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/DownloadProtocol.h"
#include "server/common/LogLine.h"
#include "server/downloadd/ReleaseIndex.h"
#include "server/downloadd/SlotPolicy.h"

// The server's counters: the connections count their own part, the loop
// the rest (accepts, "server full", reloads).
struct ServerStats {
  uint64_t accepted = 0;
  uint64_t refusedFull = 0;
  uint64_t refusedAddressFull = 0;  // "server full" for the client's address
  uint64_t refusedNoPatch = 0;
  uint64_t refusedNotUpToDate = 0;
  uint64_t refusedChanged = 0;      // reason 1 because the file changed in place (also in refusedNoPatch)
  uint64_t closedChanged = 0;       // closed because the file changed in place while being sent
  uint64_t completed = 0;
  uint64_t timedOut = 0;            // every deadline of SlotPolicy.h, of which:
  uint64_t requestTimeouts = 0;     //   no resume offset in time
  uint64_t idleTimeouts = 0;        //   no file byte delivered in time
  uint64_t tooSlow = 0;             //   below the minimum rate
  uint64_t resumes = 0;             // downloads asked from an offset above 0
  uint64_t bytesSent = 0;
  uint64_t reloads = 0;
  uint64_t failedReloads = 0;
};

// How a connection ended, for its log line; kOpen while it goes on.
enum class Outcome {
  kOpen,
  kComplete,
  kRefused,          // a refusal was sent (the reason is the connection's)
  kClientClosed,     // before the end
  kOffsetBeyondEnd,
  kReset,
  kSendError,
  kReceiveError,
  kUnexpectedBytes,  // more than the protocol has room for
  kFileChanged,      // changed in place while being sent
  kFileShort,
  kFileReadError,
  kRequestTimeout,
  kIdleTimeout,
  kTooSlow,
  kServerStopping,
  kDrainTimeout,
};

// "complete", "client_closed", ...: the reason= of the log line.
const char* OutcomeName(Outcome outcome);

// Client bytes after the resume offset that a connection tolerates.
constexpr uint64_t kMaxUnexpectedBytes = 4096;

// What the connections of one server share. The server owns it; it
// outlives every connection.
struct ConnectionContext {
  const ReleaseIndex* index = nullptr;               // the release served now
  std::vector<download::RefusalEntry> otherServers;  // named in every refusal
  ServerStats* stats = nullptr;
  LogSink* log = nullptr;  // errors about release files
};

class DownloadConnection {
 public:
  // Accepted at now: the ready byte is the first message.
  DownloadConnection(ConnectionContext* context, uint32_t now);

  // False once the client has half-closed after its resume offset: there
  // is nothing more to read (a broken link shows when sending).
  bool Reading() const { return !clientDone_; }
  // Bytes the client sent, split anyhow. kOpen while the connection goes on.
  Outcome Received(const uint8_t* data, size_t length, uint32_t now);
  // The client closed its side of the link.
  Outcome ReceivedEnd();

  // Protocol messages (ready byte, reply header, refusal) not yet sent.
  const char* Messages() const { return out_.data() + outSent_; }
  size_t MessagesLeft() const { return out_.size() - outSent_; }
  // n bytes of Messages() went out; kRefused once a refusal is out whole.
  Outcome MessagesSent(size_t n);

  // True while file bytes are due: the messages are out and the file is
  // not. They come from File() as it was (FileState()), from Offset() on,
  // FileLeft() of them.
  bool SendingFile() const { return MessagesLeft() == 0 && phase_ == Phase::kFile && offset_ < fileSize_; }
  ReleaseFile* File() const { return file_.get(); }
  const FileIdentity& FileState() const { return fileState_; }
  uint64_t Offset() const { return offset_; }
  uint64_t FileLeft() const { return fileSize_ - offset_; }
  // n file bytes went out at now; kComplete when that was the last one and
  // the client has half-closed already.
  Outcome FileSent(size_t n, uint32_t now);
  // The bytes at Offset() could not be read as FileState(): how the
  // connection ends (a change in place is counted, and logged once a file).
  // REQUIRES: result is not ReleaseFile::Read::kOk.
  Outcome FileUnreadable(ReleaseFile::Read result);
  // True once, right after the last file byte: half-close the socket.
  bool TakeHalfClose();

  // True while something waits to be sent.
  bool Writing() const { return MessagesLeft() > 0 || (phase_ == Phase::kFile && offset_ < fileSize_); }
  // The deadline that has passed at now, as the outcome (counted); kOpen
  // when none has.
  Outcome CheckDeadlines(const SlotLimits& limits, uint32_t now);

  // The "connection" log line of a connection that ended with outcome.
  LogLine EndLine(Outcome outcome, const std::string& client, uint64_t durationUs) const;

 private:
  enum class Phase {
    kVersion,  // waiting for the version request
    kOffset,   // header sent or queued, waiting for the resume offset
    kFile,     // sending the file
    kDone,     // everything sent; waiting for the client to close
  };

  void OnVersion(uint32_t version);
  Outcome OnOffset(uint32_t offset, uint32_t now);
  void Refuse(uint8_t reason);
  void FinishFile();
  void Queue(const std::vector<uint8_t>& message) { out_.append(message.begin(), message.end()); }

  ConnectionContext* context_;
  Phase phase_ = Phase::kVersion;
  SlotClock clock_;
  // A version request or resume offset as it comes in.
  static_assert(download::kVersionRequestSize == download::kResumeOffsetSize, "one buffer for both");
  uint8_t in_[download::kVersionRequestSize] = {};
  size_t inLength_ = 0;
  std::string out_;     // messages, of which outSent_ bytes are sent
  size_t outSent_ = 0;
  bool closeWhenSent_ = false;  // a refusal: the connection ends once it is out
  bool clientDone_ = false;     // the client half-closed after its resume offset
  bool halfClose_ = false;      // the file is out: the loop half-closes the socket
  uint64_t unexpected_ = 0;
  std::shared_ptr<ReleaseFile> file_;  // kept until the end, whatever the release directory does
  FileIdentity fileState_;             // the file as it was when the connection took it
  uint64_t fileSize_ = 0;
  uint64_t offset_ = 0;
  uint64_t startOffset_ = 0;
  bool asked_ = false;  // the version request came
  uint32_t version_ = 0;
  uint32_t offered_ = 0;
  std::string fileName_;
  uint8_t refusal_ = 0;          // the reason of a refusal sent
  bool refusedChanged_ = false;  // ... because the file changed in place
};
