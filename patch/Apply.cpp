#include "patch/Apply.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "patch/Blake2b.h"
#include "patch/PatchFormat.h"
#include "patch/Streams.h"
#include "platform/Files.h"
#include "sign/HeaderSignature.h"

namespace patch {
namespace {

using platform::FsError;
using platform::FsInfo;

FaultHook g_hook = nullptr;

// True when the test hook makes this step fail.
bool Point(const char* step) { return g_hook && g_hook(step); }

constexpr size_t kWindow = 256 << 10;
constexpr size_t kReadAhead = 32 << 10;
constexpr char kJournalMagic[8] = {'Z', '3', 'K', 'J', 'R', 'N', 'L', '1'};

ApplyResult FromFs(FsError e) {
  switch (e) {
    case FsError::kOk: return ApplyResult::kApplied;
    case FsError::kDiskFull: return ApplyResult::kDiskFull;
    case FsError::kLocked: return ApplyResult::kLocked;
    default: return ApplyResult::kIoError;
  }
}

std::string Join(const std::string& a, const std::string& b) { return a + "/" + b; }


// ---- Failure with its class and a few words for the log.
struct Failure {
  ApplyResult result = ApplyResult::kApplied;
  std::string detail;
  bool failed() const { return result != ApplyResult::kApplied; }
};

Failure Fail(ApplyResult r, const std::string& detail) { return Failure{r, detail}; }
Failure FailFs(FsError e, const std::string& what) { return Failure{FromFs(e), what}; }

FsInfo Info(const std::string& path) {
  FsInfo i;
  platform::Stat(path, &i);
  return i;
}

// The applier's three buffers of kWindow bytes, allocated once per call and
// used for every file (fresh ones per file cost more than the work itself
// when a patch touches hundreds of small files).
struct Buffers {
  std::vector<uint8_t> read, out, diff;
  Buffers() : read(kWindow), out(kWindow), diff(kWindow) {}
};

// Hashes a whole file; kOk and the state, or the error.
FsError HashFile(const std::string& path, FileState* state, std::vector<uint8_t>& buf) {
  platform::File f;
  FsError e = f.OpenRead(path);
  if (e != FsError::kOk) return e;
  Blake2b h;
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    e = f.Read(buf.data(), buf.size(), &got);
    if (e != FsError::kOk) return e;
    if (got == 0) break;
    h.Update(buf.data(), got);
    total += got;
  }
  h.Final(state->hash);
  state->size = total;
  return FsError::kOk;
}

// ---- The journal: what the switch does, enough to finish or undo it
// without the patch file.

enum class StepKind : uint8_t { kOut = 0, kIn = 1 };

struct Step {
  StepKind kind;
  uint32_t entry;
  NodeType oldType, newType;
  std::string path;
};

struct Work {
  std::string root, dir, journal, journalTmp, commit;
  mutable platform::DurableBatch durable;
  explicit Work(const std::string& r)
      : root(r), dir(Join(r, kWorkDir)), journal(Join(dir, "journal")),
        journalTmp(Join(dir, "journal.tmp")), commit(Join(dir, "commit")), durable(r) {}
  std::string New(uint32_t i) const { return Join(dir, "n" + std::to_string(i)); }
  std::string Old(uint32_t i) const { return Join(dir, "o" + std::to_string(i)); }
  std::string Path(const std::string& rel) const { return Join(root, rel); }
};

std::vector<uint8_t> EncodeJournal(const std::vector<Step>& steps) {
  std::vector<uint8_t> out(kJournalMagic, kJournalMagic + 8);
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(steps.size(), 4);
  for (const Step& s : steps) {
    put(static_cast<uint8_t>(s.kind), 1);
    put(s.entry, 4);
    put(static_cast<uint8_t>(s.oldType), 1);
    put(static_cast<uint8_t>(s.newType), 1);
    put(s.path.size(), 2);
    out.insert(out.end(), s.path.begin(), s.path.end());
  }
  uint8_t h[kHashSize];
  HashBytes(out.data(), out.size(), h);
  out.insert(out.end(), h, h + kHashSize);
  return out;
}

bool DecodeJournal(const std::vector<uint8_t>& in, std::vector<Step>* steps) {
  if (in.size() < 8 + 4 + kHashSize || std::memcmp(in.data(), kJournalMagic, 8) != 0) return false;
  size_t body = in.size() - kHashSize;
  uint8_t h[kHashSize];
  HashBytes(in.data(), body, h);
  if (std::memcmp(h, in.data() + body, kHashSize) != 0) return false;
  size_t pos = 8;
  auto get = [&](int n, uint64_t* v) {
    if (body - pos < static_cast<size_t>(n)) return false;
    *v = 0;
    for (int i = n - 1; i >= 0; --i) *v = (*v << 8) | in[pos + i];
    pos += n;
    return true;
  };
  uint64_t count;
  if (!get(4, &count) || count > body / 9) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t kind, entry, ot, nt, len;
    if (!get(1, &kind) || !get(4, &entry) || !get(1, &ot) || !get(1, &nt) || !get(2, &len)) return false;
    if (kind > 1 || ot > 2 || nt > 2 || body - pos < len) return false;
    Step s{static_cast<StepKind>(kind), static_cast<uint32_t>(entry), static_cast<NodeType>(ot),
           static_cast<NodeType>(nt), std::string(reinterpret_cast<const char*>(&in[pos]), len)};
    pos += len;
    if (!ValidPath(s.path)) return false;
    steps->push_back(s);
  }
  return pos == body;
}

