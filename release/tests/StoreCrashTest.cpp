// z3k-release killed at every step of a publish and of a roll-back (a
// forked child that the step hook ends with _exit), then run again: what
// players are served is the old release until the decision, and the next
// run undoes a transaction not yet decided or finishes a decided one, so the
// store ends at the old or at the new release exactly, and checks clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "release/tests/StoreFixture.h"

namespace release_test {
namespace {

using patch_test::Scratch;
using patch_test::WriteTree;

int g_calls = 0;
int g_killAt = -1;
std::vector<std::string> g_steps;

void CountOrDie(const char* step) {
  g_steps.push_back(step);
  if (++g_calls == g_killAt) _exit(77);
}

TEST(ReleaseCrash, KilledAtEveryStepThenRunAgain) {
  Scratch s;
  const fs::path base = s.path() / "base", work = s.path() / "work";
  for (uint32_t v = 57; v <= 59; ++v) WriteTree(s.path() / "trees" / std::to_string(v), Game(v));
  auto tree = [&s](uint32_t v) { return (s.path() / "trees" / std::to_string(v)).string(); };
  {
    const release::Store store = OpenStore(base);
    release::Report r;
    release::PublishOptions o;
    o.tree = tree(57);
    o.versionGiven = true;
    o.version = 57;
    ASSERT_TRUE(release::Publish(store, o, &r));
    o = release::PublishOptions();
    o.tree = tree(58);
    o.rollback = true;
    ASSERT_TRUE(release::Publish(store, o, &r)) << (r.errors.empty() ? "" : r.errors[0]);
  }

  struct Action {
    const char* name;
    std::function<bool(const release::Store&, release::Report*)> run;
  };
  const Action actions[] = {
      {"publish 59 with its roll-back patch and a patch from 57",
       [&](const release::Store& store, release::Report* r) {
         release::PublishOptions o;
         o.tree = tree(59);
         o.rollback = true;
         o.from = {57};
         return release::Publish(store, o, r);
       }},
      {"roll back to 57", [](const release::Store& store, release::Report* r) { return release::RollBack(store, 57, r); }},
  };
  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    // The whole action once, uninterrupted: its steps and where it ends.
    fs::remove_all(work);
    fs::copy(base, work, fs::copy_options::recursive);
    const Served before = ServedBy(OpenStore(work));
    g_steps.clear();
    g_calls = 0;
    g_killAt = -1;
    release::SetStepHook(CountOrDie);
    release::Report r;
    ASSERT_TRUE(action.run(OpenStore(work), &r)) << (r.errors.empty() ? "" : r.errors[0]);
    release::SetStepHook(nullptr);
    const Served after = ServedBy(OpenStore(work));
    const std::vector<std::string> steps = g_steps;
    const size_t decided = std::find(steps.begin(), steps.end(), "committed") - steps.begin();
    ASSERT_LT(decided, steps.size());
    ASSERT_FALSE(before == after);

    for (size_t k = 1; k <= steps.size(); ++k) {
      SCOPED_TRACE("killed at " + steps[k - 1] + " (step " + std::to_string(k) + ")");
      fs::remove_all(work);
      fs::copy(base, work, fs::copy_options::recursive);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        g_calls = 0;
        g_killAt = static_cast<int>(k);
        release::SetStepHook(CountOrDie);
        release::Report ignored;
        action.run(OpenStore(work), &ignored);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << "the child was not killed there";
      const release::Store store = OpenStore(work);
      if (k - 1 < decided) {
        EXPECT_TRUE(ServedBy(store).SameForPlayers(before)) << "served before the decision:\n"
                                                            << Describe(ServedBy(store));
      }
      EXPECT_TRUE(fs::exists(store.PendingDir()));

      // The next run: the transaction undone or finished, and the store
      // checks clean.
      release::Report next;
      ASSERT_TRUE(release::Recover(store, &next)) << (next.errors.empty() ? "" : next.errors[0]);
      ASSERT_EQ(next.notes.empty() ? "" : next.notes.back().substr(0, 6), k - 1 < decided ? "undid " : "finish");
      EXPECT_EQ(ServedBy(store), k - 1 < decided ? before : after);
      EXPECT_FALSE(fs::exists(store.PendingDir()));
      release::Report checked;
      EXPECT_TRUE(release::CheckStore(store, &checked)) << (checked.errors.empty() ? "" : checked.errors[0]);
      if (k - 1 < decided) {
        release::Report again;
        EXPECT_TRUE(action.run(store, &again)) << (again.errors.empty() ? "" : again.errors[0]);
        EXPECT_EQ(ServedBy(store), after);
      }
    }
  }
}

}  // namespace
}  // namespace release_test
