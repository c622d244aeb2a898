/*
 * Runs one connection's side of the download protocol as a state machine fed by the event loop.
 * The constructor queues the ready byte. Received gathers 4-byte words and hands the first to
 * OnVersion and the second to OnOffset. OnVersion queues either the reply header or a refusal
 * (through Refuse). The loop reports what it wrote through MessagesSent and FileSent, which move
 * the connection on to FinishFile or to an outcome. Counters go to the shared ServerStats in the
 * ConnectionContext, and the fields recorded along the way feed EndLine's log line.
 */
#include "server/downloadd/DownloadConnection.h"

#include <algorithm>
#include <cstring>

using namespace download;

namespace {

// Any value will do: the client takes the byte for "ready".
constexpr uint8_t kReadyByteValue = 1;

// The refusal reasons of the download protocol by name.
const char* RefusalName(uint8_t reason) {
  // Any reason without a case here, including one not sent by Refuse, is logged as "other".
  switch (reason) {
    case kNoValidPatch: return "no_valid_patch";
    case kServerFull: return "server_full";
    case kServerNotUpToDate: return "not_up_to_date";
  }
  return "other";
}

}  // namespace

// A value outside the listed enumerators falls through to "unknown".
const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOpen: return "open";
    case Outcome::kComplete: return "complete";
    case Outcome::kRefused: return "refused";
    case Outcome::kClientClosed: return "client_closed";
    case Outcome::kOffsetBeyondEnd: return "offset_beyond_end";
    case Outcome::kReset: return "reset";
    case Outcome::kSendError: return "send_error";
    case Outcome::kReceiveError: return "receive_error";
    case Outcome::kUnexpectedBytes: return "unexpected_bytes";
    case Outcome::kFileChanged: return "file_changed";
    case Outcome::kFileShort: return "file_short";
    case Outcome::kFileReadError: return "file_read_error";
    case Outcome::kRequestTimeout: return "request_timeout";
    case Outcome::kIdleTimeout: return "idle_timeout";
    case Outcome::kTooSlow: return "too_slow";
    case Outcome::kServerStopping: return "server_stopping";
    case Outcome::kDrainTimeout: return "drain_timeout";
  }
  return "unknown";
}

DownloadConnection::DownloadConnection(ConnectionContext* context, uint32_t now) : context_(context) {
  clock_.Accepted(now);
  // The ready byte is the whole queue at first, so MessagesLeft() is 1 until the loop reports it
  // sent.
  out_.assign(1, static_cast<char>(kReadyByteValue));
}

Outcome DownloadConnection::Received(const uint8_t* data, size_t length, uint32_t now) {
  while (length > 0) {
    // In kFile and kDone bytes are only counted, never parsed. The 4096th extra byte still gives
    // kOpen; the 4097th gives kUnexpectedBytes. Bytes left over in the same read as the offset are
    // counted here on the next pass.
    if (phase_ != Phase::kVersion && phase_ != Phase::kOffset) {
      unexpected_ += length;
      return unexpected_ > kMaxUnexpectedBytes ? Outcome::kUnexpectedBytes : Outcome::kOpen;
    }
    // Request bytes are no progress: the request timeout runs regardless.
    const size_t take = std::min(length, sizeof in_ - inLength_);
    // take is capped by the room left in in_. With 1 byte held and 8 arriving, 3 complete the
    // first word and 5 are left for the loop's next pass.
    memcpy(in_ + inLength_, data, take);
    inLength_ += take;
    data += take;
    length -= take;
    // A partial word waits in in_ for the next call.
    if (inLength_ < sizeof in_) break;
    // Reset before dispatch so the next word starts at in_[0].
    inLength_ = 0;
    if (phase_ == Phase::kVersion) {
      // OnVersion may refuse and move to kDone, so any further bytes of this read are then counted
      // as unexpected.
      OnVersion(GetU32(in_));
    } else {
      const Outcome outcome = OnOffset(GetU32(in_), now);
      // On an early end such as kOffsetBeyondEnd, the rest of this read is dropped.
      if (outcome != Outcome::kOpen) return outcome;
    }
  }
  return Outcome::kOpen;
}

