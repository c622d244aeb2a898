// A file that grows past 4 GiB, made and applied: 64-bit sizes and offsets
// through the maker, the format and the applier, also in a 32-bit process.
#include <gtest/gtest.h>

#include <fstream>

#include "patch/Apply.h"
#include "patch/Maker.h"
#include "patch/tests/TreeFixture.h"

namespace patch_test {
namespace {

using patch::ApplyPatch;
using patch::ApplyResult;

// A sparse file: size bytes of zeros with the given stretches written in.
void SparseFile(const fs::path& p, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& parts) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size);
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& part : parts) {
    f.seekp(static_cast<std::streamoff>(part.first));
    f.write(part.second.data(), static_cast<std::streamsize>(part.second.size()));
  }
  ASSERT_TRUE(f.good());
}

// 64-bit sizes and offsets end to end, also in a 32-bit process: a file
// just under 4 GiB grows past it, its changes on both sides of the 4 GiB
// mark, with the default plan (its suffix array would not fit).
TEST(LargeFiles, FileGrowsPast4GiB) {
  constexpr uint64_t kFour = uint64_t(1) << 32;
  Scratch s;
  if (fs::space(s.path()).available < (uint64_t(12) << 30)) GTEST_SKIP() << "needs 12 GiB free for the new file";
  const std::string head = Noise(300000, 21), mid = Noise(100000, 22), tail = Noise(200000, 23);
  const fs::path od = s.path() / "old", nd = s.path() / "new", dir = s.path() / "install";
  SparseFile(od / "big.pak", kFour - 100000, {{0, head}, {kFour / 2, mid}, {kFour - 100000 - tail.size(), tail}});
  std::string head2 = head;
  head2[1234] ^= 1;
  SparseFile(nd / "big.pak", kFour + 250000,
             {{0, head2}, {kFour / 2 + 7, mid}, {kFour - 100000 - tail.size(), tail}, {kFour + 1000, mid}});
  SparseFile(dir / "big.pak", kFour - 100000, {{0, head}, {kFour / 2, mid}, {kFour - 100000 - tail.size(), tail}});
  patch::MakeReport r;
  const std::string p = s.Str("big.z3k");
  ASSERT_EQ(patch::MakePatch(od.string(), nd.string(), p, &r), "");
  EXPECT_EQ(r.large, 1u);
  EXPECT_LT(r.patchBytes, 100000u);  // mid and tail are found again: only head's change and a few records
  fs::remove_all(nd);
  std::string detail;
  ASSERT_EQ(ApplyPatch(p, dir.string(), &detail), ApplyResult::kApplied) << detail;  // its hash checked
  EXPECT_EQ(fs::file_size(dir / "big.pak"), kFour + 250000);
  std::ifstream f(dir / "big.pak", std::ios::binary);
  std::string got(mid.size(), '\0');
  f.seekg(static_cast<std::streamoff>(kFour + 1000));
  f.read(&got[0], static_cast<std::streamsize>(got.size()));
  EXPECT_TRUE(got == mid);
}

}  // namespace
}  // namespace patch_test
