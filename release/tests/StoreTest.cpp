// z3k-release on a store, as an operator runs it: versions published one
// after the other reach every player through the engine itself, roll-back
// patches ride along and step players back, and every operator mistake is
// refused with one line that names the file or version while what players
// are served stays as it was.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "patch/Apply.h"
#include "release/Manifest.h"
#include "release/ReleaseCheck.h"
#include "release/tests/StoreFixture.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace release_test {
namespace {

using patch_test::ReadFile;
using patch_test::ReadTree;
using patch_test::Scratch;
using patch_test::Summary;
using patch_test::WriteFile;
using patch_test::WriteTree;

// Counts newline characters, so a message of one line ending in '\n' counts 1 and the same line
// without its newline counts 0.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Each test gets a fresh Scratch folder: the store sits in its "store" subfolder and the game
// trees beside it under "trees", so a tree handed to publish never lies inside the store unless a
// case puts it there.
class ReleaseStoreTest : public ::testing::Test {
 protected:
  fs::path Root() const { return s_.path() / "store"; }
  // Writes the game at this version only on the first call in a test and returns the same path
  // after that, so publishing a version twice hands the tool the identical folder.
  std::string Tree(uint32_t version) {
    const fs::path dir = s_.path() / "trees" / std::to_string(version);
    if (!fs::exists(dir)) WriteTree(dir, Game(version));
    return dir.string();
  }
  ToolRun Publish(std::vector<std::string> args) {
    // Puts the subcommand and the store root in front, so callers pass only the tree and options:
    // {Tree(58), "--rollback"} runs "publish <root> <trees/58> --rollback".
    args.insert(args.begin(), {"publish", Root().string()});
    return RunTool(args);
  }
  // Publishes and requires exit code 0, printing the tool's output and error text when it fails.
  void Published(std::vector<std::string> args) {
    const ToolRun run = Publish(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }
  Scratch s_;
};

TEST_F(ReleaseStoreTest, PublishedVersionsReachEveryPlayerAndStepThemBack) {
  // Signed releases: the store wants every patch signed by the listed key.
  sign::SecretKey key;
  ASSERT_TRUE(key.Generate());
  const std::string secret = (s_.path() / "release.key").string(), pub = (s_.path() / "release.pub").string();
  std::string error;
  ASSERT_TRUE(sign::WriteKeyFiles(key, secret, pub, &error)) << error;
  // The store folder is made before the first publish so that store.conf is in place when the tool
  // opens the store; its setting names the public key file, so every patch published here must be
  // signed by the matching secret key.
  fs::create_directories(Root());
  WriteFile(Root() / "store.conf", "# this store's settings\nrequire-signed " + pub + "\n");

  // Only the first publish names its version; each later one takes the next number, which is why
  // the manifest below runs 57, 58, 59, 60.
  Published({Tree(57), "--version", "57", "--sign", secret});
  Published({Tree(58), "--rollback", "--sign", secret});
  Published({Tree(59), "--rollback", "--sign", secret});
  // --from 57 adds a direct patch from 57, so 57 no longer goes through 58 and 59.
  Published({Tree(60), "--rollback", "--from", "57", "--sign", secret});
  const release::Store store = OpenStore(Root());

  // The manifest: 57 goes to 60 in one download, 58 through 59.
  release::Manifest m;
  ASSERT_TRUE(release::ReadManifest(store.ReleasesDir(), &m, &error)) << error;
  // Traced: 57 has the single step 57to60, while 58 reaches 60 through 59, because 58to59 and
  // 59to60 stay in the manifest.
  EXPECT_EQ(m.Format(), "# from to file\n57 60 57to60.z3p\n58 59 58to59.z3p\n59 60 59to60.z3p\n");
  sign::KeyRing keys;
  keys.Add(key.Public());
  // Each listed patch is verified against a ring that holds only the freshly generated public key.
  for (const release::Step& step : m.Steps())
    EXPECT_EQ(patch::VerifyPatch(store.ReleasesDir() + "/" + step.file, keys, &error), patch::ApplyResult::kApplied)
        << step.file << ": " << error;

  // Each version as published: the operator's tree, Version.Txt and
  // Security.Chk written, the name beyond ASCII kept as it was.
  for (uint32_t v = 57; v <= 60; ++v) {
    // The expected tree is the game with Version.Txt rewritten to the version in CRLF form, e.g.
    // "60\r\n" for 60.
    patch_test::Tree want = Game(v);
    want["Version.Txt"] = std::to_string(v) + "\r\n";
    patch_test::Tree got = ReadTree(store.VersionDir(v));
    const std::string check = got["Security.Chk"].value_or("");
    // Security.Chk is taken out before comparing, because the game tree as built holds no such
    // file; its text is checked on its own below.
    got.erase("Security.Chk");
    EXPECT_EQ(Summary(got), Summary(want)) << v;
    const std::string size = std::to_string(want["Game.EXE"]->size());
    // Entries are a name line then a size line, both ending in CRLF, with backslashes in paths, as
    // the data\world.dat entry shows.
    EXPECT_NE(check.find("Game.EXE\r\n" + size + "\r\n"), std::string::npos) << check;
    EXPECT_NE(check.find("data\\world.dat\r\n300000\r\n"), std::string::npos) << check;
    EXPECT_EQ(check.find("Z3K Patch.exe"), std::string::npos) << "the running patcher is never checked";
    // No listed name starts with "Tr", so the folder whose name goes beyond ASCII is left out of
    // the list.
    EXPECT_EQ(check.find("Tr"), std::string::npos) << "the client opens listed names through the ANSI API";
    EXPECT_EQ(check.substr(check.size() - 5), "END\r\n");
  }
  // u8path reads the literal as UTF-8 whatever the locale, so this checks that the name beyond
  // ASCII reached version 60 unchanged.
  EXPECT_TRUE(fs::exists(fs::u8path(store.VersionDir(60) + "/Trésor/地図.dat")));

  // Every player reaches 60, the engine applying each step, and holds the
  // roll-back patch of every version it could be sent back through.
  const struct {
    uint32_t from;
    std::vector<uint32_t> path;
    std::vector<std::string> rollback;
  } players[] = {
      {57, {60}, {"58to57.rtp", "59to58.rtp", "60to59.rtp"}},
      {58, {59, 60}, {"59to58.rtp", "60to59.rtp"}},
      {59, {60}, {"60to59.rtp"}},
  };
  for (const auto& p : players) {
    // Tags any failure inside the loop with the player's starting version.
    SCOPED_TRACE(p.from);
    const fs::path dir = s_.path() / ("player" + std::to_string(p.from));
    InstallPlayer(store, p.from, dir);
    std::vector<uint32_t> path;
    PatchAlong(store, p.from, dir, &path);
    EXPECT_EQ(path, p.path);
    EXPECT_EQ(RollbackFiles(dir), p.rollback);
  }

  // The operator steps back to 58: the manifest of 58 is served again, 58
  // announced, and a player at 60 steps back as the client does, one
  // version per roll-back patch from its own folder.
  const ToolRun back = RunTool({"rollback", Root().string(), "58"});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(ServedBy(store).manifest, ReadFile(store.SavedManifest(58)));
  uint32_t live = 0;
  ASSERT_TRUE(store.Live(&live, &error));
  EXPECT_EQ(live, 58u);
  // player57 was brought to 60 above. The loop applies 60to59.rtp and then 59to58.rtp: v takes the
  // values 60 and 59 and stops at 58. After each step the folder, leaving out its roll-back files,
  // must equal the published version it stepped back to.
  const fs::path player = s_.path() / "player57";
  for (uint32_t v = 60; v > 58; --v) {
    const std::string rtp = (player / release::RollbackName(v, v - 1)).string();
    ASSERT_EQ(patch::ApplyPatch(rtp, player.string(), &error), patch::ApplyResult::kApplied) << rtp << error;
    EXPECT_EQ(Summary(WithoutRollbackFiles(player)), Summary(ReadTree(store.VersionDir(v - 1))));
  }
  const ToolRun status = RunTool({"status", Root().string()});
  EXPECT_NE(status.out.find("versions: 57 58 (live) 59 (withdrawn) 60 (withdrawn)"), std::string::npos)
      << status.out;
  // 57 stays reachable by roll-back because 58 was published with --rollback.
  EXPECT_NE(status.out.find("roll-back: possible to 57"), std::string::npos) << status.out;

  // A roll-back patch cannot lead 61 over the withdrawn numbers: refused,
  // nothing served changes.
  const Served before = ServedBy(store);
  // 61 would come straight after the live 58, skipping the withdrawn 59 and 60, so --rollback is
  // refused with exit 2.
  const ToolRun gap = Publish({Tree(61), "--rollback", "--sign", secret});
  EXPECT_EQ(gap.code, 2);
  EXPECT_NE(gap.err.find("--rollback: version 61 would follow the live 58"), std::string::npos) << gap.err;
  EXPECT_EQ(ServedBy(store), before);

  // The next version is 61, never a withdrawn number, and it is reached
  // from the live version and from each withdrawn one.
  Published({Tree(61), "--sign", secret});
  ASSERT_TRUE(release::ReadManifest(store.ReleasesDir(), &m, &error)) << error;
  EXPECT_EQ(m.Format(), "# from to file\n57 58 57to58.z3p\n58 61 58to61.z3p\n59 61 59to61.z3p\n60 61 60to61.z3p\n");
  for (uint32_t from : {57u, 58u, 59u, 60u}) {
    SCOPED_TRACE(from);
    const fs::path dir = s_.path() / ("again" + std::to_string(from));
    InstallPlayer(store, from, dir);
    std::vector<uint32_t> path;
    PatchAlong(store, from, dir, &path);
    // Every starting version, withdrawn ones included, must end its path at 61.
    EXPECT_EQ(path.back(), 61u);
  }
  // After all of this the store's own check finds nothing wrong.
  const ToolRun check = RunTool({"check", Root().string()});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
}

// Every mistake an operator can make with publish and rollback: one line
// naming the file or version, exit 2, nothing served changed, nothing left
// half made.
TEST_F(ReleaseStoreTest, OperatorMistakesChangeNothingServed) {
  // The store for the mistakes: 57, 58 with its roll-back patch, and 59 without one; a roll-back
  // to 58 is refused further down because of that.
  Published({Tree(57), "--version", "57"});
  Published({Tree(58), "--rollback"});
  Published({Tree(59)});
  const release::Store store = OpenStore(Root());
  // Snapshot taken once; every refused case is compared against it, so a case that changed
  // anything would also show up in the cases after it.
  const Served served = ServedBy(store);

  // Builds a fresh copy of the game at 60 under mistakes/<name> (anything left there earlier is
  // removed first), lets the case change it, and returns its path.
  auto treeWith = [this](const std::string& name, const std::function<void(const fs::path&)>& change) {
    const fs::path dir = s_.path() / "mistakes" / name;
    fs::remove_all(dir);
    WriteTree(dir, Game(60));
    change(dir);
    return dir.string();
  };
  // Another file system for the release directory, where the machine has one.
  std::string otherFs;
  struct stat here {}, shm {};
  // Different st_dev values mean different file systems. When the machine has none besides this
  // one, otherFs stays empty and that case is skipped below.
  if (stat(s_.path().c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev)
    otherFs = "/dev/shm";

  // args is a function, so a case's tree is written only when that case runs, after the cases
  // before it have been refused.
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> args;
    const char* says;
  };
  const std::string root = Root().string();
  const Case cases[] = {
      {"the store's own folder as the new tree", [&] { return std::vector<std::string>{"publish", root, store.VersionDir(59)}; },
       "lies inside the store"},
      {"a tree equal to the live version", [&] { return std::vector<std::string>{"publish", root, Tree(59)}; },
       "holds the same installation as the published version 59"},
      {"a version that goes backwards",
       [&] { return std::vector<std::string>{"publish", root, Tree(60), "--version", "58"}; },
       "version 58 goes backwards: 59 is published already"},
      {"a version published already",
       [&] { return std::vector<std::string>{"publish", root, Tree(60), "--version", "59"}; }, "version 59 goes backwards"},
      {"a version beyond Version.Txt",
       [&] { return std::vector<std::string>{"publish", root, Tree(60), "--version", "100000000"}; },
       "version 100000000 does not fit Version.Txt"},
      {"--from a version never published",
       [&] { return std::vector<std::string>{"publish", root, Tree(60), "--from", "50"}; }, "--from 50: not a published version"},
      {"a link in the tree",
       [&] {
         // A link in the tree that points outside it.
         return std::vector<std::string>{
             "publish", root, treeWith("link", [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / "data" / "x"); })};
       },
       "data/x is a symbolic link"},
      {"a name not in UTF-8",
       [&] {
         // The single byte 0xE9 in the middle of a name is not valid UTF-8; the expected message
         // shows it escaped as \xE9.
         return std::vector<std::string>{"publish", root, treeWith("latin1", [](const fs::path& d) {
                                           WriteFile(d / std::string("Tr\xE9sor.dat"), "x");
                                         })};
       },
       "Tr\\xE9sor.dat is not named in UTF-8"},
      {"two names that differ in case",
       [&] {
         // World.dat beside the tree's data/world.dat: two names that Windows folds into one.
         return std::vector<std::string>{"publish", root, treeWith("case", [](const fs::path& d) {
                                           WriteFile(d / "data" / "World.dat", "x");
                                         })};
       },
       "are one name on Windows"},
      {"a name Windows cannot hold",
       [&] {
         // aux is a reserved device name on Windows, even with an extension.
         return std::vector<std::string>{"publish", root, treeWith("device", [](const fs::path& d) {
                                           WriteFile(d / "data" / "aux.dat", "x");
                                         })};
       },
       "data/aux.dat has a name that a Windows folder cannot hold"},
      {"a roll-back file in the tree",
       [&] {
         // A file named like a roll-back patch at the top of the tree.
         return std::vector<std::string>{"publish", root, treeWith("rtp", [](const fs::path& d) {
                                           WriteFile(d / "60to59.rtp", "x");
                                         })};
       },
       "60to59.rtp is a roll-back file"},
      {"Security.Chk listing a file the tree lacks",
       [&] {
         return std::vector<std::string>{"publish", root, treeWith("check", [](const fs::path& d) {
                                           // An operator-written Security.Chk that lists a file
                                           // the tree does not have.
                                           WriteFile(d / "Security.Chk", "Game.EXE\r\n1\r\ndata\\gone.dat\r\n2\r\nEND\r\n");
                                         })};
       },
       "Security.Chk lists data\\gone.dat, which the tree does not hold"},
      {"a missing tree", [&] { return std::vector<std::string>{"publish", root, root + "-none"}; },
       "cannot be found"},
      {"an unreadable key", [&] { return std::vector<std::string>{"publish", root, Tree(60), "--sign", root + "/none.key"}; },
       "none.key"},
      {"a roll-back to a version never published", [&] { return std::vector<std::string>{"rollback", root, "40"}; },
       "version 40 was never published"},
      {"a roll-back to the live version", [&] { return std::vector<std::string>{"rollback", root, "59"}; },
       "version 59 is not older than the live version 59"},
      {"a roll-back past a version without its roll-back patch",
       [&] { return std::vector<std::string>{"rollback", root, "58"}; },
       "version 59 was published without --rollback: players at 59 hold no 59to58.rtp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every refusal must give exit 2, the expected text on exactly one error line, unchanged
    // served files, and no pending folder left behind.
    const ToolRun run = RunTool(c.args());
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_EQ(ServedBy(store), served) << Describe(ServedBy(store));
    EXPECT_FALSE(fs::exists(store.PendingDir()));
  }

  // Another z3k-release at work on the store.
  {
    // Holds an exclusive flock on the store's lock file, so the tool finds the store busy; closing
    // the descriptor releases the lock.
    const int lock = open(store.LockFile().c_str(), O_RDWR);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const ToolRun run = Publish({Tree(60)});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("another z3k-release is changing"), std::string::npos) << run.err;
    close(lock);
  }
  // The release directory on another file system: files could not be
  // switched into it in one step.
  if (!otherFs.empty()) {
    // The process id in the name keeps concurrent runs from sharing one folder.
    const fs::path elsewhere = fs::path(otherFs) / ("z3k-release-test-" + std::to_string(getpid()));
    fs::create_directories(elsewhere);
    // The real release directory is moved aside and a link to the other file system takes its
    // place; both steps are undone after the run.
    fs::rename(store.ReleasesDir(), Root() / "releases.here");
    fs::create_directory_symlink(elsewhere, store.ReleasesDir());
    const ToolRun run = Publish({Tree(60)});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("releases is on another file system than the store"), std::string::npos) << run.err;
    fs::remove(store.ReleasesDir());
    fs::rename(Root() / "releases.here", store.ReleasesDir());
    fs::remove_all(elsewhere);
  } else {
    // Says why the case was skipped rather than passing silently.
    std::printf("note: /dev/shm is on the same file system here; the other-file-system case is not run\n");
  }
  // Neither the lock case nor the other-file-system case may leave anything served changed.
  EXPECT_EQ(ServedBy(store), served);

