#include "download/DownloadLoop.h"

#include <memory>
#include <string>
#include <vector>

#include "download/DownloadProtocol.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"
#include "ui/MessageNumbers.h"

namespace {

using namespace download;

// A refusal names servers for the queue; only hosts that the link's host
// field can hold whole are worth a connection attempt.
bool IsUsableHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  for (char c : host)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

class Session {
 public:
  explicit Session(DownloadIo& io) : io_(io) {}
  ~Session() {
    if (file_ != nullptr) std::fclose(file_);
  }
  DownloadOutcome Run();

 private:
  enum class Step { kContinue, kFileDone, kRefused, kFailed };

  Step OnReplyBytes(const uint8_t* data, int n);
  Step OnHeader(const ReplyHeader& header);
  Step OnRefusal(const Refusal& refusal);
  Step OnFileData(const uint8_t* data, int n);
  Step OpenPatchFile(const std::string& name, uint64_t* size);
  Step Fail(DownloadOutcome outcome, const char* why) {
    failure_ = outcome;
    platform::TraceF("Download stopped: %s\r\n", why);
    return Step::kFailed;
  }

  DownloadIo& io_;
  std::FILE* file_ = nullptr;
  bool readySeen_ = false;
  std::vector<uint8_t> reply_;   // bytes of a reply not yet complete
  bool serverRefused_ = false;   // reason 1 or 2: the driver may switch servers
  DownloadOutcome failure_ = DownloadOutcome::kEnded;
};

DownloadOutcome Session::Run() {
  platform::Trace("Init Func\r\n");
  if (HandOver.DownloadRunning.exchange(1) != 0) return DownloadOutcome::kAlreadyRunning;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadSize]);

  Step step = Step::kContinue;
  while (step == Step::kContinue && HandOver.PhaseDone.load() == 0) {
    platform::SleepMs(0);
    if (HandOver.ReceiveState.load() == ReceivingFile &&
        HandOver.ReceivedBytes.load() == HandOver.ExpectedSize.load()) {
      step = Step::kFileDone;  // complete on disk already when the offset was sent
      break;
    }
    const int n = io_.Receive(buffer.get(), static_cast<int>(kReadSize));
    if (n < 0) {
      step = Fail(DownloadOutcome::kLinkFailed, "the link failed");
      break;
    }
    if (n == 0) continue;  // would block: only on a non-blocking link
    platform::Trace("Receive something!");
    if (HandOver.ReceiveState.load() == ReceivingFile)
      step = OnFileData(buffer.get(), n);
    else
      step = OnReplyBytes(buffer.get(), n);
  }

  if (step == Step::kFileDone) {
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) step = Fail(DownloadOutcome::kFileError, "the patch file could not be closed");
  }
  if (step == Step::kFailed) {
    HandOver.DownloadRunning = 0;
    return failure_;
  }
  if (step == Step::kFileDone) {
    platform::SleepMs(100);
    HandOver.FileComplete = 1;  // before PhaseDone: whoever sees PhaseDone must see the file complete
  }
  // The loop is left before the driver hears of it, so that a thread it
  // starts next is not turned away as a second one.
  HandOver.DownloadRunning = 0;
  if (step == Step::kFileDone || step == Step::kRefused) {
    HandOver.PhaseDone = 1;
    if (serverRefused_) {
      // The driver acts on ServerReady: PhaseDone (which it resets for its
      // switch) and the queued entries are in place before it.
      HandOver.ServerRefused = 1;
      HandOver.ServerReady = 1;
    }
    // The download dialog closes at the repaint that sees PhaseDone, also
    // after a refusal.
    LastTick = platform::NowMs();
    io_.Repaint();
  }
  return DownloadOutcome::kEnded;
}

Session::Step Session::OnReplyBytes(const uint8_t* data, int n) {
  // A single byte before anything else is the ready byte; later single
  // bytes belong to the reply being read.
  if (!readySeen_ && reply_.empty() && n == 1) {
    readySeen_ = true;
    HandOver.ServerReady = 1;
    return Step::kContinue;
  }
  readySeen_ = true;
  reply_.insert(reply_.end(), data, data + n);
  const ParsedReply reply = ParseReply(reply_.data(), reply_.size());
  switch (reply.kind) {
    case ReplyKind::kIncomplete:
      return Step::kContinue;
    case ReplyKind::kMalformed:
      return Fail(DownloadOutcome::kProtocolError, "malformed reply");
    case ReplyKind::kHeader:
      // The server sends nothing more before it has the resume offset.
      if (reply.size != reply_.size()) return Fail(DownloadOutcome::kProtocolError, "bytes after the reply header");
      reply_.clear();
      return OnHeader(reply.header);
    case ReplyKind::kRefusal:
      if (reply.size != reply_.size()) platform::Trace("Bytes after the refusal ignored\r\n");
      reply_.clear();
      return OnRefusal(reply.refusal);
  }
  return Fail(DownloadOutcome::kProtocolError, "unknown reply");
}

