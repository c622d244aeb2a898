/*
 * Builds and inspects small installation trees for the patch tests. Scratch gives each test a
 * unique temporary folder that is removed on destruction. WriteTree and ReadTree convert between a
 * Tree map and files on disk, and Summary turns a Tree into sorted text lines so that two trees
 * compare with one EXPECT_EQ. Noise and Edited give repeatable contents from a seed, and
 * MakePatchBetween runs patch::MakePatch on two trees written into the scratch.
 */
#include "patch/tests/TreeFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "patch/Maker.h"

namespace patch_test {

Scratch::Scratch() {
  // The random number keeps concurrent test processes apart, and the counter keeps scratches of
  // one process apart.
  static int counter = 0;
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("z3k-patch-test-" + std::to_string(rd()) + "-" + std::to_string(++counter));
  fs::create_directories(path_);
}

Scratch::~Scratch() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string Scratch::Str(const std::string& sub) const {
  return sub.empty() ? path_.string() : (path_ / U8(sub)).string();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(f.good()) << p;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteTree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& kv : tree) {
    fs::path p = root / U8(kv.first);
    if (!kv.second) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      WriteFile(p, *kv.second);
    }
  }
}

Tree ReadTree(const fs::path& root, const std::vector<std::string>& skip) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      // Skipping a folder skips everything inside it too.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      t[rel] = std::nullopt;
    else
      t[rel] = ReadFile(it->path());
  }
  return t;
}

std::string Summary(const Tree& tree) {
  std::map<std::string, std::string> lines;
  for (const auto& kv : tree) {
    // Every '/' in a path lists the prefix before it as a folder: "data/map.dat" adds "data/".
    for (size_t s = kv.first.find('/'); s != std::string::npos; s = kv.first.find('/', s + 1))
      lines[kv.first.substr(0, s)] = "/";
    if (!kv.second) {
      lines[kv.first] = "/";
    } else {
      uint64_t h = 1469598103934665603ull;  // FNV-1a
      for (unsigned char c : *kv.second) h = (h ^ c) * 1099511628211ull;
      // The 64-bit FNV-1a hash reduced modulo 1000000007, giving lines such as "data/map.dat 7
      // bytes #h".
      lines[kv.first] = " " + std::to_string(kv.second->size()) + " bytes #" + std::to_string(h % 1000000007);
    }
  }
  std::string out;
  for (const auto& kv : lines) out += kv.first + kv.second + "\n";
  return out;
}

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string Edited(const std::string& data, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s = data;
  // Each XOR value is 1 to 255, never 0, so each chosen byte changes; then 100 to 499 bytes of
  // other noise are inserted at a random position.
  for (int i = 0; i < 20 && !s.empty(); ++i) s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255);
  size_t at = s.empty() ? 0 : rng() % s.size();
  s.insert(at, Noise(100 + rng() % 400, seed + 1));
  return s;
}

std::string MakePatchBetween(const Scratch& s, const Tree& oldTree, const Tree& newTree,
                             const std::string& name, const sign::SecretKey* key) {
  // The counter gives each call its own source folders, which are removed once the patch is
  // written.
  static int n = 0;
  std::string tag = std::to_string(++n);
  fs::path o = s.path() / ("mk-old-" + tag), w = s.path() / ("mk-new-" + tag);
  WriteTree(o, oldTree);
  WriteTree(w, newTree);
  std::string out = (s.path() / U8(name)).string();
  patch::MakeReport r;
  std::string err = patch::MakePatch(o.string(), w.string(), out, &r, key);
  EXPECT_EQ(err, "");
  fs::remove_all(o);
  fs::remove_all(w);
  return out;
}

}  // namespace patch_test