// ---- The switch. Each step can tell from the disk whether it is done, so
// running the steps again after a crash finishes the switch (RollForward),
// and undoing them in reverse order restores the old state (RollBack).

Failure Forward(const Work& w, const Step& s) {
  std::string p = w.Path(s.path);
  FsError e = FsError::kOk;
  if (s.kind == StepKind::kOut) {
    if (s.oldType == NodeType::kFile) {
      // Done when backed up, or when the new file already took its place.
      if (Info(w.Old(s.entry)).exists) return Failure();
      if (s.newType == NodeType::kFile && !Info(w.New(s.entry)).exists) return Failure();
      if (Point("rename-out"))
        e = FsError::kIo;
      else
        e = platform::Rename(p, w.Old(s.entry));
    } else {
      if (!Info(p).isDir) return Failure();
      if (Point("rmdir"))
        e = FsError::kIo;
      else
        e = platform::RemoveDir(p);
    }
  } else {
    if (s.newType == NodeType::kFile) {
      if (!Info(w.New(s.entry)).exists) return Failure();
      if (Point("rename-in"))
        e = FsError::kIo;
      else
        e = platform::Rename(w.New(s.entry), p);
    } else {
      if (Info(p).isDir) return Failure();
      if (Point("mkdir"))
        e = FsError::kIo;
      else
        e = platform::MakeDir(p);
    }
  }
  return e == FsError::kOk ? Failure() : FailFs(e, "cannot switch " + s.path);
}

Failure Backward(const Work& w, const Step& s) {
  std::string p = w.Path(s.path);
  FsError e = FsError::kOk;
  if (s.kind == StepKind::kIn) {
    if (s.newType == NodeType::kFile) {
      if (Info(w.New(s.entry)).exists) return Failure();
      if (Point("undo-rename-in"))
        e = FsError::kIo;
      else
        e = platform::Rename(p, w.New(s.entry));
    } else {
      if (!Info(p).isDir) return Failure();
      if (Point("undo-mkdir"))
        e = FsError::kIo;
      else
        e = platform::RemoveDir(p);
    }
  } else {
    if (s.oldType == NodeType::kFile) {
      if (!Info(w.Old(s.entry)).exists) return Failure();
      if (Point("undo-rename-out"))
        e = FsError::kIo;
      else
        e = platform::Rename(w.Old(s.entry), p);
    } else {
      if (Info(p).exists) return Failure();
      if (Point("undo-rmdir"))
        e = FsError::kIo;
      else
        e = platform::MakeDir(p);
    }
  }
  return e == FsError::kOk ? Failure() : FailFs(e, "cannot undo " + s.path);
}