Session::Step Session::OnHeader(const ReplyHeader& header) {
  const FileNameProblem problem = CheckFileName(header.fileName);
  if (problem != FileNameProblem::kNone) return Fail(DownloadOutcome::kProtocolError, Describe(problem));

  CurrentVersion = header.version;
  HandOver.OfferedVersion = header.version;
  platform::Trace("Woohoo on Update\r\n");
  HandOver.ExpectedSize = header.fileSize;

  uint64_t freeBytes = 0;
  const uint64_t needed = static_cast<uint64_t>(header.fileSize) * 150 / 100;
  if (!io_.FreeDiskBytes(&freeBytes)) {
    platform::Trace("Free disk space unknown\r\n");
  } else if (freeBytes < needed) {
    // No file, no offset: the step waits until the player ends it.
    io_.ShowStatusMessage(kDiskSpaceMessage);
    return Step::kContinue;
  }

  SetPatchFileName(header.fileName.data(), header.fileName.size());
  platform::Trace(("TTTTTTT: " + header.fileName + "\r\n").c_str());
  const bool versionOnly = IsVersionOnlyName(header.fileName);
  if (versionOnly) {
    io_.RemoveFile(header.fileName);
    platform::SleepMs(100);
  }
  uint64_t size = 0;
  const Step opened = OpenPatchFile(header.fileName, &size);
  if (opened != Step::kContinue) return opened;
  if (versionOnly && size != 0) return Fail(DownloadOutcome::kFileError, "the version file could not be replaced");

  HandOver.ReceivedBytes = static_cast<uint32_t>(size);
  HandOver.ReceiveState = ReceivingFile;
  const std::vector<uint8_t> offset = EncodeNumber(static_cast<uint32_t>(size));
  io_.Send(offset.data(), static_cast<int>(offset.size()));
  return Step::kContinue;
}

// Opens the patch file for appending. A file longer than the announced size
// cannot be a part of it: it is deleted and fetched whole.
Session::Step Session::OpenPatchFile(const std::string& name, uint64_t* size) {
  file_ = io_.OpenForAppend(name, size);
  if (file_ == nullptr) return Fail(DownloadOutcome::kFileError, "the patch file could not be opened");
  if (*size <= HandOver.ExpectedSize.load()) return Step::kContinue;
  platform::TraceF("File on disk longer than announced (%llu > %u): fetched again\r\n",
                   static_cast<unsigned long long>(*size), HandOver.ExpectedSize.load());
  std::fclose(file_);
  io_.RemoveFile(name);
  file_ = io_.OpenForAppend(name, size);
  if (file_ == nullptr) return Fail(DownloadOutcome::kFileError, "the patch file could not be reopened");
  if (*size != 0) return Fail(DownloadOutcome::kFileError, "the longer patch file could not be deleted");
  return Step::kContinue;
}

Session::Step Session::OnRefusal(const Refusal& refusal) {
  CurrentVersion = 0;
  HandOver.OfferedVersion = 0;
  platform::Trace("Yeah un Erreuur!\r\n");
  switch (refusal.reason) {
    case kNoValidPatch:
      platform::Trace("No valid patch!\r\n");
      serverRefused_ = true;
      break;
    case kServerFull:
      serverRefused_ = true;
      platform::Trace("Server Full!\r\n");
      break;
    case kServerNotUpToDate:
      platform::Trace("Server is not up to date!\r\n");
      break;
    default:
      break;
  }
  DownloadServerLock hold(DownloadServerQueue);
  for (const RefusalEntry& e : refusal.entries) {
    if (!IsUsableHost(e.host)) {
      platform::Trace("Refusal entry with an unusable host skipped\r\n");
      continue;
    }
    DownloadServerQueue.PushAddress(hold, e);
  }
  return Step::kRefused;
}

Session::Step Session::OnFileData(const uint8_t* data, int n) {
  const uint32_t received = HandOver.ReceivedBytes.load();
  const uint32_t expected = HandOver.ExpectedSize.load();
  if (static_cast<uint32_t>(n) > expected - received)
    return Fail(DownloadOutcome::kProtocolError, "more file bytes than announced");
  if (std::fwrite(data, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n))
    return Fail(DownloadOutcome::kFileError, "the patch file could not be written");
  platform::Trace("Downloading\r\n");
  HandOver.ReceivedBytes = received + static_cast<uint32_t>(n);
  const uint32_t now = platform::NowMs();
  if (now - LastTick.load() > 250) {
    LastTick = now;
    io_.Repaint();
  }
  platform::TraceF("Value %d - %d\r\n", static_cast<int>(HandOver.ReceivedBytes.load()), static_cast<int>(expected));
  const Step step = HandOver.ReceivedBytes.load() == expected ? Step::kFileDone : Step::kContinue;
  io_.Send(nullptr, 0);  // its pause paces the loop: one read per 10 ms at most
  return step;
}

}  // namespace

const char* Describe(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::kAlreadyRunning: return "already running";
    case DownloadOutcome::kEnded: return "ended";
    case DownloadOutcome::kLinkFailed: return "link failed";
    case DownloadOutcome::kProtocolError: return "protocol error";
    case DownloadOutcome::kFileError: return "file error";
  }
  return "unknown";
}

DownloadOutcome RunDownload(DownloadIo& io) {
  Session session(io);
  return session.Run();
}