Outcome DownloadConnection::ReceivedEnd() {
  // Refuse also sets kDone, so a client close after a refusal reports kComplete here.
  switch (phase_) {
    case Phase::kFile:
      // The client has said all it has to say; the file still goes out.
      clientDone_ = true;
      return Outcome::kOpen;
    case Phase::kDone:
      return Outcome::kComplete;
    default:
      return Outcome::kClientClosed;
  }
}

void DownloadConnection::OnVersion(uint32_t version) {
  // Recorded before the lookup so a refused request still shows its version in EndLine.
  version_ = version;
  asked_ = true;
  const ReleaseIndex& index = *context_->index;
  const ReleaseStep* step = nullptr;
  // step is set only on kPatch; the two refusal branches return without touching it.
  switch (index.Find(version, &step)) {
    case release::Answer::kNoPatch:
      Refuse(kNoValidPatch);
      return;
    case release::Answer::kNotUpToDate:
      Refuse(kServerNotUpToDate);
      return;
    case release::Answer::kPatch:
      break;
  }
  // The file loaded with the manifest, if it still is what was loaded: a
  // change in place would give old bytes to some and new to others, and
  // join them for a client that resumes.
  FileIdentity now;
  const bool readable = step->data->Current(&now);
  if (!readable || !now.SameContent(step->data->Loaded())) {
    // FirstChangeReport keeps the error to one log line per file; without a log sink it is only
    // counted.
    if (step->data->FirstChangeReport() && context_->log != nullptr)
      context_->log->Write(LogLine("error").Text(
          "message", index.Dir() + "/" + step->file + " " +
                         (readable ? "changed in place: " + now.ChangeSince(step->data->Loaded())
                                   : std::string("cannot be read")) +
                         " since the manifest was loaded; not served (publish it under a new name)"));
    // Refuse below also counts refusedNoPatch, so a changed file appears in both counters.
    ++context_->stats->refusedChanged;
    refusedChanged_ = true;
    Refuse(kNoValidPatch);
    return;
  }
  // The shared_ptr holds the file across a reload; fileState_ is the identity ReadUnchanged later
  // compares against.
  file_ = step->data;
  fileState_ = now;
  fileSize_ = now.size;
  offered_ = step->to;
  fileName_ = step->file;
  Queue(EncodeReplyHeader(ReplyHeader{step->to, static_cast<uint32_t>(fileSize_), step->file}));
  phase_ = Phase::kOffset;
}

Outcome DownloadConnection::OnOffset(uint32_t offset, uint32_t now) {
  // Not a part of this file: the client must not append anything to it.
  if (offset > fileSize_) return Outcome::kOffsetBeyondEnd;
  // startOffset_ lets EndLine count only the bytes sent on this connection.
  offset_ = startOffset_ = offset;
  if (offset > 0) ++context_->stats->resumes;
  phase_ = Phase::kFile;
  // Ends the request deadline; from here the clock measures file progress.
  clock_.RequestDone(now);
  // Nothing is left to send, so the connection finishes at once and asks for the half-close.
  if (offset_ == fileSize_) FinishFile();
  return Outcome::kOpen;
}

void DownloadConnection::Refuse(uint8_t reason) {
  Queue(EncodeRefusal(Refusal{reason, context_->otherServers}));
  phase_ = Phase::kDone;
  // MessagesSent turns this into kRefused once the refusal is fully out.
  closeWhenSent_ = true;
  refusal_ = reason;
  if (reason == kServerNotUpToDate)
    ++context_->stats->refusedNotUpToDate;
  else
    ++context_->stats->refusedNoPatch;
}

void DownloadConnection::FinishFile() {
  // Drops this connection's hold on the release file as soon as the last byte is out.
  file_.reset();
  clock_.FileDone();
  phase_ = Phase::kDone;
  ++context_->stats->completed;
  // The client keeps the link open until its next step; we stop sending.
  halfClose_ = true;
}

Outcome DownloadConnection::MessagesSent(size_t n) {
  // n is clamped to MessagesLeft(), so outSent_ never passes out_.size().
  outSent_ += std::min(n, MessagesLeft());
  if (MessagesLeft() > 0) return Outcome::kOpen;
  // Swapping with an empty string frees the buffer; outSent_ is reset so Messages() starts at the
  // new front.
  std::string().swap(out_);
  outSent_ = 0;
  return closeWhenSent_ ? Outcome::kRefused : Outcome::kOpen;
}