// Removes the work folder and everything in it (it holds files only).
Failure Cleanup(const Work& w) {
  std::vector<std::string> names;
  FsError e = platform::ListDir(w.dir, &names);
  if (e != FsError::kOk) return FailFs(e, "cannot list the work folder");
  // The commit mark goes last: until then a crash resumes the cleanup.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return (a == "commit") < (b == "commit") || ((a == "commit") == (b == "commit") && a < b);
  });
  for (const std::string& n : names) {
    if (Point("cleanup"))
      e = FsError::kIo;
    else
      e = platform::RemoveFile(Join(w.dir, n));
    if (e != FsError::kOk && e != FsError::kNotFound) return FailFs(e, "cannot remove " + n);
  }
  if (Point("cleanup-dir"))
    e = FsError::kIo;
  else
    e = platform::RemoveDir(w.dir);
  if (e != FsError::kOk && e != FsError::kNotFound) return FailFs(e, "cannot remove the work folder");
  w.durable.Flush();
  return Failure();
}

// The switch is complete on the disk: mark it so, then drop the backups.
// The new state is in place whatever happens here: a mark or a cleanup that
// fails is finished by the next call, so this cannot fail the application.
void Commit(const Work& w) {
  w.durable.Flush();  // every rename of the switch
  FsError e = Point("commit") ? FsError::kIo : platform::Rename(w.journal, w.commit);
  if (e != FsError::kOk) return;
  if (w.durable.Flush() != FsError::kOk) return;  // the mark before the backups go
  Cleanup(w);
}

// Runs the journal forwards; when that fails, undoes it. Returns the forward
// failure (nothing changed) or, when even the undo failed, that failure with
// the journal left in place for the next call.
Failure Switch(const Work& w, const std::vector<Step>& steps) {
  Failure f;
  for (const Step& s : steps) {
    f = Forward(w, s);
    if (f.failed()) break;
  }
  if (!f.failed()) {
    Commit(w);
    return Failure();
  }
  for (size_t i = steps.size(); i-- > 0;) {
    Failure u = Backward(w, steps[i]);
    if (u.failed()) return u;
  }
  w.durable.Flush();
  FsError e = Point("drop-journal") ? FsError::kIo : platform::RemoveFile(w.journal);
  if (e != FsError::kOk) return FailFs(e, "cannot drop the journal");
  Cleanup(w);
  return f;
}

bool ReadSmallFile(const std::string& path, std::vector<uint8_t>* data) {
  platform::File f;
  uint64_t size = 0;
  if (f.OpenRead(path) != FsError::kOk || f.Size(&size) != FsError::kOk || size > (64u << 20))
    return false;
  data->resize(static_cast<size_t>(size));
  size_t got = 0;
  return f.ReadAt(0, data->data(), data->size(), &got) == FsError::kOk && got == data->size();
}

// Ends an application that an earlier call left unfinished.
Failure Recover(const Work& w) {
  FsInfo wi = Info(w.dir);
  if (!wi.exists) return Failure();
  if (!wi.isDir) {
    FsError e = Point("cleanup") ? FsError::kIo : platform::RemoveFile(w.dir);
    return e == FsError::kOk ? Failure() : FailFs(e, "cannot remove a stray work file");
  }
  if (Info(w.commit).exists) {
    Cleanup(w);  // leftovers of a complete application; harmless if it fails
    return Failure();
  }
  if (Info(w.journal).exists) {
    std::vector<uint8_t> data;
    std::vector<Step> steps;
    if (!ReadSmallFile(w.journal, &data) || !DecodeJournal(data, &steps))
      return Fail(ApplyResult::kIoError, "the journal of an earlier application is unreadable");
    Failure f = Switch(w, steps);
    if (f.failed() && Info(w.journal).exists) return f;
    // Undone or done: either way the folder is consistent again.
    return f.result == ApplyResult::kApplied ? Failure() : f;
  }
  return Cleanup(w);  // results of a call that never began its switch
}

