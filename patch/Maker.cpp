#include "patch/Maker.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "patch/Blake2b.h"
#include "patch/Delta.h"
#include "patch/LargeDelta.h"
#include "patch/PatchFormat.h"
#include "patch/Streams.h"
#include "patch/X86Transform.h"
#include "platform/Files.h"
#include "sign/HeaderSignature.h"
#include "sign/SecretKey.h"

namespace patch {
namespace {

struct Node {
  NodeType type = NodeType::kNone;
  uint64_t size = 0;
};

using Tree = std::map<std::string, Node>;

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string Walk(const std::string& root, const std::string& rel, Tree* tree, std::string* skipped) {
  std::vector<std::string> names;
  if (platform::ListDir(rel.empty() ? root : Join(root, rel), &names) != platform::FsError::kOk)
    return "cannot list " + Join(root, rel);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = Join(rel, name);
    platform::FsInfo info;
    if (platform::Stat(Join(root, path), &info) != platform::FsError::kOk) return "cannot read " + path;
    if (!ValidPath(path)) return "name not allowed in a patch: " + path;
    if (info.isDir) {
      (*tree)[path] = Node{NodeType::kDir, 0};
      std::string err = Walk(root, path, tree, skipped);
      if (!err.empty()) return err;
    } else if (info.isFile) {
      (*tree)[path] = Node{NodeType::kFile, info.size};
    } else {
      *skipped += path + "\n";
    }
  }
  return "";
}

std::vector<uint8_t> ReadWhole(const std::string& path, uint64_t size) {
  platform::File f;
  if (f.OpenRead(path) != platform::FsError::kOk) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  ReadExactly(f, 0, data.data(), data.size(), path);
  return data;
}

// Size and hash of a file, read in chunks; it must still have the size the
// listing saw.
FileState HashFile(const std::string& path, uint64_t size) {
  platform::File f;
  if (f.OpenRead(path) != platform::FsError::kOk) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> buf(1 << 20);
  Blake2b h;
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (f.Read(buf.data(), buf.size(), &got) != platform::FsError::kOk) throw std::runtime_error("cannot read " + path);
    if (got == 0) break;
    h.Update(buf.data(), got);
    total += got;
  }
  if (total != size) throw std::runtime_error(path + " changed while the patch was made");
  FileState s;
  s.size = total;
  h.Final(s.hash);
  return s;
}

// The name with its digits taken out: libfoo.so.1.2 and libfoo.so.1.3 match.
std::string NameKey(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string key;
  for (char c : base)
    if (c < '0' || c > '9') key += c;
  return key;
}

// Runs f(i) for i in [0, n) on up to threads threads; the first exception
// is rethrown.
void ParallelFor(size_t n, unsigned threads, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::string error;
  auto work = [&] {
    for (size_t i; (i = next++) < n;) {
      try {
        f(i);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mu);
        if (error.empty()) error = e.what();
        next = n;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < n; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (!error.empty()) throw std::runtime_error(error);
}

// ---- Jobs: the pieces of the streams, made on worker threads, taken in order.

// The bytes a job produced: operations for one stretch of one entry's new file.
struct Piece {
  size_t entry = 0;
  bool last = false;  // the entry's last piece
  Transform transform = Transform::kNone;
  uint64_t estimate = 0;  // coded size, when the next job makes the same piece another way
  DeltaOps ops;
};

struct Job {
  uint64_t memory = 0;                 // held from its start until its piece is taken
  bool index = false;                  // an index: its memory goes back once its segments are done
  bool rival = false;                  // the next job makes the same piece another way
  std::function<void(Piece*)> run;     // released once run
  Piece piece;
  bool done = false;
  std::string error;
};

// Memory handed out in job order: a job starts once the memory it needs is
// free, and no later job starts before it, so that the job the writer waits
// for always gets to run.
class JobRunner {
 public:
  JobRunner(std::vector<std::unique_ptr<Job>>* jobs, uint64_t budget)
      : jobs_(jobs), free_(budget), budget_(budget) {}
  // Started apart from the constructor, so that whatever the jobs reach
  // through (an IndexHold's runner) is set before the first job runs.
  void Start(unsigned threads) {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  }
  ~JobRunner() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // Runs jobs itself when there are no threads. Waits for job i; throws its error.
  Job& Take(size_t i) {
    if (threads_.empty()) {
      Job& j = *(*jobs_)[i];
      RunOne(j);
      Check(j);
      return j;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return (*jobs_)[i]->done; });
    Check(*(*jobs_)[i]);
    return *(*jobs_)[i];
  }
  // The memory of a taken job's piece, given back.
  void Release(uint64_t memory) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_ += memory;
    }
    cv_.notify_all();
  }
  uint64_t Clamp(uint64_t memory) const { return std::min(memory, budget_); }

 private:
  void Check(Job& j) {
    if (!j.error.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      throw std::runtime_error(j.error);
    }
  }
  static void RunOne(Job& j) {
    try {
      j.run(&j.piece);
    } catch (const std::bad_alloc&) {
      j.error = "out of memory";
    } catch (const std::exception& e) {
      j.error = e.what();
    }
    j.run = nullptr;
  }
  void Work() {
    for (;;) {
      Job* j;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (next_ < jobs_->size() && (*jobs_)[next_]->memory <= free_); });
        if (stop_) return;
        j = (*jobs_)[next_++].get();
        free_ -= j->memory;
      }
      RunOne(*j);
      {
        // The work space goes back at once; the piece's bytes stay held
        // until the writer takes them.
        std::lock_guard<std::mutex> lock(mu_);
        if (!j->index) {
          const uint64_t keep = std::min<uint64_t>(j->memory, j->piece.ops.Bytes());
          free_ += j->memory - keep;
          j->memory = keep;
        }
        j->done = true;
      }
      cv_.notify_all();
    }
  }

  std::vector<std::unique_ptr<Job>>* jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;     // guarded by mu_
  uint64_t free_;       // guarded by mu_
  const uint64_t budget_;
  bool stop_ = false;   // guarded by mu_
  std::vector<std::thread> threads_;
};

