// What the server threads share, under real threads: the reply budget and
// the turns at the head of replies stay exact however the threads
// interleave (run again under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "server/patchd/ReplyBudget.h"
#include "server/patchd/ReplyTurns.h"

namespace {

// Threads read the clock at slightly different moments: a time a little
// earlier than one already seen must refill nothing (taken as a wrap of
// the clock, it would fill every bucket).
TEST(ReplyBudget, AnEarlierTimeFromAnotherThreadRefillsNothing) {
  ReplyBudget perAddress(1000, 100, 10, 1000000);
  EXPECT_EQ(perAddress.Take(1, 100, 5000), BudgetCheck::kTaken);
  EXPECT_EQ(perAddress.Take(1, 1, 4999), BudgetCheck::kAddressSpent);
  EXPECT_EQ(perAddress.Take(1, 2, 5002), BudgetCheck::kTaken) << "2 ms at 1000 bytes a second";
  EXPECT_EQ(perAddress.Take(1, 1, 5001), BudgetCheck::kAddressSpent);

  ReplyBudget global(1000000, 1000000, 10, 1000);
  EXPECT_EQ(global.Take(1, 1000, 5000), BudgetCheck::kTaken);
  EXPECT_EQ(global.Take(2, 1, 4990), BudgetCheck::kGlobalSpent);
}

constexpr uint32_t kHosts = 4, kReply = 37;

struct Taken {
  uint64_t taken[kHosts] = {};
  double seconds = 0;
};

// Four threads take replies for the ports of a few addresses as fast as
// they can for 300 ms.
Taken Hammer(ReplyBudget* budget) {
  std::atomic<uint64_t> taken[kHosts] = {};
  const uint32_t start = platform::NowMs();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; platform::NowMs() - start < 300; ++i) {
        const uint32_t host = (i + t) % kHosts;
        if (budget->Take(host, kReply, platform::NowMs()) == BudgetCheck::kTaken) taken[host] += kReply;
        budget->Sweep(platform::NowMs());
      }
    });
  }
  for (auto& t : threads) t.join();
  Taken r;
  r.seconds = (platform::NowMs() - start) / 1000.0;
  for (uint32_t h = 0; h < kHosts; ++h) r.taken[h] = taken[h];
  return r;
}

TEST(ReplyBudget, SharedByThreadsStaysWithinItsBounds) {
  constexpr uint32_t kRate = 20000, kBurst = 5000, kGlobal = 50000, kPlenty = 1u << 30;
  ReplyBudget perAddress(kRate, kBurst, 100, kPlenty);
  const Taken a = Hammer(&perAddress);
  for (uint32_t h = 0; h < kHosts; ++h) {
    EXPECT_LE(a.taken[h], kBurst + kRate * a.seconds + kReply) << "address " << h;
    EXPECT_GT(a.taken[h], kBurst + kRate * 0.25) << "address " << h << ": the budget is used, not starved";
  }

  ReplyBudget global(kPlenty, kPlenty, 100, kGlobal);
  const Taken g = Hammer(&global);
  uint64_t total = 0;
  for (uint64_t t : g.taken) total += t;
  EXPECT_LE(total, kGlobal * (1 + g.seconds) + kReply);
  EXPECT_GT(total, kGlobal * 1.25) << "the budget is used, not starved";
}

TEST(ReplyTurns, ThreadsShareOneSpread) {
  ReplyTurns turns({3, 1});
  std::atomic<uint64_t> heads[2] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++heads[turns.Next()];
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(heads[0].load(), 30000u);
  EXPECT_EQ(heads[1].load(), 10000u);
}

}  // namespace