// ---- Rebuilding one new file.

class BaseWindow {
 public:
  explicit BaseWindow(std::vector<uint8_t>& buf) : buf_(buf) {}
  FsError Open(const std::string& path, uint64_t size) {
    size_ = size;
    return file_.OpenRead(path);
  }
  // Up to n bytes at pos, from the window; refills it when pos is outside.
  FsError Get(uint64_t pos, size_t n, const uint8_t** p, size_t* avail) {
    if (pos < start_ || pos >= start_ + len_) {
      // Enough for this request and a little read-ahead: patches jump about
      // in their base, and refilling the whole window each time costs much.
      size_t want = std::max(n, kReadAhead);
      want = static_cast<size_t>(std::min<uint64_t>(std::min(want, buf_.size()), size_ - pos));
      size_t got = 0;
      FsError e = file_.ReadAt(pos, buf_.data(), want, &got);
      if (e != FsError::kOk) return e;
      if (got != want) return FsError::kIo;  // the file changed under us
      start_ = pos;
      len_ = got;
    }
    *p = buf_.data() + (pos - start_);
    *avail = std::min<size_t>(n, static_cast<size_t>(start_ + len_ - pos));
    return FsError::kOk;
  }

 private:
  platform::File file_;
  uint64_t size_ = 0, start_ = 0;
  size_t len_ = 0;
  std::vector<uint8_t>& buf_;
};

struct Readers {
  StreamReader* control;
  StreamReader* diff;
  StreamReader* extra;
};

Failure Corrupt(const std::string& what) { return Fail(ApplyResult::kBadPatch, "corrupt patch: " + what); }

Failure StreamFail(StreamStatus s, const std::string& path) {
  return s == StreamStatus::kIo ? Fail(ApplyResult::kBadPatch, "cannot read the patch")
                                : Corrupt("data of " + path);
}

