// The task lock and the value guarded by it: exclusion across waits, unlock on drop.
#include "core/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "tests/unit/async/test_support.hpp"

namespace halvora::async {
namespace {

using test::Stepper;

// Reads, waits, then writes: increments are lost unless the lock keeps others out in between.
TEST(AsyncLocked, HoldersAreExclusiveAcrossWaitsOnSeveralThreads) {
  Runtime rt(4, 1);
  AsyncLocked<long> counter(0);
  AsyncMutex plain;
  long plain_counter = 0;
  constexpr int kTasks = 32, kRounds = 25;
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        {
          auto g = co_await counter.lock();
          long v = *g;
          co_await test::yield();
          *g = v + 1;
        }
        {
          auto p = co_await plain.lock();
          long v = plain_counter;
          co_await test::yield();
          plain_counter = v + 1;
        }
      }
      if (++finished == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(test::kHangLimit), std::future_status::ready);
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, kTasks * kRounds);
  EXPECT_EQ(plain_counter, kTasks * kRounds);
}

Task<std::string> append_when_locked(AsyncLocked<std::string>& text, std::string part) {
  auto g = co_await text.lock();
  *g += part;
  co_return *g;
}

TEST(AsyncLocked, GuardUnlocksWhenDroppedOrUnlocked) {
  Stepper st;
  AsyncLocked<std::string> text("a");
  auto g = text.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(text.try_lock());
  auto waiter = st.start(append_when_locked(text, "b"));
  st.poll();
  EXPECT_FALSE(waiter->done);

  g.reset();  // dropping the guard lets the waiter in
  st.poll();
  ASSERT_TRUE(waiter->done);
  EXPECT_EQ(waiter->value.value_or(""), "ab");

  auto h = text.try_lock();
  ASSERT_TRUE(h);
  h->unlock();  // an explicit unlock opens it before the guard goes
  EXPECT_TRUE(text.try_lock());
}

TEST(AsyncMutex, PermitUnlocksWhenDropped) {
  Stepper st;
  AsyncMutex m;
  auto p = m.try_lock();
  ASSERT_TRUE(p);
  EXPECT_FALSE(m.try_lock());
  auto waiter = st.start([](AsyncMutex& m) -> Task<bool> {
    auto q = co_await m.lock();
    co_return static_cast<bool>(q);
  }(m));
  st.poll();
  EXPECT_FALSE(waiter->done);
  p.reset();
  st.poll();
  EXPECT_TRUE(waiter->done);
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace halvora::async