Outcome DownloadConnection::FileSent(size_t n, uint32_t now) {
  // Clamped to what is left: a 3000-byte file at offset 2500 with n = 1000 counts 500.
  const uint64_t sent = std::min<uint64_t>(n, FileLeft());
  offset_ += sent;
  context_->stats->bytesSent += sent;
  clock_.Delivered(sent, now);
  if (offset_ < fileSize_) return Outcome::kOpen;
  FinishFile();
  // Without the client's half-close this stays kOpen, and ReceivedEnd in kDone later returns
  // kComplete.
  return clientDone_ ? Outcome::kComplete : Outcome::kOpen;
}

Outcome DownloadConnection::FileUnreadable(ReleaseFile::Read result) {
  switch (result) {
    case ReleaseFile::Read::kOk:
      return Outcome::kOpen;
    case ReleaseFile::Read::kChanged:
      ++context_->stats->closedChanged;
      // file_ is still set here because only an unfinished send can fail to read.
      if (file_->FirstChangeReport() && context_->log != nullptr)
        context_->log->Write(LogLine("error").Text(
            "message", context_->index->Dir() + "/" + fileName_ +
                           " changed in place while being sent; connections taking it are closed before any "
                           "changed byte (publish it under a new name)"));
      return Outcome::kFileChanged;
    case ReleaseFile::Read::kShort:
      return Outcome::kFileShort;
    case ReleaseFile::Read::kError:
      break;
  }
  return Outcome::kFileReadError;
}

bool DownloadConnection::TakeHalfClose() {
  const bool due = halfClose_;
  halfClose_ = false;
  return due;
}

Outcome DownloadConnection::CheckDeadlines(const SlotLimits& limits, uint32_t now) {
  // Only one expiry is reported per check.
  const Expiry expiry = clock_.Check(limits, now);
  if (expiry == Expiry::kNone) return Outcome::kOpen;
  ServerStats& stats = *context_->stats;
  // timedOut counts every expiry; exactly one of the three specific counters below is raised with
  // it.
  ++stats.timedOut;
  switch (expiry) {
    case Expiry::kRequestDeadline:
      ++stats.requestTimeouts;
      return Outcome::kRequestTimeout;
    case Expiry::kIdle:
      ++stats.idleTimeouts;
      return Outcome::kIdleTimeout;
    // Every expiry other than the request deadline and idle is counted and reported as too slow.
    default:
      ++stats.tooSlow;
      return Outcome::kTooSlow;
  }
}

LogLine DownloadConnection::EndLine(Outcome outcome, const std::string& client, uint64_t durationUs) const {
  LogLine line("connection");
  line.Text("client", client);
  if (asked_) line.Number("version", version_);
  // offered_ stays 0 until a reply header is queued, so refusals log no file or offset.
  if (offered_ != 0) line.Number("offered", offered_).Text("file", fileName_).Number("offset", startOffset_);
  if (outcome == Outcome::kRefused) {
    line.Text("result", "refused").Text("reason", RefusalName(refusal_));
    if (refusedChanged_) line.Text("cause", "file_changed");
  } else {
    // Every non-complete end is "closed", and the outcome's name goes in reason=.
    line.Text("result", outcome == Outcome::kComplete ? "complete" : "closed");
    if (outcome != Outcome::kComplete) line.Text("reason", OutcomeName(outcome));
  }
  // With a resume from 1000 on a 3000-byte file that finishes, this is 2000.
  const uint64_t bytes = offset_ - startOffset_;
  const double seconds = static_cast<double>(durationUs) / 1e6;
  line.Number("bytes", bytes).Fixed("duration_s", seconds, 6);
  // The rate is skipped for zero bytes or zero time. For example, 2000 bytes over 1.5 s logs 1333.
  if (bytes > 0 && seconds > 0) line.Number("bytes_per_s", static_cast<uint64_t>(static_cast<double>(bytes) / seconds));
  return line;
}