// Reads the records of one entry; with out null, only skips its bytes.
Failure Rebuild(const Work& w, const Manifest& m, const Entry& e, Readers r, const std::string* out,
                Buffers& bufs) {
  BaseWindow base(bufs.read);
  uint64_t baseSize = 0;
  if (out && e.base != kNoBase) {
    const Entry& b = m.entries[e.base];
    baseSize = b.oldFile.size;
    FsError fe = base.Open(w.Path(b.path), baseSize);
    if (fe != FsError::kOk) return FailFs(fe, "cannot read " + b.path);
  }
  platform::File f;
  if (out) {
    FsError fe = Point("create") ? FsError::kIo : f.Create(*out);
    if (fe != FsError::kOk) return FailFs(fe, "cannot create a new file");
  }
  std::vector<uint8_t>& buf = bufs.out;
  std::vector<uint8_t>& diff = bufs.diff;
  size_t fill = 0;
  Blake2b hash;
  auto flush = [&]() -> FsError {
    hash.Update(buf.data(), fill);
    FsError fe = f.Write(buf.data(), fill);
    fill = 0;
    return fe;
  };
  uint64_t produced = 0, target = e.newFile.size;
  int64_t cursor = 0;
  while (produced < target) {
    uint64_t dl, el, zs;
    StreamStatus s = r.control->Varint(&dl);
    if (s == StreamStatus::kOk) s = r.control->Varint(&el);
    if (s == StreamStatus::kOk) s = r.control->Varint(&zs);
    if (s != StreamStatus::kOk) return StreamFail(s, e.path);
    int64_t seek = UnZigZag(zs);
    if (dl > target - produced || el > target - produced - dl) return Corrupt("record too long in " + e.path);
    if (dl > 0 && e.base == kNoBase) return Corrupt("record without a base in " + e.path);
    if (!out) {
      s = r.diff->Read(nullptr, static_cast<size_t>(dl));
      if (s == StreamStatus::kOk) s = r.extra->Read(nullptr, static_cast<size_t>(el));
      if (s != StreamStatus::kOk) return StreamFail(s, e.path);
      produced += dl + el;
      continue;
    }
    if (dl > 0 && (cursor < 0 || static_cast<uint64_t>(cursor) > baseSize ||
                   dl > baseSize - static_cast<uint64_t>(cursor)))
      return Corrupt("record outside its base in " + e.path);
    uint64_t left = dl;
    while (left > 0) {
      const uint8_t* old;
      size_t n;
      FsError fe = base.Get(static_cast<uint64_t>(cursor), static_cast<size_t>(std::min<uint64_t>(left, kWindow - fill)), &old, &n);
      if (fe != FsError::kOk) return FailFs(fe, "cannot read the base of " + e.path);
      s = r.diff->Read(diff.data(), n);
      if (s != StreamStatus::kOk) return StreamFail(s, e.path);
      uint8_t* dst = buf.data() + fill;
      const uint8_t* d = diff.data();
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(old[i] + d[i]);
      fill += n;
      cursor += static_cast<int64_t>(n);
      left -= n;
      if (fill == kWindow && (fe = flush()) != FsError::kOk) return FailFs(fe, "cannot write a new file");
    }
    left = el;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kWindow - fill));
      s = r.extra->Read(buf.data() + fill, n);
      if (s != StreamStatus::kOk) return StreamFail(s, e.path);
      fill += n;
      left -= n;
      FsError fe;
      if (fill == kWindow && (fe = flush()) != FsError::kOk) return FailFs(fe, "cannot write a new file");
    }
    if (seek > (int64_t(1) << 62) || seek < -(int64_t(1) << 62)) return Corrupt("seek out of range in " + e.path);
    cursor += seek;
    if (cursor > (int64_t(1) << 62) || cursor < -(int64_t(1) << 62)) return Corrupt("seek out of range in " + e.path);
    produced += dl + el;
  }
  if (!out) return Failure();
  FsError fe = flush();
  if (fe != FsError::kOk) return FailFs(fe, "cannot write a new file");
  uint8_t h[kHashSize];
  hash.Final(h);
  if (std::memcmp(h, e.newFile.hash, kHashSize) != 0) return Corrupt("rebuilt " + e.path + " does not match");
  fe = Point("sync") ? FsError::kIo : w.durable.Add(&f);
  if (fe != FsError::kOk) return FailFs(fe, "cannot write a new file");
  return Failure();
}

bool SameState(const FileState& a, const FileState& b) {
  return a.size == b.size && std::memcmp(a.hash, b.hash, kHashSize) == 0;
}

bool Unchanged(const Entry& e) {
  return e.oldType == NodeType::kFile && e.newType == NodeType::kFile && SameState(e.oldFile, e.newFile);
}

enum class EntryState { kTodo, kDone };

// Where the installation stands for one entry: at its new state (done), at
// its old state (to do), or neither.
Failure Classify(const Work& w, const Entry& e, EntryState* state, std::vector<uint8_t>& buf) {
  std::string p = w.Path(e.path);
  FsInfo i;
  FsError fe = platform::Stat(p, &i);
  if (fe != FsError::kOk) return FailFs(fe, "cannot look at " + e.path);
  auto typeOf = [](const FsInfo& x) {
    return !x.exists ? NodeType::kNone : x.isDir ? NodeType::kDir : NodeType::kFile;
  };
  if (i.exists && !i.isDir && !i.isFile) return Fail(ApplyResult::kWrongSource, e.path + " is not a file");
  NodeType t = typeOf(i);
  bool sizeNew = t == NodeType::kFile && e.newType == NodeType::kFile && i.size == e.newFile.size;
  bool sizeOld = t == NodeType::kFile && e.oldType == NodeType::kFile && i.size == e.oldFile.size;
  FileState cur;
  if (sizeNew || sizeOld) {
    fe = HashFile(p, &cur, buf);
    if (fe != FsError::kOk) return FailFs(fe, "cannot read " + e.path);
  }
  bool atNew = t == e.newType && (t != NodeType::kFile || (sizeNew && SameState(cur, e.newFile)));
  bool atOld = t == e.oldType && (t != NodeType::kFile || (sizeOld && SameState(cur, e.oldFile)));
  if (atNew) {
    *state = EntryState::kDone;
    return Failure();
  }
  if (atOld) {
    *state = EntryState::kTodo;
    return Failure();
  }
  return Fail(ApplyResult::kWrongSource, e.path + " is not at the patch's old state");
}

