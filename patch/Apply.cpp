#include "patch/Apply.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "patch/Blake2b.h"
#include "patch/ControlRecord.h"
#include "patch/FaultPoint.h"
#include "patch/PatchFormat.h"
#include "patch/Streams.h"
#include "patch/WorkFolder.h"
#include "patch/X86Transform.h"
#include "platform/Files.h"
#include "sign/HeaderSignature.h"

namespace patch {
namespace {

using platform::FsError;
using platform::FsInfo;

constexpr size_t kWindow = 256 << 10;
constexpr size_t kReadAhead = 8 << 10;

// The applier's three buffers of kWindow bytes, allocated once per call and
// used for every file (fresh ones per file cost more than the work itself
// when a patch touches hundreds of small files).
struct Buffers {
  std::vector<uint8_t> read, out, diff;
  Buffers() : read(kWindow), out(kWindow), diff(kWindow) {}
};

// Hashes a whole file; kOk and the state, or the error.
FsError HashFile(platform::Tree& tree, const std::string& rel, FileState* state, std::vector<uint8_t>& buf) {
  platform::File f;
  FsError e = tree.OpenRead(rel, &f);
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

// ---- Rebuilding one new file.

// The base file as the records see it: mapped in views of kView bytes where
// the platform allows (no copy), through the read buffer otherwise, and
// converted block by block when the entry carries the x86 transform.
class BaseReader {
 public:
  explicit BaseReader(std::vector<uint8_t>& buf) : buf_(buf) {}
  FsError Open(platform::Tree& tree, const std::string& rel, uint64_t size, Transform transform) {
    size_ = size;
    transform_ = transform;
    return tree.OpenRead(rel, &file_);
  }
  // Up to n (> 0) bytes at pos (< size): *p and *avail (1..n). Long
  // stretches come from a mapped view (no copy); short ones that lie
  // elsewhere are read into the buffer, which costs less than moving the
  // view when a patch jumps about in its base.
  FsError Get(uint64_t pos, size_t n, const uint8_t** p, size_t* avail) {
    if (transform_ != Transform::kNone) {
      if (pos < start_ || pos >= start_ + len_) {
        FsError e = Fill(pos);
        if (e != FsError::kOk) return e;
      }
      return Serve(start_, len_, data_, pos, n, p, avail);
    }
    if (pos >= viewStart_ && pos < viewStart_ + viewLen_) return Serve(viewStart_, viewLen_, view_.data(), pos, n, p, avail);
    if (pos >= start_ && pos < start_ + len_) return Serve(start_, len_, data_, pos, n, p, avail);
    if (n >= kMapFrom && !mapFailed_) {
      const uint64_t start = pos - pos % kView;
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kView, size_ - start));
      if (view_.Map(file_, start, len) == FsError::kOk) {
        viewStart_ = start;
        viewLen_ = len;
        return Serve(viewStart_, viewLen_, view_.data(), pos, n, p, avail);
      }
      viewLen_ = 0;
      mapFailed_ = true;  // read instead from now on
    }
    // Reading on from the buffer's end: a whole buffer; a jump: a little
    // beyond the request.
    const size_t ahead = len_ > 0 && pos == start_ + len_ ? buf_.size() : kReadAhead;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::min(std::max(n, ahead), buf_.size()), size_ - pos));
    FsError e = Read(pos, want);
    if (e != FsError::kOk) return e;
    return Serve(start_, len_, data_, pos, n, p, avail);
  }

 private:
  static FsError Serve(uint64_t start, size_t len, const uint8_t* data, uint64_t pos, size_t n, const uint8_t** p,
                       size_t* avail) {
    *p = data + (pos - start);
    *avail = static_cast<size_t>(std::min<uint64_t>(n, start + len - pos));
    return FsError::kOk;
  }
  // The block of the transform that holds pos, converted, from a few kept
  // in the read buffer (records step back a little now and then).
  FsError Fill(uint64_t pos) {
    const uint64_t start = pos - pos % kX86Block;
    const size_t slots = buf_.size() / kX86Block;
    size_t pick = 0;
    for (size_t i = 0; i < slots; ++i) {
      if (blocks_[i] == start + 1) {
        pick = i;
        break;
      }
      if (used_[i] < used_[pick]) pick = i;
    }
    uint8_t* slot = buf_.data() + pick * kX86Block;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kX86Block, size_ - start));
    if (blocks_[pick] != start + 1) {
      blocks_[pick] = 0;
      size_t got = 0;
      FsError e = file_.ReadAt(start, slot, len, &got);
      if (e != FsError::kOk) return e;
      if (got != len) return FsError::kIo;  // the file changed under us
      X86EncodeBlocks(slot, len, start);
      blocks_[pick] = start + 1;
    }
    used_[pick] = ++clock_;
    start_ = start;
    len_ = len;
    data_ = slot;
    return FsError::kOk;
  }
  FsError Read(uint64_t start, size_t want) {
    size_t got = 0;
    FsError e = file_.ReadAt(start, buf_.data(), want, &got);
    if (e != FsError::kOk) return e;
    if (got != want) return FsError::kIo;  // the file changed under us
    start_ = start;
    len_ = got;
    data_ = buf_.data();
    return FsError::kOk;
  }

  static constexpr size_t kView = 2 << 20;
  static constexpr size_t kMapFrom = 128 << 10;  // requests at least this long map a view
  static constexpr size_t kSlots = 64;
  static_assert(kWindow / kX86Block <= kSlots, "a slot per block of the read buffer");
  uint64_t blocks_[kSlots] = {};  // start + 1 of the block in each slot; 0: none
  uint64_t used_[kSlots] = {};
  uint64_t clock_ = 0;
  platform::File file_;
  platform::FileView view_;
  uint64_t viewStart_ = 0;
  size_t viewLen_ = 0;
  bool mapFailed_ = false;
  Transform transform_ = Transform::kNone;
  uint64_t size_ = 0, start_ = 0;
  size_t len_ = 0;
  const uint8_t* data_ = nullptr;
  std::vector<uint8_t>& buf_;
};

