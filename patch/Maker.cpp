#include "patch/Maker.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "patch/Blake2b.h"
#include "patch/Delta.h"
#include "patch/PatchFormat.h"
#include "patch/Streams.h"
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

bool ReadAll(const std::string& path, std::vector<uint8_t>* data) {
  platform::File f;
  uint64_t size = 0;
  if (f.OpenRead(path) != platform::FsError::kOk || f.Size(&size) != platform::FsError::kOk) return false;
  data->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < data->size()) {
    size_t got = 0;
    if (f.Read(data->data() + done, data->size() - done, &got) != platform::FsError::kOk || got == 0)
      return false;
    done += got;
  }
  return true;
}

void Hash(const std::vector<uint8_t>& d, FileState* s) {
  s->size = d.size();
  HashBytes(d.data(), d.size(), s->hash);
}

// The name with its digits taken out: libfoo.so.1.2 and libfoo.so.1.3 match.
std::string NameKey(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string key;
  for (char c : base)
    if (c < '0' || c > '9') key += c;
  return key;
}

std::string WriteAll(platform::File* f, const std::vector<uint8_t>& d) {
  return f->Write(d.data(), d.size()) == platform::FsError::kOk ? "" : "cannot write the patch";
}

}  // namespace

std::string MakePatch(const std::string& oldDir, const std::string& newDir,
                      const std::string& outFile, MakeReport* report, const sign::SecretKey* key) {
  *report = MakeReport();
  Tree oldTree, newTree;
  std::string err = Walk(oldDir, "", &oldTree, &report->skipped);
  if (err.empty()) err = Walk(newDir, "", &newTree, &report->skipped);
  if (!err.empty()) return err;

  // The entries, in path order: parents before their children.
  Manifest m;
  std::map<std::string, size_t> index;
  std::vector<std::string> paths;
  for (auto& kv : oldTree) paths.push_back(kv.first);
  for (auto& kv : newTree)
    if (!oldTree.count(kv.first)) paths.push_back(kv.first);
  std::sort(paths.begin(), paths.end());
  std::vector<std::vector<uint8_t>> unused;
  for (const std::string& p : paths) {
    Node o = oldTree.count(p) ? oldTree[p] : Node();
    Node n = newTree.count(p) ? newTree[p] : Node();
    if (o.type == NodeType::kDir && n.type == NodeType::kDir) continue;
    Entry e;
    e.path = p;
    e.oldType = o.type;
    e.newType = n.type;
    if (o.type == NodeType::kFile) {
      std::vector<uint8_t> d;
      if (!ReadAll(Join(oldDir, p), &d)) return "cannot read " + Join(oldDir, p);
      Hash(d, &e.oldFile);
    }
    if (n.type == NodeType::kFile) {
      std::vector<uint8_t> d;
      if (!ReadAll(Join(newDir, p), &d)) return "cannot read " + Join(newDir, p);
      Hash(d, &e.newFile);
    }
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
    e.base = static_cast<uint32_t>(index.count(best) ? index[best] : kNoBase);
    if (!index.count(best)) {
      Entry r;
      r.path = best;
      r.oldType = r.newType = NodeType::kFile;
      std::vector<uint8_t> d;
      if (!ReadAll(Join(oldDir, best), &d)) return "cannot read " + Join(oldDir, best);
      Hash(d, &r.oldFile);
      r.newFile = r.oldFile;
      index[best] = m.entries.size() + refs.size();
      e.base = static_cast<uint32_t>(index[best]);
      refs.push_back(r);
    }
  }
  for (Entry& r : refs) m.entries.push_back(r);
  for (size_t i = 0; i < m.entries.size(); ++i) {
    Entry& e = m.entries[i];
    if (e.newType == NodeType::kFile && e.oldType == NodeType::kFile) e.base = static_cast<uint32_t>(i);
  }

  // The three streams, entry by entry.
  std::vector<uint8_t> streams[kStreamCount];
  DeltaOut out{&streams[kControl], &streams[kDiff], &streams[kExtra]};
  for (Entry& e : m.entries) {
    if (e.newType != NodeType::kFile) continue;
    if (e.oldType == NodeType::kFile &&
        std::memcmp(e.oldFile.hash, e.newFile.hash, kHashSize) == 0 && e.oldFile.size == e.newFile.size)
      continue;  // a base only: nothing to rebuild
    std::vector<uint8_t> nw, old;
    if (!ReadAll(Join(newDir, e.path), &nw)) return "cannot read " + Join(newDir, e.path);
    if (e.base != kNoBase) {
      const std::string& bp = m.entries[e.base].path;
      if (!ReadAll(Join(oldDir, bp), &old)) return "cannot read " + Join(oldDir, bp);
      ++report->deltas;
    }
    std::vector<int32_t> sa;
    if (!old.empty() && !nw.empty()) sa = SuffixArray(old.data(), old.size());
    MakeDelta(old.data(), old.size(), sa, nw.data(), nw.size(), out);
    report->newBytes += nw.size();
  }

  std::vector<uint8_t> coded[kStreamCount];
  const uint32_t dict[kStreamCount] = {1u << 20, kMaxDictionary, kMaxDictionary};
  m.streams.resize(kStreamCount);
  for (uint32_t s = 0; s < kStreamCount; ++s) {
    coded[s] = EncodeStream(streams[s], dict[s], &m.streams[s]);
    report->stored[s] = m.streams[s].stored;
    report->decoded[s] = m.streams[s].decoded;
  }
  std::vector<uint8_t> plain = EncodeManifest(m);
  if (plain.size() > kMaxManifestSize) return "too many entries for one patch";
  std::vector<uint8_t> manifest = EncodeManifestBlock(plain);

  Header h;
  h.manifestSize = static_cast<uint32_t>(manifest.size());
  h.bodySize = manifest.size();
  for (auto& c : coded) h.bodySize += c.size();
  h.signatureSize = key ? kSignatureBlockSize : 0;  // hashed and signed with the rest of the header
  uint8_t header[kHeaderSize];
  EncodeHeader(h, header);
  Blake2b hasher;
  hasher.Update(header, kHashedHeaderBytes);
  hasher.Update(manifest.data(), manifest.size());
  for (auto& c : coded) hasher.Update(c.data(), c.size());
  hasher.Final(h.hash);
  EncodeHeader(h, header);
  std::vector<uint8_t> block(h.signatureSize);
  if (key) sign::SignHeader(header, *key, block.data());

  std::string tmp = outFile + ".tmp";
  platform::File f;
  if (f.Create(tmp) != platform::FsError::kOk) return "cannot create " + tmp;
  err = f.Write(header, kHeaderSize) == platform::FsError::kOk ? "" : "cannot write the patch";
  if (err.empty()) err = WriteAll(&f, manifest);
  for (auto& c : coded)
    if (err.empty()) err = WriteAll(&f, c);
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

}  // namespace patch