// Who a patch must be signed by: nobody (no key list: a signature block is
// then ignored), or a key of keys (none when the list has none or cannot be
// read: every patch is refused).
struct Trust {
  bool required = false;
  sign::KeyRing keys;
  std::string note;  // what the key list held, for the detail
};

Trust LoadTrust(const Work& w) {
  Trust t;
  t.required = sign::LoadKeyList(w.Path(sign::kKeyListFileName), &t.keys, &t.note) != sign::KeyListState::kAbsent;
  return t;
}

// The header is read once: the signature is checked on the very bytes that
// are parsed and whose hash the body must match, before anything else of the
// patch is trusted.
Failure ReadHeaderAndManifest(platform::File* f, const Trust& trust, Header* h, Manifest* m) {
  uint64_t size = 0;
  if (f->Size(&size) != FsError::kOk) return Fail(ApplyResult::kBadPatch, "cannot read the patch");
  uint8_t hb[kHeaderSize] = {};
  size_t got = 0;
  if (size < kHeaderSize || f->ReadAt(0, hb, kHeaderSize, &got) != FsError::kOk || got != kHeaderSize)
    return Fail(ApplyResult::kBadPatch, "not a patch file (too short)");
  switch (ParseHeader(hb, size, h)) {
    case ParseError::kOk: break;
    case ParseError::kBadMagic: return Fail(ApplyResult::kBadPatch, "not a patch file");
    case ParseError::kBadVersion: return Fail(ApplyResult::kBadPatch, "patch of another format version");
    default: return Corrupt("header");
  }
  if (trust.required) {
    // ParseHeader bounds the block (kMaxSignatureSize) and places it at the end.
    std::vector<uint8_t> block(h->signatureSize);
    if (!block.empty() && (f->ReadAt(kHeaderSize + h->bodySize, block.data(), block.size(), &got) != FsError::kOk ||
                           got != block.size()))
      return Fail(ApplyResult::kBadPatch, "cannot read the patch");
    sign::Verdict v = sign::VerifyHeader(hb, block.data(), block.size(), trust.keys);
    if (v != sign::Verdict::kValid) {
      uint8_t id[sign::kKeyIdSize];
      std::string by = sign::BlockKeyId(block.data(), block.size(), id) ? " (key " + sign::KeyIdText(id) + ")" : "";
      return Fail(ApplyResult::kUntrusted, std::string("patch ") + sign::VerdictName(v) + by + "; " +
                                               (trust.keys.Empty() ? "no key is trusted: " : "") + trust.note);
    }
  }
  // The whole body against the header's hash, before anything else.
  Blake2b hasher;
  hasher.Update(hb, kHashedHeaderBytes);
  std::vector<uint8_t> buf(kWindow);
  for (uint64_t pos = 0; pos < h->bodySize;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), h->bodySize - pos));
    if (f->ReadAt(kHeaderSize + pos, buf.data(), want, &got) != FsError::kOk || got != want)
      return Fail(ApplyResult::kBadPatch, "cannot read the patch");
    hasher.Update(buf.data(), got);
    pos += got;
  }
  uint8_t hash[kHashSize];
  hasher.Final(hash);
  if (std::memcmp(hash, h->hash, kHashSize) != 0) return Corrupt("checksum mismatch");
  std::vector<uint8_t> mb(h->manifestSize), plain;
  if (f->ReadAt(kHeaderSize, mb.data(), mb.size(), &got) != FsError::kOk || got != mb.size())
    return Fail(ApplyResult::kBadPatch, "cannot read the patch");
  if (!DecodeManifestBlock(mb.data(), mb.size(), &plain) ||
      ParseManifest(plain.data(), plain.size(), h->bodySize - h->manifestSize, m) != ParseError::kOk)
    return Corrupt("manifest");
  return Failure();
}