// Where a new file's bytes go: hashed and written, through the output buffer
// (whole blocks, turned back by the x86 transform when the entry has it), or
// straight from the base's view when the buffer is empty and nothing needs
// converting.
class NewFileSink {
 public:
  NewFileSink(platform::File* f, std::vector<uint8_t>& buf, Transform transform)
      : file_(f), buf_(buf), transform_(transform) {}
  // Room in the buffer, at least 1 byte (after a flush when full).
  FsError Room(uint8_t** p, size_t* room) {
    if (fill_ == buf_.size()) {
      FsError e = Flush();
      if (e != FsError::kOk) return e;
    }
    *p = buf_.data() + fill_;
    *room = buf_.size() - fill_;
    return FsError::kOk;
  }
  void Commit(size_t n) { fill_ += n; }
  // Bytes that need no change: written from where they are when that saves
  // a copy.
  FsError Put(const uint8_t* p, size_t n) {
    if (fill_ == 0 && transform_ == Transform::kNone && n >= kDirect) {
      hash_.Update(p, n);
      written_ += n;
      return file_->Write(p, n);
    }
    while (n > 0) {
      uint8_t* dst;
      size_t room;
      FsError e = Room(&dst, &room);
      if (e != FsError::kOk) return e;
      size_t k = std::min(n, room);
      std::memcpy(dst, p, k);
      fill_ += k;
      p += k;
      n -= k;
    }
    return FsError::kOk;
  }
  FsError Flush() {
    // Blocks of the transform lie at fixed offsets: the buffer holds whole
    // ones (it starts at a multiple of its size) but for the file's last.
    if (transform_ == Transform::kX86) X86DecodeBlocks(buf_.data(), fill_, written_);
    hash_.Update(buf_.data(), fill_);
    FsError e = file_->Write(buf_.data(), fill_);
    written_ += fill_;
    fill_ = 0;
    return e;
  }
  void Final(uint8_t out[kHashSize]) { hash_.Final(out); }

