// z3k-downloadd --require-signed: which release directories pass, and the
// program's refusal to start on one that does not.
#include "server/downloadd/ReleaseSignatures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "patch/Maker.h"
#include "sign/FileSource.h"
#include "sign/SecretKey.h"
#include "tests/support/ScratchPath.h"

namespace {

namespace fs = std::filesystem;

// Truncates the file and rewrites it whole, in binary mode.
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Flips the lowest bit of the byte at position at; at must be below the file's size.
void Flip(const fs::path& p, size_t at) {
  std::string b = Read(p);
  b[at] ^= 1;
  Write(p, b);
}

// A release of three steps: a library patch, an executable patch and a
// version file, the two patches signed by signer (none when null).
class RequireSigned : public ::testing::Test {
 public:  // the cases' damage functions reach in
  // Generates two key pairs and builds old and new trees whose game.dat differs, giving MakePatch
  // a change to record.
  void SetUp() override {
    ASSERT_TRUE(a_.Generate() && b_.Generate());
    // The scratch directory is named after the running test, so the two tests never share files.
    dir_ = ScratchPath("z3k-require-signed-" +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "releases");
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
    Write(dir_ / "old" / "game.dat", "version 57");
    Write(dir_ / "new" / "game.dat", "version 58");
    Write(dir_ / "a.pub", sign::FormatPublicKeyFile(a_.Public()));
    Write(dir_ / "b.pub", sign::FormatPublicKeyFile(b_.Public()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Rel(const std::string& name) const { return dir_ / "releases" / name; }
  // A null key leaves that patch unsigned.
  void MakeRelease(const sign::SecretKey* patchKey, const sign::SecretKey* exeKey, const std::string& exeName) {
    patch::MakeReport report;
    ASSERT_EQ(patch::MakePatch((dir_ / "old").string(), (dir_ / "new").string(), Rel("57to58.z3p").string(),
                               &report, patchKey),
              "");
    Write(Rel(exeName), std::string(5000, 'M') + "an executable patch");
    if (exeKey) {
      sign::SignFileReport r;
      std::string error;
      ASSERT_TRUE(sign::SignFile(Rel(exeName).string(), *exeKey, &r, &error)) << error;
    }
    Write(Rel("Version60.txt"), "60");  // never signed: only moves the version on
    // The manifest chains 57 to 58 to 59 to 60 through the library patch, the executable patch and
    // the version file.
    Write(Rel("manifest.txt"), "57 58 57to58.z3p\n58 59 " + exeName + "\n59 60 Version60.txt\n");
  }
  sign::KeyRing Keys(const sign::SecretKey& k) const {
    sign::KeyRing r;
    r.Add(k.Public());
    return r;
  }
  // Loads with EXPECT because gtest's ASSERT macros work only in functions returning void; a
  // failed load still goes on to CheckReleaseSignatures.
  bool Check(const sign::KeyRing& keys, std::string* error) {
    ReleaseIndex index;
    EXPECT_TRUE(ReleaseIndex::Load((dir_ / "releases").string(), &index, error)) << *error;
    return CheckReleaseSignatures(index, keys, error);
  }

  sign::SecretKey a_, b_;
  fs::path dir_;
};

TEST_F(RequireSigned, WhichReleasesPass) {
  const struct {
    const char* name;
    const sign::SecretKey* patchKey;
    const sign::SecretKey* exeKey;
    const char* exeName;
    std::function<void(RequireSigned*)> damage;
    const char* refused;  // the file named, or nullptr: passes
  } cases[] = {
      {"all signed", &a_, &a_, "58to59.exe", nullptr, nullptr},
      {"executable name in capitals", &a_, &a_, "58TO59.EXE", nullptr, nullptr},
      {"library patch not signed", nullptr, &a_, "58to59.exe", nullptr, "57to58.z3p"},
      {"library patch by another key", &b_, &a_, "58to59.exe", nullptr, "57to58.z3p"},
      {"library patch body changed", &a_, &a_, "58to59.exe", [](RequireSigned* t) { Flip(t->Rel("57to58.z3p"), 70); },
       "57to58.z3p"},
      {"library patch signature changed", &a_, &a_, "58to59.exe",
       [](RequireSigned* t) { Flip(t->Rel("57to58.z3p"), fs::file_size(t->Rel("57to58.z3p")) - 1); }, "57to58.z3p"},
      {"executable patch not signed", &a_, nullptr, "58to59.exe", nullptr, "58to59.exe"},
      {"executable patch by another key", &a_, &b_, "58to59.exe", nullptr, "58to59.exe"},
      {"executable patch changed after signing", &a_, &a_, "58to59.exe",
       [](RequireSigned* t) { Flip(t->Rel("58to59.exe"), 10); }, "58to59.exe"},
      {"a library patch with a trailer instead of a block", nullptr, &a_, "58to59.exe",
       [](RequireSigned* t) {
         // Signs the library patch, made unsigned, in the executable way with a trailer, which the
         // library check must not accept.
         sign::SignFileReport r;
         std::string e;
         ASSERT_TRUE(sign::SignFile(t->Rel("57to58.z3p").string(), t->a_, &r, &e)) << e;
       },
       "57to58.z3p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture directory, so the release is emptied before each is built.
    for (const auto& e : fs::directory_iterator(dir_ / "releases")) fs::remove(e.path());
    MakeRelease(c.patchKey, c.exeKey, c.exeName);
    // Damage runs after the release has been made and signed.
    if (c.damage) c.damage(this);
    std::string error;
    // Only key a_ is trusted, so a file signed by b_ is refused like an unsigned one. A refusal
    // must name the file and fit on one line.
    EXPECT_EQ(Check(Keys(a_), &error), c.refused == nullptr) << error;
    if (c.refused) {
      EXPECT_NE(error.find(c.refused), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
}

// The program itself: a refused release or key list is a configuration
// error (exit 2) with one line naming the file; a signed one is served.
TEST_F(RequireSigned, ProgramRefusesToStart) {
  // The executable patch is left unsigned, so even the trusted a.pub fails, naming 58to59.exe. An
  // absent key file, or one with no key, fails naming itself.
  MakeRelease(&a_, nullptr, "58to59.exe");
  Write(dir_ / "empty.pub", "# no key yet\n");
  const std::string base = std::string(Z3K_DOWNLOADD_EXE) + " --listen 127.0.0.1 --port 0 --quiet --releases " +
                           (dir_ / "releases").string() + " --require-signed ";
  const struct {
    std::string keys;
    const char* named;
  } cases[] = {
      {(dir_ / "a.pub").string(), "58to59.exe"},
      {(dir_ / "absent.pub").string(), "absent.pub"},
      {(dir_ / "empty.pub").string(), "empty.pub"},
  };
  for (const auto& c : cases) {
    // 2>&1 joins stderr to the captured output, where the error line is expected.
    std::FILE* p = popen((base + c.keys + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose returns the shell's wait status, read with WIFEXITED and WEXITSTATUS.
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_NE(out.find(c.named), std::string::npos) << out;
    // The message must start at position 0 with the program's prefix, with no other output before
    // it.
    EXPECT_EQ(out.find("z3k-downloadd: "), 0u) << out;
  }
}

}  // namespace