Failure Apply(const std::string& patchFile, const Work& w, std::string* keyNote) {
  // An earlier call's unfinished switch first, whatever this patch is.
  Failure f = Recover(w);
  if (f.failed()) return f;
  // Then the key list, as that switch may have brought a new one.
  const Trust trust = LoadTrust(w);
  if (trust.required) *keyNote = trust.note;

  platform::File pf;
  if (pf.OpenRead(patchFile) != FsError::kOk)
    return Fail(ApplyResult::kBadPatch, "cannot open the patch file");
  Header h;
  Manifest m;
  f = ReadHeaderAndManifest(&pf, trust, &h, &m);
  if (f.failed()) return f;
  pf.Close();  // reopened for the build: not held during the checks

  // Where the installation stands, entry by entry.
  Buffers bufs;
  std::vector<EntryState> state(m.entries.size());
  std::set<std::string> removed;
  bool any = false;
  for (size_t i = 0; i < m.entries.size(); ++i) {
    f = Classify(w, m.entries[i], &state[i], bufs.read);
    if (f.failed()) return f;
    any = any || state[i] == EntryState::kTodo;
    if (m.entries[i].oldType != NodeType::kNone && m.entries[i].newType != m.entries[i].oldType)
      removed.insert(m.entries[i].path);
  }
  if (!any) return Failure();  // already at the new state: nothing to do
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const Entry& e = m.entries[i];
    if (state[i] != EntryState::kTodo) continue;
    if (e.newType == NodeType::kFile && e.base != kNoBase && !Unchanged(e)) {
      const Entry& b = m.entries[e.base];
      if (state[e.base] == EntryState::kDone && !Unchanged(b))
        return Fail(ApplyResult::kWrongSource, b.path + " was already replaced");
    }
    if (e.oldType == NodeType::kDir && e.newType != NodeType::kDir) {
      // A folder that goes away may hold only what the patch removes.
      std::vector<std::string> names;
      FsError fe = platform::ListDir(w.Path(e.path), &names);
      if (fe != FsError::kOk) return FailFs(fe, "cannot list " + e.path);
      for (const std::string& n : names)
        if (!removed.count(e.path + "/" + n))
          return Fail(ApplyResult::kWrongSource, e.path + "/" + n + " is not known to the patch");
    }
    if (e.oldType == NodeType::kFile) {
      FsError fe = platform::CheckReplaceable(w.Path(e.path));
      if (fe != FsError::kOk) return FailFs(fe, e.path + " is in use");
    }
  }

  // Build every new file in the work folder; nothing else changes yet.
  FsError fe = Point("mkdir-work") ? FsError::kIo : platform::MakeDir(w.dir);
  if (fe != FsError::kOk) return FailFs(fe, "cannot create the work folder");
  auto abandon = [&](Failure why) {
    Cleanup(w);
    return why;
  };
  if (pf.OpenRead(patchFile) != FsError::kOk) return abandon(Fail(ApplyResult::kBadPatch, "cannot open the patch file"));
  uint64_t off = kHeaderSize + h.manifestSize;
  StreamReader control(&pf, off, m.streams[kControl]);
  off += m.streams[kControl].stored;
  StreamReader diff(&pf, off, m.streams[kDiff]);
  off += m.streams[kDiff].stored;
  StreamReader extra(&pf, off, m.streams[kExtra]);
  Readers readers{&control, &diff, &extra};
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const Entry& e = m.entries[i];
    if (e.newType != NodeType::kFile || Unchanged(e)) continue;
    std::string out = w.New(static_cast<uint32_t>(i));
    f = Rebuild(w, m, e, readers, state[i] == EntryState::kTodo ? &out : nullptr, bufs);
    if (f.failed()) return abandon(f);
  }
  if (!control.AtEnd() || !diff.AtEnd() || !extra.AtEnd()) return abandon(Corrupt("data left over"));
  pf.Close();
  fe = Point("flush") ? FsError::kIo : w.durable.Flush();
  if (fe != FsError::kOk) return abandon(FailFs(fe, "cannot write the new files"));

  // The switch: what goes away, deepest first; then what comes, parents first.
  std::vector<Step> steps;
  std::vector<size_t> order;
  for (size_t i = 0; i < m.entries.size(); ++i)
    if (state[i] == EntryState::kTodo) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m.entries[a].path > m.entries[b].path; });
  for (size_t i : order) {
    const Entry& e = m.entries[i];
    if (e.oldType != NodeType::kNone)
      steps.push_back(Step{StepKind::kOut, static_cast<uint32_t>(i), e.oldType, e.newType, e.path});
  }
  std::reverse(order.begin(), order.end());
  for (size_t i : order) {
    const Entry& e = m.entries[i];
    if (e.newType != NodeType::kNone)
      steps.push_back(Step{StepKind::kIn, static_cast<uint32_t>(i), e.oldType, e.newType, e.path});
  }
  std::vector<uint8_t> journal = EncodeJournal(steps);
  {
    platform::File jf;
    if (Point("journal"))
      fe = FsError::kIo;
    else
      fe = jf.Create(w.journalTmp);
    if (fe == FsError::kOk) fe = jf.Write(journal.data(), journal.size());
    if (fe == FsError::kOk) fe = Point("journal-sync") ? FsError::kIo : w.durable.Add(&jf);
    jf.Close();  // an open file cannot be removed on Windows
    if (fe != FsError::kOk) return abandon(FailFs(fe, "cannot write the journal"));
  }
  if (Point("journal-rename"))
    fe = FsError::kIo;
  else
    fe = platform::Rename(w.journalTmp, w.journal);
  if (fe == FsError::kOk) fe = Point("journal-flush") ? FsError::kIo : w.durable.Flush();
  if (fe != FsError::kOk) return abandon(FailFs(fe, "cannot write the journal"));
  return Switch(w, steps);
}

}  // namespace

