// Files on Windows (runs under Wine): UTF-8 paths reach the file of that
// name through the wide API, listed names come back as UTF-8, and a path or
// name without an exact conversion is an error, never another file.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;
using platform::FsError;

// A fresh folder, removed at the end of its scope. std::filesystem of MinGW
// lists through the wide API and gives names as UTF-8: the tests' own view of
// the disk, independent of the code under test. (It reads a path made from a
// plain string in the ANSI code page, so names go in as UTF-16 here.)
class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::temp_directory_path() / ("z3k-files-test-" + std::to_string(std::random_device()()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_.string() + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void CreateWide(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "12345", 5, &n, nullptr));
  CloseHandle(h);
}

TEST(WindowsFiles, NamesOfEveryScriptByTheirUtf8Paths) {
  ScratchDir dir;
  const std::vector<std::string> names = {"Trésor.dat", "Карта.dat", "地図", "😀.dat"};
  platform::File f;
  ASSERT_EQ(f.Create(dir / "Trésor.dat"), FsError::kOk);
  ASSERT_EQ(f.Write("abc", 3), FsError::kOk);
  f.Close();
  ASSERT_EQ(platform::MakeDir(dir / "地図"), FsError::kOk);
  ASSERT_EQ(platform::Rename(dir / "Trésor.dat", dir / "地図/宝.dat"), FsError::kOk);
  CreateWide(dir.path() / L"\u041a\u0430\u0440\u0442\u0430.dat");
  CreateWide(dir.path() / L"\xd83d\xde00.dat");
  ASSERT_EQ(f.Create(dir / "Trésor.dat"), FsError::kOk);
  f.Close();

  std::vector<std::string> listed;
  ASSERT_EQ(platform::ListDir(dir.path().string(), &listed), FsError::kOk);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(dir.Names(), want);
  ASSERT_EQ(platform::ListDir(dir / "地図", &listed), FsError::kOk);
  EXPECT_EQ(listed, std::vector<std::string>{"宝.dat"});

  platform::FsInfo info;
  ASSERT_EQ(platform::Stat(dir / "Карта.dat", &info), FsError::kOk);
  EXPECT_TRUE(info.isFile);
  EXPECT_EQ(info.size, 5u);
  ASSERT_EQ(f.OpenRead(dir / "地図/宝.dat"), FsError::kOk);
  char buf[8] = {};
  size_t got = 0;
  ASSERT_EQ(f.Read(buf, sizeof buf, &got), FsError::kOk);
  EXPECT_EQ(std::string(buf, got), "abc");
  f.Close();
  EXPECT_EQ(platform::CheckReplaceable(dir / "😀.dat"), FsError::kOk);
  EXPECT_EQ(platform::RemoveFile(dir / "😀.dat"), FsError::kOk);
  EXPECT_EQ(platform::RemoveFile(dir / "地図/宝.dat"), FsError::kOk);
  EXPECT_EQ(platform::RemoveDir(dir / "地図"), FsError::kOk);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"Trésor.dat", "Карта.dat"}));
}

// Such paths can come from a patch file on disk. The narrow API would have
// read "Tr\xe9sor.dat" as Trésor.dat in Western code pages, and stopped at
// the NUL: both reach a file that the path does not name.
TEST(WindowsFiles, PathsThatAreNotUtf8ReachNoFile) {
  ScratchDir dir;
  platform::File f;
  ASSERT_EQ(f.Create(dir / "Trésor.dat"), FsError::kOk);
  f.Close();
  ASSERT_EQ(f.Create(dir / "a.dat"), FsError::kOk);
  f.Close();
  ASSERT_EQ(platform::MakeDir(dir / "d"), FsError::kOk);
  const std::vector<std::string> before = dir.Names();

  const std::string cases[] = {
      "Tr\xe9sor.dat",               // Windows-1252 bytes of an existing name
      "\xff.dat",
      "a\xc0\xae" "dat",             // an overlong '.'
      "x\xed\xa0\x80.dat",           // an encoded surrogate
      std::string("a.dat\0.x", 8),   // a NUL inside
      "d/Tr\xe9sor.dat",
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string p = dir / name;
    EXPECT_EQ(f.OpenRead(p), FsError::kNotFound);
    EXPECT_EQ(f.Create(p), FsError::kNotFound);
    EXPECT_FALSE(f.IsOpen());
    platform::FsInfo info;
    info.exists = true;
    EXPECT_EQ(platform::Stat(p, &info), FsError::kOk);
    EXPECT_FALSE(info.exists);
    EXPECT_EQ(platform::MakeDir(p), FsError::kNotFound);
    EXPECT_EQ(platform::Rename(dir / "a.dat", p), FsError::kNotFound);
    EXPECT_EQ(platform::Rename(p, dir / "b.dat"), FsError::kNotFound);
    EXPECT_EQ(platform::RemoveFile(p), FsError::kNotFound);
    EXPECT_EQ(platform::RemoveDir(p), FsError::kNotFound);
    EXPECT_EQ(platform::CheckReplaceable(p), FsError::kNotFound);
    std::vector<std::string> names;
    EXPECT_EQ(platform::ListDir(p, &names), FsError::kNotFound);
    EXPECT_EQ(dir.Names(), before);
  }
}

}  // namespace