// Memory held for a large file's index until its last segment is done.
class IndexHold {
 public:
  IndexHold(std::atomic<JobRunner*>* runner, uint64_t memory) : runner_(runner), memory_(memory) {}
  // Runs on whichever thread drops the last segment's job.
  ~IndexHold() {
    if (JobRunner* r = runner_->load()) r->Release(memory_);
  }
  OldIndex index;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;  // guarded by mu
  std::string error;   // guarded by mu
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready; });
    if (!error.empty()) throw std::runtime_error(error);
  }

 private:
  std::atomic<JobRunner*>* runner_;
  uint64_t memory_;
};

// Memory of the suffix-array path: the array and its work space, both files,
// the output, and the estimate's coder when the transform is tried.
uint64_t WholeMemory(uint64_t oldSize, uint64_t newSize, bool trial) {
  return 10 * oldSize + 4 * newSize + (trial ? uint64_t(64) << 20 : 0) + (1 << 20);
}

std::string WriteAll(platform::File* f, const std::vector<uint8_t>& d) {
  return f->Write(d.data(), d.size()) == platform::FsError::kOk ? "" : "cannot write the patch";
}

std::string Make(const std::string& oldDir, const std::string& newDir, const std::string& outFile,
                 MakeReport* report, const sign::SecretKey* key, const MakeOptions& options) {
  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  const uint32_t dict[kStreamCount] = {1u << 20, kMaxDictionary, kMaxDictionary};
  uint64_t coders = 0;
  for (uint32_t d : dict) coders += StreamWriter::Memory(d);
  const uint64_t memory = std::max(options.memory, kMinMakeMemory);
  // What jobs may take: the plan minus the coders and the tables.
  const uint64_t pool = memory - std::min(memory / 2, coders + (uint64_t(32) << 20));

  Tree oldTree, newTree;
  std::string err = Walk(oldDir, "", &oldTree, &report->skipped);
  if (err.empty()) err = Walk(newDir, "", &newTree, &report->skipped);
  if (!err.empty()) return err;

  // Every file's size and hash, on all threads.
  std::vector<std::pair<std::string, uint64_t>> toHash;
  for (auto& kv : oldTree)
    if (kv.second.type == NodeType::kFile) toHash.emplace_back(Join(oldDir, kv.first), kv.second.size);
  for (auto& kv : newTree)
    if (kv.second.type == NodeType::kFile) toHash.emplace_back(Join(newDir, kv.first), kv.second.size);
  std::vector<FileState> hashes(toHash.size());
  ParallelFor(toHash.size(), threads, [&](size_t i) { hashes[i] = HashFile(toHash[i].first, toHash[i].second); });
  std::map<std::string, FileState> state;
  for (size_t i = 0; i < toHash.size(); ++i) state[toHash[i].first] = hashes[i];

  // The entries, in path order: parents before their children.
  Manifest m;
  std::map<std::string, size_t> index;
  std::vector<std::string> paths;
  for (auto& kv : oldTree) paths.push_back(kv.first);
  for (auto& kv : newTree)
    if (!oldTree.count(kv.first)) paths.push_back(kv.first);
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    Node o = oldTree.count(p) ? oldTree[p] : Node();
    Node n = newTree.count(p) ? newTree[p] : Node();
    if (o.type == NodeType::kDir && n.type == NodeType::kDir) continue;
    Entry e;
    e.path = p;
    e.oldType = o.type;
    e.newType = n.type;
    if (o.type == NodeType::kFile) e.oldFile = state[Join(oldDir, p)];
    if (n.type == NodeType::kFile) e.newFile = state[Join(newDir, p)];
    if (o.type == NodeType::kFile && n.type == NodeType::kFile && e.oldFile.size == e.newFile.size &&
        std::memcmp(e.oldFile.hash, e.newFile.hash, kHashSize) == 0)
      continue;  // unchanged
    index[p] = m.entries.size();
    m.entries.push_back(e);
  }

  // A base for each new file: its own old file, else an old file of the same
  // name but for digits (a library's version in its name), nearest in size,
  // preferring files that the patch removes. An unchanged old file used as a
  // base joins the table as an entry whose states are equal.
  std::map<std::string, std::vector<std::string>> byKey;
  for (auto& kv : oldTree)
    if (kv.second.type == NodeType::kFile) byKey[NameKey(kv.first)].push_back(kv.first);
  std::vector<Entry> refs;
  for (Entry& e : m.entries) {
    if (e.newType != NodeType::kFile) continue;
    if (e.oldType == NodeType::kFile) continue;  // filled below, once indexes are final
    auto it = byKey.find(NameKey(e.path));
    if (it == byKey.end()) continue;
    std::string best;
    int64_t bestScore = INT64_MAX;
    for (const std::string& c : it->second) {
      uint64_t cs = oldTree[c].size;
      int64_t score = static_cast<int64_t>(cs > e.newFile.size ? cs - e.newFile.size : e.newFile.size - cs);
      bool removed = index.count(c) && m.entries[index[c]].newType != NodeType::kFile;
      if (!removed) score += static_cast<int64_t>(e.newFile.size / 4);
      if (cs == 0) continue;
      if (score < bestScore) {
        bestScore = score;
        best = c;
      }
    }
    if (best.empty()) continue;
    if (!index.count(best)) {
      Entry r;
      r.path = best;
      r.oldType = r.newType = NodeType::kFile;
      r.oldFile = state[Join(oldDir, best)];
      r.newFile = r.oldFile;
      index[best] = m.entries.size() + refs.size();
      refs.push_back(r);
    }
    e.base = static_cast<uint32_t>(index[best]);
  }
  for (Entry& r : refs) m.entries.push_back(r);
  for (size_t i = 0; i < m.entries.size(); ++i) {
    Entry& e = m.entries[i];
    if (e.newType == NodeType::kFile && e.oldType == NodeType::kFile) e.base = static_cast<uint32_t>(i);
  }

  // The jobs, entry by entry: one per file that fits the suffix array; an
  // index and its segments for a larger one; plain chunks without a base.
  const uint64_t segment = options.segment ? options.segment
                                           : std::max<uint64_t>(kX86Block, std::min<uint64_t>(uint64_t(32) << 20, pool / 16) /
                                                                               kX86Block * kX86Block);
  unsigned slotsLog2 = 10;
  while (OldIndex::MemoryFor(slotsLog2 + 1) <= pool / 4) ++slotsLog2;
  // Set while the jobs run; IndexHold gives memory back through it from the
  // worker threads.
  std::atomic<JobRunner*> runner{nullptr};
  std::vector<std::unique_ptr<Job>> jobs;
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const Entry& e = m.entries[i];
    if (e.newType != NodeType::kFile) continue;
    if (e.oldType == NodeType::kFile && std::memcmp(e.oldFile.hash, e.newFile.hash, kHashSize) == 0 &&
        e.oldFile.size == e.newFile.size)
      continue;  // a base only: nothing to rebuild
    const std::string newPath = Join(newDir, e.path);
    const uint64_t newSize = e.newFile.size;
    const std::string oldPath = e.base != kNoBase ? Join(oldDir, m.entries[e.base].path) : std::string();
    const uint64_t oldSize = e.base != kNoBase ? m.entries[e.base].oldFile.size : 0;
    report->newBytes += newSize;
    if (e.base != kNoBase) ++report->deltas;
    auto add = [&](uint64_t mem, bool last, std::function<void(Piece*)> run) {
      auto j = std::make_unique<Job>();
      j->memory = std::min(mem, pool);
      j->piece.entry = i;
      j->piece.last = last;
      j->run = std::move(run);
      jobs.push_back(std::move(j));
    };
    if (oldSize == 0 || newSize == 0) {
      // New bytes only, in segments.
      if (newSize == 0) add(0, true, [](Piece*) {});
      for (uint64_t s = 0; s < newSize; s += segment) {
        const size_t len = static_cast<size_t>(std::min(segment, newSize - s));
        add(2 * len, s + len == newSize, [newPath, s, len](Piece* p) {
          platform::File f;
          if (f.OpenRead(newPath) != platform::FsError::kOk) throw std::runtime_error("cannot read " + newPath);
          std::vector<uint8_t> buf(len);
          ReadExactly(f, s, buf.data(), len, newPath);
          p->ops.Extra(buf.data(), len);
        });
      }
      continue;
    }
    bool head = false;
    {
      uint8_t b[64] = {};
      platform::File f;
      size_t got = 0;
      if (options.x86 && f.OpenRead(newPath) == platform::FsError::kOk &&
          f.ReadAt(0, b, sizeof b, &got) == platform::FsError::kOk)
        head = LooksLikeX86Code(b, got);
    }
    const bool whole = oldSize < 0x7fffffffu && WholeMemory(oldSize, newSize, head) <= pool / 4 * 3 &&
                       (options.largeFrom == 0 || oldSize < options.largeFrom);
    if (whole) {
      // With the transform tried as well, the two run as two jobs side by
      // side; the writer keeps the one that codes smaller.
      for (Transform t : {Transform::kNone, Transform::kX86}) {
        if (t == Transform::kX86 && !head) break;
        add(WholeMemory(oldSize, newSize, head), true, [oldPath, oldSize, newPath, newSize, head, t](Piece* p) {
          std::vector<uint8_t> old = ReadWhole(oldPath, oldSize), nw = ReadWhole(newPath, newSize);
          if (t == Transform::kX86) {
            X86EncodeBlocks(old.data(), old.size(), 0);
            X86EncodeBlocks(nw.data(), nw.size(), 0);
          }
          {
            std::vector<int32_t> sa = SuffixArray(old.data(), old.size());
            MakeDelta(old.data(), old.size(), sa, nw.data(), nw.size(), &p->ops);
          }
          p->transform = t;
          if (head) p->estimate = CodedEstimate(p->ops);
        });
        jobs.back()->rival = t == Transform::kNone && head;
      }
      continue;
    }
    ++report->large;
    auto hold = std::make_shared<IndexHold>(&runner, OldIndex::MemoryFor(slotsLog2));
    {
      auto j = std::make_unique<Job>();
      j->index = true;
      j->piece.entry = i;
      j->run = [hold, oldPath, oldSize, slotsLog2](Piece*) {
        std::string error;
        try {
          hold->index.Build(oldPath, oldSize, Transform::kNone, slotsLog2);
        } catch (const std::exception& ex) {
          error = ex.what();
        }
        std::lock_guard<std::mutex> lock(hold->mu);
        hold->ready = true;
        hold->error = error;
        hold->cv.notify_all();
        if (!error.empty()) throw std::runtime_error(error);
      };
      j->memory = std::min(OldIndex::MemoryFor(slotsLog2), pool);  // taken at its start, given back by hold
      jobs.push_back(std::move(j));
    }
    // Code goes in smaller segments, each matched a second time against a
    // window of twice its size.
    const uint64_t seg = head ? std::max<uint64_t>(kX86Block, std::min<uint64_t>(segment, uint64_t(12) << 20) /
                                                                   kX86Block * kX86Block)
                              : segment;
    for (uint64_t s = 0; s < newSize; s += seg) {
      const size_t len = static_cast<size_t>(std::min(seg, newSize - s));
      const size_t window = static_cast<size_t>(2 * seg);
      // Never more than the index leaves: the index is held until the last
      // segment is done.
      add(std::min(head ? CodeSegmentMemory(len, window) : SegmentMemory(len),
                   pool - std::min(pool, OldIndex::MemoryFor(slotsLog2))),
          s + len == newSize,
          [hold, oldPath, oldSize, newPath, s, len, head, window](Piece* p) {
            hold->Wait();
            OldBlocks old(oldPath, oldSize, Transform::kNone);
            if (head)
              MakeCodeSegmentDelta(hold->index, old, newPath, s, len, window, &p->ops);
            else
              MakeSegmentDelta(hold->index, old, newPath, s, len, Transform::kNone, &p->ops);
          });
    }
  }

  // The streams, piece by piece in entry order.
  std::unique_ptr<StreamWriter> writers[kStreamCount];
  for (uint32_t s = 0; s < kStreamCount; ++s)
    writers[s].reset(new StreamWriter(dict[s], outFile + ".s" + std::to_string(s) + ".tmp", threads > 1));
  {
    JobRunner run(&jobs, pool);
    runner = &run;
    struct Unset {
      std::atomic<JobRunner*>* r;
      ~Unset() { *r = nullptr; }
    } unset{&runner};
    run.Start(threads > 1 ? threads : 0);
    std::vector<uint8_t> c, d, x;
    RecordWriter rw(&c, &d, &x);
    for (size_t k = 0; k < jobs.size(); ++k) {
      Job* jp = &run.Take(k);
      if (jp->rival) {
        Job& other = run.Take(++k);
        Job* loser = &other;
        if (other.piece.estimate < jp->piece.estimate) std::swap(jp, loser);
        loser->piece.ops = DeltaOps();
        run.Release(loser->memory);
      }
      Job& j = *jp;
      Piece& p = j.piece;
      Entry& e = m.entries[p.entry];
      if (p.transform != Transform::kNone) {
        e.transform = p.transform;
        ++report->transformed;
      }
      rw.Add(p.ops);
      if (p.last) rw.Finish();
      writers[kControl]->Write(c);
      writers[kDiff]->Write(d);
      writers[kExtra]->Write(x);
      c.clear();
      d.clear();
      x.clear();
      p.ops = DeltaOps();
      run.Release(j.index ? 0 : j.memory);
    }
  }
  m.streams.resize(kStreamCount);
  // The streams that stayed small are coded now, side by side.
  ParallelFor(kStreamCount, threads, [&](size_t s) { writers[s]->Finish(&m.streams[s]); });
  for (uint32_t s = 0; s < kStreamCount; ++s) {
    report->stored[s] = m.streams[s].stored;
    report->decoded[s] = m.streams[s].decoded;
  }
  std::vector<uint8_t> plain = EncodeManifest(m);
  if (plain.size() > kMaxManifestSize) return "too many entries for one patch";
  std::vector<uint8_t> manifest = EncodeManifestBlock(plain);

  Header h;
  h.manifestSize = static_cast<uint32_t>(manifest.size());
  h.bodySize = manifest.size();
  for (const StreamInfo& si : m.streams) h.bodySize += si.stored;
  h.signatureSize = key ? kSignatureBlockSize : 0;  // hashed and signed with the rest of the header
  uint8_t header[kHeaderSize];
  EncodeHeader(h, header);
  Blake2b hasher;
  hasher.Update(header, kHashedHeaderBytes);
  hasher.Update(manifest.data(), manifest.size());
  for (auto& w : writers) w->CopyTo(nullptr, &hasher);
  hasher.Final(h.hash);
  EncodeHeader(h, header);
  std::vector<uint8_t> block(h.signatureSize);
  if (key) sign::SignHeader(header, *key, block.data());

  std::string tmp = outFile + ".tmp";
  platform::File f;
  if (f.Create(tmp) != platform::FsError::kOk) return "cannot create " + tmp;
  err = f.Write(header, kHeaderSize) == platform::FsError::kOk ? "" : "cannot write the patch";
  if (err.empty()) err = WriteAll(&f, manifest);
  try {
    for (auto& w : writers)
      if (err.empty()) w->CopyTo(&f, nullptr);
  } catch (const std::exception& ex) {
    err = ex.what();
  }
  if (err.empty()) err = WriteAll(&f, block);
  if (err.empty() && f.Sync() != platform::FsError::kOk) err = "cannot write the patch";
  f.Close();
  if (err.empty() && platform::Rename(tmp, outFile) != platform::FsError::kOk) err = "cannot rename " + tmp;
  if (!err.empty()) {
    platform::RemoveFile(tmp);
    return err;
  }
  report->entries = static_cast<uint32_t>(m.entries.size());
  report->patchBytes = kHeaderSize + h.bodySize + h.signatureSize;
  return "";
}

}  // namespace

std::string MakePatch(const std::string& oldDir, const std::string& newDir,
                      const std::string& outFile, MakeReport* report, const sign::SecretKey* key,
                      const MakeOptions& options) {
  *report = MakeReport();
  try {
    return Make(oldDir, newDir, outFile, report, key, options);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace patch