const char* ResultName(ApplyResult r) {
  switch (r) {
    case ApplyResult::kApplied: return "applied";
    case ApplyResult::kBadArguments: return "bad arguments";
    case ApplyResult::kBadPatch: return "unreadable or corrupt patch";
    case ApplyResult::kWrongSource: return "installation not at the patch's old state";
    case ApplyResult::kDiskFull: return "disk full";
    case ApplyResult::kLocked: return "file in use by another program";
    case ApplyResult::kIoError: return "input/output error";
    case ApplyResult::kUntrusted: return "not signed by a trusted key";
  }
  return "?";
}

ApplyResult ApplyPatch(const std::string& patchFile, const std::string& dir, std::string* detail) {
  Failure f;
  std::string keyNote;
  try {
    f = Apply(patchFile, Work(dir.empty() ? "." : dir), &keyNote);
  } catch (const std::bad_alloc&) {
    f = Fail(ApplyResult::kIoError, "out of memory");
  } catch (...) {
    f = Fail(ApplyResult::kIoError, "unexpected failure");
  }
  if (detail) *detail = f.failed() ? f.detail : keyNote;
  return f.result;
}

ApplyResult VerifyPatch(const std::string& patchFile, const sign::KeyRing& keys, std::string* detail) {
  Failure f;
  try {
    Trust trust;
    trust.required = true;
    trust.keys = keys;
    trust.note = std::to_string(keys.Size()) + (keys.Size() == 1 ? " key listed" : " keys listed");
    platform::File pf;
    Header h;
    Manifest m;
    if (pf.OpenRead(patchFile) != FsError::kOk)
      f = Fail(ApplyResult::kBadPatch, "cannot open the patch file");
    else
      f = ReadHeaderAndManifest(&pf, trust, &h, &m);
  } catch (const std::bad_alloc&) {
    f = Fail(ApplyResult::kIoError, "out of memory");
  } catch (...) {
    f = Fail(ApplyResult::kIoError, "unexpected failure");
  }
  if (detail) *detail = f.detail;
  return f.result;
}

void SetFaultHook(FaultHook hook) { g_hook = hook; }

}  // namespace patch