  // A live manifest broken by hand (a line naming a missing file): the new
  // release would carry the break, so the check before the switch refuses
  // it, and the patch already moved into the release directory goes again.
  const std::string manifest = ReadFile(store.ReleasesDir() + "/manifest.txt");
  // Appends a step whose patch file does not exist.
  WriteFile(store.ReleasesDir() + "/manifest.txt", manifest + "56 57 56to57.z3p\n");
  const Served broken = ServedBy(store);
  // Publish runs as far as moving the new patch in, then the check before the switch finds the
  // broken line. Served must still equal the broken state, and 59to60.z3p must be gone again.
  const ToolRun run = Publish({Tree(60)});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("56to57.z3p (step 56 -> 57) does not exist"), std::string::npos) << run.err;
  EXPECT_EQ(ServedBy(store), broken);
  EXPECT_FALSE(fs::exists(store.ReleasesDir() + "/59to60.z3p"));
  WriteFile(store.ReleasesDir() + "/manifest.txt", manifest);
  // Once the manifest is restored, the same tree publishes, so the refused attempts left nothing
  // in the way.
  Published({Tree(60)});  // mended, the store publishes again
}

// What a hand can break in a store's release, found by check: a line per
// problem, exit 2, and nothing changed by the check itself.
TEST_F(ReleaseStoreTest, CheckFindsWhatHandsBroke) {
  // None of these versions has --rollback; the saved manifest text is what each case's mend writes
  // back.
  Published({Tree(57), "--version", "57"});
  Published({Tree(58)});
  Published({Tree(59)});
  const release::Store store = OpenStore(Root());
  const std::string rel = store.ReleasesDir();
  const std::string manifest = ReadFile(rel + "/manifest.txt");
  struct Case {
    const char* what;
    std::function<void()> breakIt, mendIt;
    const char* says;
  };
  // Each case breaks one thing, expects check to fail with its line, then mends it and expects
  // check to pass again before the next case, so each case sees only its own problem.
  const Case cases[] = {
      {"the patch server told a version the manifest does not reach",
       [&] { WriteFile(store.AnnounceFile(), store.AnnounceText(60)); },
       [&] { WriteFile(store.AnnounceFile(), store.AnnounceText(59)); },
       "announces 60 but the manifest leads no further than 59"},
      {"a patch named with a last letter t",
       [&] {
         // The patch is copied under a name ending in 't', and the manifest is rewritten to name
         // the copy.
         fs::copy_file(rel + "/58to59.z3p", rel + "/58to59.pat");
         WriteFile(rel + "/manifest.txt", "57 58 57to58.z3p\n58 59 58to59.pat\n");
       },
       [&] {
         fs::remove(rel + "/58to59.pat");
         WriteFile(rel + "/manifest.txt", manifest);
       },
       "58to59.pat (step 58 -> 59) is a library patch, but a name ending in 't'"},
      {"a manifest line naming a missing file",
       [&] { WriteFile(rel + "/manifest.txt", manifest + "56 57 56to57.z3p\n"); },
       [&] { WriteFile(rel + "/manifest.txt", manifest); }, "56to57.z3p (step 56 -> 57) does not exist"},
      {"a step that strands players",
       [&] { WriteFile(rel + "/manifest.txt", "57 58 57to58.z3p\n"); },
       [&] { WriteFile(rel + "/manifest.txt", manifest); }, "the patch server announces 59 but the manifest leads no further than 58"},
      {"a published tree whose Version.Txt was not bumped",
       [&] { WriteFile(store.VersionDir(58) + "/Version.Txt", "57\r\n"); },
       [&] { WriteFile(store.VersionDir(58) + "/Version.Txt", "58\r\n"); }, "58/Version.Txt does not hold 58"},
      {"a damaged patch",
       [&] {
         std::string bytes = ReadFile(rel + "/58to59.z3p");
         // Flipping the low bit of the last byte damages the patch; the mend flips the same bit
         // again, and two XORs with 1 give the original bytes back.
         bytes[bytes.size() - 1] ^= 1;
         WriteFile(rel + "/58to59.z3p", bytes);
       },
       [&] {
         std::string bytes = ReadFile(rel + "/58to59.z3p");
         bytes[bytes.size() - 1] ^= 1;
         WriteFile(rel + "/58to59.z3p", bytes);
       },
       "58to59.z3p (step 58 -> 59) is a damaged patch"},
      {"an interrupted publish",
       [&] {
         // A pending folder whose intent file describes a publish of 60 makes it look as if a
         // publish was cut off.
         fs::create_directories(store.PendingDir());
         WriteFile(store.PendingDir() + "/intent", "action publish\nversion 60\n");
       },
       [&] { fs::remove_all(store.PendingDir()); }, "holds an unfinished publish of 60: the next z3k-release publish or rollback undoes it"},
  };
  // The untouched store must check clean first, so every failure below comes from its own break.
  const ToolRun clean = RunTool({"check", Root().string()});
  ASSERT_EQ(clean.code, 0) << clean.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    const Served broken = ServedBy(store);
    const ToolRun run = RunTool({"check", Root().string()});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // check itself may write nothing, so the store must still equal the broken state it was given.
    EXPECT_EQ(ServedBy(store), broken) << "check changes nothing";
    c.mendIt();
    const ToolRun mended = RunTool({"check", Root().string()});
    // A mend that does not fully restore the store fails here, before the next case runs.
    EXPECT_EQ(mended.code, 0) << mended.err;
  }
}

}  // namespace
}  // namespace release_test
