// PATCHW32.dll as the client calls it: loaded with LoadLibrary, its entry
// taken by ordinal 1, called with "<file> -u", a null pointer and 1, applying
// to the current folder. Windows build only (runs under Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include "patch/WorkFolder.h"
#include "patch/tests/TreeFixture.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace patch_test {
namespace {

using PatchEntry = int(WINAPI*)(const char*, void*, int);

class Patchw32 : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = LoadLibraryA("PATCHW32.dll");
    ASSERT_NE(lib_, nullptr);
    entry_ = reinterpret_cast<PatchEntry>(reinterpret_cast<void*>(GetProcAddress(lib_, MAKEINTRESOURCE(1))));
    ASSERT_NE(entry_, nullptr);
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    cwd_ = cwd;
  }
  void TearDown() override {
    SetCurrentDirectoryA(cwd_.c_str());
    if (lib_) FreeLibrary(lib_);
  }
  // Prepares an installation at old, with the patch to new inside it under
  // name, as the download step leaves it, and makes it the current folder.
  fs::path Install(const Scratch& s, const Tree& oldTree, const Tree& newTree, const std::string& name,
                   const sign::SecretKey* key = nullptr) {
    std::string p = MakePatchBetween(s, oldTree, newTree, "made.pat", key);
    fs::path dir = s.path() / "install";
    WriteTree(dir, oldTree);
    fs::copy_file(U8(p), dir / U8(name));
    EXPECT_TRUE(SetCurrentDirectoryA(dir.string().c_str()));
    return dir;
  }

  HMODULE lib_ = nullptr;
  PatchEntry entry_ = nullptr;
  std::string cwd_;
};

const Tree kOld = {{"Z3K.EXE", Noise(150000, 41)}, {"data", std::nullopt}, {"data/map.dat", "old map"}};
const Tree kNew = {{"Z3K.EXE", Edited(Noise(150000, 41), 42)}, {"data", std::nullopt},
                   {"data/map.dat", "new map"}, {"data/new.dat", "added"}};

TEST_F(Patchw32, ExportsOnlyOrdinalOne) {
  EXPECT_EQ(GetProcAddress(lib_, "PatchApply"), nullptr);
  EXPECT_EQ(GetProcAddress(lib_, "PatchApply@12"), nullptr);
}

TEST_F(Patchw32, AppliesByOrdinalTwiceAndRefusesACorruptPatch) {
  Scratch s;
  fs::path dir = Install(s, kOld, kNew, "58 to 59.pat");
  EXPECT_EQ(entry_("58 to 59.pat -u", nullptr, 1), 0);
  EXPECT_EQ(Summary(ReadTree(dir, {"58 to 59.pat"})), Summary(kNew));
  EXPECT_EQ(entry_("58 to 59.pat -u", nullptr, 1), 0);
  EXPECT_EQ(Summary(ReadTree(dir, {"58 to 59.pat"})), Summary(kNew));

  Scratch s2;
  fs::path dir2 = Install(s2, kOld, kNew, "59.pat");
  std::string bytes = ReadFile(dir2 / "59.pat");
  bytes[bytes.size() / 2] ^= 0x20;
  WriteFile(dir2 / "59.pat", bytes);
  EXPECT_EQ(entry_("59.pat -u", nullptr, 1), 2);
  EXPECT_EQ(entry_("59.pat", nullptr, 1), 1);
  EXPECT_EQ(entry_("absent.pat -u", nullptr, 1), 2);
  EXPECT_EQ(Summary(ReadTree(dir2, {"59.pat"})), Summary(kOld));
}

// The caller passes the file name as narrow Windows text, in the ANSI code
// page: a name beyond ASCII reaches the file it names.
TEST_F(Patchw32, FileNameInTheAnsiCodePage) {
  char ansi[64];
  BOOL lossy = FALSE;
  if (WideCharToMultiByte(CP_ACP, 0, L"Tr\u00e9sor 59.pat -u", -1, ansi, sizeof ansi, nullptr, &lossy) <= 0 || lossy)
    GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no \u00e9";
  Scratch s;
  fs::path dir = Install(s, kOld, kNew, "Trésor 59.pat");
  EXPECT_NE(std::string(ansi), "Trésor 59.pat -u");  // not the UTF-8 bytes
  EXPECT_EQ(entry_(ansi, nullptr, 1), 0);
  EXPECT_EQ(Summary(ReadTree(dir, {"Trésor 59.pat"})), Summary(kNew));
}