 private:
  static constexpr size_t kDirect = 64 << 10;
  platform::File* file_;
  std::vector<uint8_t>& buf_;
  Transform transform_;
  size_t fill_ = 0;
  uint64_t written_ = 0;
  Blake2b hash_;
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
Failure Rebuild(platform::Tree& tree, const Manifest& m, const Entry& e, Readers r, const std::string* out,
                Buffers& bufs) {
  static_assert(kWindow % kX86Block == 0, "the output buffer holds whole blocks of the transform");
  BaseReader base(bufs.read);
  uint64_t baseSize = 0;
  if (out && e.base != kNoBase) {
    const Entry& b = m.entries[e.base];
    baseSize = b.oldFile.size;
    FsError fe = base.Open(tree, b.path, baseSize, e.transform);
    if (fe != FsError::kOk) return FailFs(fe, "cannot read " + b.path);
  }
  platform::File f;
  if (out) {
    FsError fe = AtFaultPoint("create", [&] { return tree.CreateNew(*out, &f); });
    if (fe != FsError::kOk) return FailFs(fe, "cannot create a new file");
  }
  NewFileSink sink(&f, bufs.out, e.transform);
  std::vector<uint8_t>& diff = bufs.diff;
  uint64_t produced = 0, target = e.newFile.size;
  int64_t cursor = 0;
  while (produced < target) {
    ControlRecord rec;
    StreamStatus s = ReadControlRecord(r.control, m.version, &rec);
    if (s != StreamStatus::kOk) return StreamFail(s, e.path);
    const uint64_t cl = rec.copy, dl = rec.diff, el = rec.extra;
    const int64_t seek = rec.seek;
    const uint64_t room = target - produced;
    if (cl > room || dl > room - cl || el > room - cl - dl) return Corrupt("record too long in " + e.path);
    if (cl + dl > 0 && e.base == kNoBase) return Corrupt("record without a base in " + e.path);
    if (!out) {
      s = r.diff->Read(nullptr, static_cast<size_t>(dl));
      if (s == StreamStatus::kOk) s = r.extra->Read(nullptr, static_cast<size_t>(el));
      if (s != StreamStatus::kOk) return StreamFail(s, e.path);
      produced += cl + dl + el;
      continue;
    }
    if (cl + dl > 0 && (cursor < 0 || static_cast<uint64_t>(cursor) > baseSize ||
                        cl + dl > baseSize - static_cast<uint64_t>(cursor)))
      return Corrupt("record outside its base in " + e.path);
    FsError fe;
    for (uint64_t left = cl; left > 0;) {
      const uint8_t* old;
      size_t n;
      fe = base.Get(static_cast<uint64_t>(cursor), static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)), &old, &n);
      if (fe != FsError::kOk) return FailFs(fe, "cannot read the base of " + e.path);
      if ((fe = sink.Put(old, n)) != FsError::kOk) return FailFs(fe, "cannot write a new file");
      cursor += static_cast<int64_t>(n);
      left -= n;
    }
    for (uint64_t left = dl; left > 0;) {
      uint8_t* dst;
      size_t room;
      if ((fe = sink.Room(&dst, &room)) != FsError::kOk) return FailFs(fe, "cannot write a new file");
      const uint8_t* old;
      size_t n;
      fe = base.Get(static_cast<uint64_t>(cursor), static_cast<size_t>(std::min<uint64_t>(left, room)), &old, &n);
      if (fe != FsError::kOk) return FailFs(fe, "cannot read the base of " + e.path);
      s = r.diff->Read(diff.data(), n);
      if (s != StreamStatus::kOk) return StreamFail(s, e.path);
      const uint8_t* d = diff.data();
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(old[i] + d[i]);
      sink.Commit(n);
      cursor += static_cast<int64_t>(n);
      left -= n;
    }
    for (uint64_t left = el; left > 0;) {
      uint8_t* dst;
      size_t room;
      if ((fe = sink.Room(&dst, &room)) != FsError::kOk) return FailFs(fe, "cannot write a new file");
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, room));
      s = r.extra->Read(dst, n);
      if (s != StreamStatus::kOk) return StreamFail(s, e.path);
      sink.Commit(n);
      left -= n;
    }
    if (seek > (int64_t(1) << 62) || seek < -(int64_t(1) << 62)) return Corrupt("seek out of range in " + e.path);
    cursor += seek;
    if (cursor > (int64_t(1) << 62) || cursor < -(int64_t(1) << 62)) return Corrupt("seek out of range in " + e.path);
    produced += cl + dl + el;
  }
  if (!out) return Failure();
  FsError fe = sink.Flush();
  if (fe != FsError::kOk) return FailFs(fe, "cannot write a new file");
  uint8_t h[kHashSize];
  sink.Final(h);
  if (std::memcmp(h, e.newFile.hash, kHashSize) != 0) return Corrupt("rebuilt " + e.path + " does not match");
  fe = AtFaultPoint("sync", [&] { return tree.Keep(&f); });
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
Failure Classify(platform::Tree& tree, const Entry& e, EntryState* state, std::vector<uint8_t>& buf) {
  FsInfo i;
  FsError fe = tree.Stat(e.path, &i);
  if (fe != FsError::kOk) return FailFs(fe, "cannot look at " + e.path);
  auto typeOf = [](const FsInfo& x) {
    return !x.exists ? NodeType::kNone : x.isDir ? NodeType::kDir : NodeType::kFile;
  };
  if (i.isLink) return Fail(ApplyResult::kWrongSource, e.path + " is a symbolic link or junction");
  if (i.exists && !i.isDir && !i.isFile) return Fail(ApplyResult::kWrongSource, e.path + " is not a file");
  NodeType t = typeOf(i);
  bool sizeNew = t == NodeType::kFile && e.newType == NodeType::kFile && i.size == e.newFile.size;
  bool sizeOld = t == NodeType::kFile && e.oldType == NodeType::kFile && i.size == e.oldFile.size;
  FileState cur;
  if (sizeNew || sizeOld) {
    fe = HashFile(tree, e.path, &cur, buf);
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

// The key list, read as every other file of the installation: through the
// tree, never through a link (a link there accepts nothing).
Trust LoadTrust(platform::Tree& tree) {
  Trust t;
  const std::string name = sign::kKeyListFileName;
  platform::File f;
  FsError e = tree.OpenRead(name, &f);
  if (e != FsError::kOk) {
    FsInfo i;
    FsError s = tree.Stat(name, &i);
    if (s == FsError::kOk && !i.exists) return t;
    t.required = true;
    t.note = name + (e == FsError::kLink || s == FsError::kLink || i.isLink ? " is a symbolic link or junction"
                     : i.isDir                                          ? " is a folder"
                                                                        : " cannot be read");
    return t;
  }
  t.required = true;
  uint64_t size = 0;
  std::string text;
  size_t got = 0;
  if (f.Size(&size) != FsError::kOk) {
    t.note = name + " cannot be read";
  } else if (size > sign::kMaxKeyListBytes) {
    t.note = name + " is larger than " + std::to_string(sign::kMaxKeyListBytes) + " bytes";
  } else if (text.resize(static_cast<size_t>(size)),
             f.ReadAt(0, &text[0], text.size(), &got) != FsError::kOk || got != text.size()) {
    t.note = name + " cannot be read";
  } else {
    std::string junk = sign::ParseKeyList(text, &t.keys);
    const size_t n = t.keys.Size();
    t.note = name + ": " + (n == 0 ? std::string("no key") : std::to_string(n) + (n == 1 ? " key" : " keys")) +
             (junk.empty() ? "" : "; " + junk);
  }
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
      ParseManifest(plain.data(), plain.size(), h->bodySize - h->manifestSize, h->version, m) != ParseError::kOk)
    return Corrupt("manifest");
  return Failure();
}

// a + b, or the largest value when that does not fit.
uint64_t AddCapped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Failure Apply(const std::string& patchFile, platform::Tree& tree, std::string* keyNote) {
  const WorkFolder w(&tree);
  // An earlier call's unfinished switch first, whatever this patch is.
  Failure f = w.Recover();
  if (f.failed()) return f;
  // Then the key list, as that switch may have brought a new one.
  const Trust trust = LoadTrust(tree);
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
    f = Classify(tree, m.entries[i], &state[i], bufs.read);
    if (f.failed()) return f;
    any = any || state[i] == EntryState::kTodo;
    if (m.entries[i].oldType != NodeType::kNone && m.entries[i].newType != m.entries[i].oldType)
      removed.insert(m.entries[i].path);
  }
  if (!any) return Failure();  // already at the new state: nothing to do

  // The patcher's own program and library, when this patch replaces them:
  // set aside rather than replaced (see Apply.h).
  const std::vector<platform::FileId> images = OwnImages();
  std::vector<bool> setAside(m.entries.size(), false);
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
      FsError fe = tree.ListDir(e.path, &names);
      if (fe != FsError::kOk) return FailFs(fe, "cannot list " + e.path);
      for (const std::string& n : names)
        if (!removed.count(e.path + "/" + n))
          return Fail(ApplyResult::kWrongSource, e.path + "/" + n + " is not known to the patch");
    }
    if (e.oldType == NodeType::kFile) {
      platform::FileId id;
      if (e.newType == NodeType::kFile && tree.Identify(e.path, &id) == FsError::kOk &&
          std::find(images.begin(), images.end(), id) != images.end()) {
        setAside[i] = true;
        continue;
      }
      FsError fe = tree.CheckReplaceable(e.path);
      if (fe != FsError::kOk) return FailFs(fe, e.path + " is in use");
    }
  }

  // The switch: what goes away, deepest first; then what comes, parents
  // first; then the set-aside images, each swapped in one step. Written
  // before the build only to know the journal's size.
  std::vector<Step> steps;
  std::vector<size_t> order;
  for (size_t i = 0; i < m.entries.size(); ++i)
    if (state[i] == EntryState::kTodo) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m.entries[a].path > m.entries[b].path; });
  for (size_t i : order) {
    const Entry& e = m.entries[i];
    if (e.oldType != NodeType::kNone && !setAside[i])
      steps.push_back(Step{StepKind::kOut, static_cast<uint32_t>(i), e.oldType, e.newType, e.path});
  }
  std::reverse(order.begin(), order.end());
  for (size_t i : order) {
    const Entry& e = m.entries[i];
    if (e.newType != NodeType::kNone && !setAside[i])
      steps.push_back(Step{StepKind::kIn, static_cast<uint32_t>(i), e.oldType, e.newType, e.path});
  }
  for (size_t i : order) {
    const Entry& e = m.entries[i];
    if (setAside[i])
      steps.push_back(Step{StepKind::kSetAside, static_cast<uint32_t>(i), e.oldType, e.newType, e.path,
                           WorkFolder::NewTag()});
  }

  // Room for every new file as the manifest declares it, and the journal,
  // before anything is written: a patch whose files cannot fit is refused
  // at once instead of filling the disk first.
  uint64_t need = WorkFolder::JournalSize(steps);
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const Entry& e = m.entries[i];
    if (state[i] == EntryState::kTodo && e.newType == NodeType::kFile) need = AddCapped(need, e.newFile.size);
  }
  uint64_t room = 0;
  if (tree.FreeSpace(&room) == FsError::kOk && need > room)
    return Fail(ApplyResult::kDiskFull, "the new files need " + std::to_string(need) + " bytes, " +
                                            std::to_string(room) + " are free");

  // Build every new file in the work folder; nothing else changes yet.
  f = w.Begin();
  if (f.failed()) return f;
  auto abandon = [&](Failure why) {
    w.Abandon();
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
    std::string out = WorkFolder::New(static_cast<uint32_t>(i));
    f = Rebuild(tree, m, e, readers, state[i] == EntryState::kTodo ? &out : nullptr, bufs);
    if (f.failed()) return abandon(f);
  }
  if (!control.AtEnd() || !diff.AtEnd() || !extra.AtEnd()) return abandon(Corrupt("data left over"));
  pf.Close();
  FsError fe = AtFaultPoint("flush", [&] { return tree.Flush(); });
  if (fe != FsError::kOk) return abandon(FailFs(fe, "cannot write the new files"));

  f = w.WriteJournal(steps);
  if (f.failed()) return abandon(f);
  return w.Switch(steps);
}

}  // namespace

ApplyResult ApplyPatch(const std::string& patchFile, const std::string& dir, std::string* detail) {
  std::string keyNote;
  Failure f = Guarded([&] {
    platform::Tree tree;
    FsError e = tree.Open(dir.empty() ? "." : dir);
    return e == FsError::kOk ? Apply(patchFile, tree, &keyNote) : FailFs(e, "cannot open the installation folder");
  });
  if (detail) *detail = f.failed() ? f.detail : keyNote;
  return f.result;
}

ApplyResult VerifyPatch(const std::string& patchFile, const sign::KeyRing& keys, std::string* detail) {
  Failure f = Guarded([&] {
    Trust trust;
    trust.required = true;
    trust.keys = keys;
    trust.note = std::to_string(keys.Size()) + (keys.Size() == 1 ? " key listed" : " keys listed");
    platform::File pf;
    Header h;
    Manifest m;
    if (pf.OpenRead(patchFile) != FsError::kOk) return Fail(ApplyResult::kBadPatch, "cannot open the patch file");
    return ReadHeaderAndManifest(&pf, trust, &h, &m);
  });
  if (detail) *detail = f.detail;
  return f.result;
}

}  // namespace patch