// The game running holds its files open without sharing: the call fails with
// the "file locked" result and changes nothing; once it is closed, it works.
TEST_F(Patchw32, FileHeldOpenByAnotherProgramFailsWithNothingChanged) {
  Scratch s;
  fs::path dir = Install(s, kOld, kNew, "59.pat");
  HANDLE h = CreateFileA("data\\map.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(entry_("59.pat -u", nullptr, 1), 5);
  CloseHandle(h);
  EXPECT_EQ(Summary(ReadTree(dir, {"59.pat"})), Summary(kOld));

  // Shared for reading only, as a game opens its data: still in use.
  h = CreateFileA("Z3K.EXE", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(entry_("59.pat -u", nullptr, 1), 5);
  CloseHandle(h);
  EXPECT_EQ(Summary(ReadTree(dir, {"59.pat"})), Summary(kOld));

  EXPECT_EQ(entry_("59.pat -u", nullptr, 1), 0);
  EXPECT_EQ(Summary(ReadTree(dir, {"59.pat"})), Summary(kNew));
}

// The library the caller loaded from the installation, as the client loads
// PATCHW32.dll from its folder: a patch that replaces it goes in (Windows and
// Wine refuse to overwrite or remove a loaded module, not to rename it). The
// loaded one is set aside and stays in the work folder, running, while
// another call goes through it; once it is unloaded the next call removes it.
// Another file held open by another program still refuses the patch.
TEST_F(Patchw32, LoadedLibraryIsSetAsideAndRemovedOnceUnloaded) {
  wchar_t built[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(lib_, built, MAX_PATH), 0u);
  const std::string library = ReadFile(built);
  Tree v1 = kOld, v2 = kNew, v3 = kNew;
  v1["PATCHW32.dll"] = library;
  v2["PATCHW32.dll"] = library + "version 2";  // bytes past its end: Windows loads it as before
  v3["PATCHW32.dll"] = library + "version 3";
  v3["data/map.dat"] = "map of version 3";
  Scratch s;
  const fs::path dir = Install(s, v1, v2, "59.pat");
  fs::copy_file(U8(MakePatchBetween(s, v2, v3, "60.pat")), dir / "60.pat");
  HMODULE loaded = LoadLibraryW((dir / "PATCHW32.dll").c_str());
  ASSERT_NE(loaded, nullptr);
  auto entry = reinterpret_cast<PatchEntry>(reinterpret_cast<void*>(GetProcAddress(loaded, MAKEINTRESOURCE(1))));
  ASSERT_NE(entry, nullptr);
  const std::vector<std::string> patches = {"59.pat", "60.pat"};

  HANDLE game = CreateFileA("data\\map.dat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);
  EXPECT_EQ(entry("59.pat -u", nullptr, 1), 5);
  CloseHandle(game);
  EXPECT_EQ(Summary(ReadTree(dir, patches)), Summary(v1));

  EXPECT_EQ(entry("59.pat -u", nullptr, 1), 0);
  EXPECT_EQ(Summary(ReadTree(dir, {"59.pat", "60.pat", patch::kWorkDir})), Summary(v2));
  // The next step of the same run, through the module loaded before.
  EXPECT_EQ(entry("60.pat -u", nullptr, 1), 0);
  Tree after = ReadTree(dir, patches);
  EXPECT_EQ(Summary(ReadTree(dir, {"59.pat", "60.pat", patch::kWorkDir})), Summary(v3));
  size_t aside = 0;
  for (const auto& kv : after)
    if (kv.first.rfind(std::string(patch::kWorkDir) + "/", 0) == 0) {
      ++aside;
      EXPECT_EQ(kv.second, library) << kv.first << " is the loaded library";
    }
  EXPECT_EQ(aside, 1u);

  ASSERT_TRUE(FreeLibrary(loaded));
  EXPECT_EQ(patch::FinishEarlierApplication(".", nullptr), patch::ApplyResult::kApplied);
  EXPECT_EQ(Summary(ReadTree(dir, patches)), Summary(v3));
  SetCurrentDirectoryA(cwd_.c_str());  // out of the folder, so that Scratch can remove it
}

// With PatchKeys.Txt in the installation only a patch signed by a key it
// lists goes in (result 7 otherwise, nothing changed); without it, an
// unsigned patch goes in as before.
TEST_F(Patchw32, KeyListDecidesWhichPatchesGoIn) {
  sign::SecretKey listed, other;
  ASSERT_TRUE(listed.Generate() && other.Generate());
  const std::string keys = sign::FormatPublicKeyFile(listed.Public());
  const struct {
    const char* name;
    const sign::SecretKey* signer;
    bool keyList;
    int want;
  } cases[] = {
      {"signed by the listed key", &listed, true, 0},
      {"not signed", nullptr, true, 7},
      {"signed by another key", &other, true, 7},
      {"not signed, no key list", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    fs::path dir = Install(s, kOld, kNew, "59.pat", c.signer);
    if (c.keyList) WriteFile(dir / sign::kKeyListFileName, keys);
    EXPECT_EQ(entry_("59.pat -u", nullptr, 1), c.want);
    Tree want = c.want == 0 ? kNew : kOld;
    if (c.keyList) want[sign::kKeyListFileName] = keys;
    EXPECT_EQ(Summary(ReadTree(dir, {"59.pat"})), Summary(want));
    SetCurrentDirectoryA(cwd_.c_str());  // out of the folder, so that Scratch can remove it
  }
}

}  // namespace
}  // namespace patch_test
