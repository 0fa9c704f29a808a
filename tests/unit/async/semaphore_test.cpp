// The task semaphore: exclusion, hand-over on release, cancelled waiters, holders that fail or
// vanish, close, and many tasks contending on several threads.
#include "core/async/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/timeout.hpp"
#include "tests/unit/async/test_support.hpp"

namespace halvora::async {
namespace {

using namespace std::chrono_literals;
using test::Stepper;
using Sem = std::shared_ptr<AsyncSemaphore>;

Task<bool> acquire_once(Sem sem) {
  auto p = co_await sem->acquire();
  co_return static_cast<bool>(p);
}

TEST(AsyncSemaphore, OnePermitAdmitsOneHolderAndWakesTheWaiterOnRelease) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem->try_acquire());

  auto waiter = st.start(acquire_once(sem));
  st.poll();
  EXPECT_FALSE(waiter->done);  // waits while the permit is out

  held.reset();
  st.poll();
  ASSERT_TRUE(waiter->done);
  EXPECT_TRUE(waiter->value.value_or(false));
  EXPECT_EQ(sem->available(), 1u);  // and gave it back when its guard went
}

TEST(AsyncSemaphore, TryAcquireCountsPermits) {
  auto sem = AsyncSemaphore::create(2);
  auto a = sem->try_acquire();
  auto b = sem->try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(sem->try_acquire());
  a->release();
  EXPECT_EQ(sem->available(), 1u);
  auto c = sem->try_acquire();
  EXPECT_TRUE(c);
  // Moving a permit moves the claim, it does not duplicate it.
  AsyncSemaphore::Permit moved = std::move(*c);
  c.reset();
  EXPECT_EQ(sem->available(), 0u);
  moved = AsyncSemaphore::Permit();
  EXPECT_EQ(sem->available(), 1u);
}

// Eight tasks queue up one after the other behind a held permit: each release hands the permit to
// the task that has waited longest, and neither try_acquire nor a task that comes later gets past
// the queue.
Task<void> enter_in_turn(Sem sem, int index, std::shared_ptr<std::vector<int>> order) {
  auto p = co_await sem->acquire();
  order->push_back(index);
  co_await test::yield();  // the others run meanwhile and must still wait
}

TEST(AsyncSemaphore, WaitersAreServedFirstComeFirstServed) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto held = sem->try_acquire();
  auto order = std::make_shared<std::vector<int>>();
  std::vector<std::shared_ptr<test::Outcome<void>>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(st.start(enter_in_turn(sem, i, order)));
    st.poll();
    EXPECT_EQ(sem->waiting(), static_cast<size_t>(i + 1));
  }
  held.reset();
  EXPECT_FALSE(sem->try_acquire()) << "try_acquire took the permit handed to the oldest waiter";
  EXPECT_EQ(sem->available(), 0u);
  auto late = st.start(enter_in_turn(sem, 8, order));  // arrives after the release: queues last
  st.poll();
  for (auto& t : tasks) EXPECT_TRUE(t->done);
  ASSERT_TRUE(late->done);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_EQ(sem->waiting(), 0u);
  EXPECT_TRUE(sem->try_acquire());
}

// A waiter that gives up leaves its place; the ones behind it keep their order.
TEST(AsyncSemaphore, AWaiterThatGivesUpLeavesTheQueueInOrder) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto held = sem->try_acquire();
  auto order = std::make_shared<std::vector<int>>();
  auto first = st.start(enter_in_turn(sem, 0, order));
  st.poll();
  asio::cancellation_signal sig;
  bool second_done = false;
  asio::co_spawn(st.context(), enter_in_turn(sem, 1, order),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { second_done = true; }));
  st.poll();
  auto third = st.start(enter_in_turn(sem, 2, order));
  st.poll();
  EXPECT_EQ(sem->waiting(), 3u);
  sig.emit(asio::cancellation_type::terminal);
  st.poll();
  EXPECT_TRUE(second_done);
  EXPECT_EQ(sem->waiting(), 2u);
  held.reset();
  st.poll();
  EXPECT_TRUE(first->done && third->done);
  EXPECT_EQ(*order, (std::vector<int>{0, 2}));
  EXPECT_EQ(sem->available(), 1u);
}

// The ways a waiting task is called off. Each must leave the permit for the next waiter.
struct CancelCase {
  std::string name;
  // Starts a waiter that is called off; returns what makes it give up (run before releasing).
  std::function<std::function<void()>(Stepper&, Sem)> start;
};

Task<bool> acquire_with_timeout(Sem sem) {
  auto p = co_await with_timeout(sem->acquire(), 10ms);
  co_return p.has_value();
}

Task<int> acquire_or_other(Sem sem, std::shared_ptr<AsyncSemaphore> other) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (sem->acquire() || other->acquire());
  co_return static_cast<int>(r.index());
}

const CancelCase kCancelCases[] = {
    {"TimeoutExpires",
     [](Stepper& st, Sem sem) -> std::function<void()> {
       auto w = st.start(acquire_with_timeout(sem));
       return [&st, w] {
         st.run_until([&] { return w->done; });
         EXPECT_FALSE(w->value.value_or(true));
       };
     }},
    {"RaceLost",
     [](Stepper& st, Sem sem) -> std::function<void()> {
       auto other = AsyncSemaphore::create(1);
       auto blocker = std::make_shared<std::optional<AsyncSemaphore::Permit>>(other->try_acquire());
       auto w = st.start(acquire_or_other(sem, other));
       return [&st, w, blocker] {
         blocker->reset();  // the other branch wins
         st.poll();
         EXPECT_TRUE(w->done);
         EXPECT_EQ(w->value.value_or(-1), 1);
       };
     }},
    {"CancellationSignal",
     [](Stepper& st, Sem sem) -> std::function<void()> {
       auto sig = std::make_shared<asio::cancellation_signal>();
       auto done = std::make_shared<bool>(false);
       asio::co_spawn(st.context(), acquire_once(sem),
                      asio::bind_cancellation_slot(sig->slot(), [done](std::exception_ptr, bool) { *done = true; }));
       return [&st, sig, done] {
         st.poll();
         sig->emit(asio::cancellation_type::terminal);
         st.poll();
         EXPECT_TRUE(*done);
       };
     }},
};

class SemaphoreCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(SemaphoreCancel, CancelledWaiterTakesNoPermitAndTheNextOneGetsIt) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto held = sem->try_acquire();
  auto give_up = GetParam().start(st, sem);
  st.poll();
  auto next = st.start(acquire_once(sem));
  st.poll();
  give_up();
  EXPECT_EQ(sem->available(), 0u);  // the permit is still out with the test
  EXPECT_FALSE(next->done);

  held.reset();
  st.poll();
  ASSERT_TRUE(next->done);
  EXPECT_TRUE(next->value.value_or(false));
  EXPECT_EQ(sem->available(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, SemaphoreCancel, testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return info.param.name; });

// A waiter already woken by a release, then cancelled before it ran: it takes the permit and
// gives it back as it unwinds, so the next waiter still gets in.
Task<void> acquire_then_wait(Sem sem, std::shared_ptr<AsyncSemaphore> never) {
  auto p = co_await sem->acquire();
  auto q = co_await never->acquire();  // throws at once: the task is cancelled
}

TEST(AsyncSemaphore, WaiterCancelledAfterItsWakeUpPassesThePermitOn) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto never = AsyncSemaphore::create(0);
  auto held = sem->try_acquire();
  asio::cancellation_signal sig;
  bool first_done = false;
  asio::co_spawn(st.context(), acquire_then_wait(sem, never),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { first_done = true; }));
  st.poll();
  auto next = st.start(acquire_once(sem));
  st.poll();
  held.reset();                                   // wakes both waiters...
  sig.emit(asio::cancellation_type::terminal);  // ...and calls off the first before it ran
  st.poll();
  EXPECT_TRUE(first_done);
  ASSERT_TRUE(next->done);
  EXPECT_TRUE(next->value.value_or(false));
  EXPECT_EQ(sem->available(), 1u);
}

// A holder gives its permit back however its task ends.
Task<void> hold_and_throw(Sem sem) {
  auto p = co_await sem->acquire();
  co_await test::yield();
  throw std::runtime_error("device gone");
}

Task<void> hold_forever(Sem sem) {
  auto p = co_await sem->acquire();
  auto never = AsyncSemaphore::create(0);
  co_await never->acquire();
}

TEST(AsyncSemaphore, HolderThatThrowsReleases) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto t = st.start(hold_and_throw(sem));
  st.poll();
  ASSERT_TRUE(t->done);
  EXPECT_TRUE(t->error);
  EXPECT_EQ(sem->available(), 1u);
}

TEST(AsyncSemaphore, HolderCancelledByTimeoutReleasesBeforeTheTimeoutReturns) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto t = st.start([](Sem sem) -> Task<size_t> {
    auto r = co_await with_timeout(hold_forever(sem), 10ms);
    co_return r ? 99 : sem->available();
  }(sem));
  st.run_until([&] { return t->done; });
  EXPECT_EQ(t->value.value_or(0), 1u);
}

TEST(AsyncSemaphore, HolderWhoseTaskIsDestroyedReleases) {
  auto sem = AsyncSemaphore::create(1);
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, hold_forever(sem), asio::detached);
    ctx.poll();
    EXPECT_EQ(sem->available(), 0u);
  }  // the context goes with the suspended task in it
  EXPECT_EQ(sem->available(), 1u);
}

TEST(AsyncSemaphore, CloseWakesWaitersWithClosed) {
  Stepper st;
  auto sem = AsyncSemaphore::create(1);
  auto held = sem->try_acquire();
  auto a = st.start(acquire_once(sem));
  auto b = st.start(acquire_once(sem));
  st.poll();
  sem->close();
  st.poll();
  for (auto& w : {a, b}) {
    ASSERT_TRUE(w->done);
    ASSERT_TRUE(w->error);
    EXPECT_THROW(std::rethrow_exception(w->error), AsyncSemaphore::Closed);
  }
  EXPECT_FALSE(sem->try_acquire());
  auto late = st.start(acquire_once(sem));
  st.poll();
  ASSERT_TRUE(late->error);
  EXPECT_THROW(std::rethrow_exception(late->error), AsyncSemaphore::Closed);
  held.reset();  // a permit out at close goes back quietly
}

// Many tasks on several threads, some giving up on a short time-out and trying again: never more
// holders than permits, and every task gets in.
class SemaphoreStress : public testing::TestWithParam<size_t> {};

TEST_P(SemaphoreStress, NoMoreHoldersThanPermitsAndEveryoneGetsIn) {
  const size_t permits = GetParam();
  constexpr int kTasks = 48;
  constexpr int kRounds = 20;
  Runtime rt(4, 1);
  auto sem = AsyncSemaphore::create(permits);
  std::atomic<int> inside{0}, most{0}, entries{0}, finished{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&, i]() -> Task<void> {
      for (int round = 0; round < kRounds; ++round) {
        std::optional<AsyncSemaphore::Permit> p;
        if ((i + round) % 3 == 0) {
          while (!p) p = co_await with_timeout(sem->acquire(), std::chrono::microseconds(50 * (i % 4)));
        } else {
          p = co_await sem->acquire();
        }
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++entries;
        co_await test::yield();
        --inside;
      }
      if (++finished == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(test::kHangLimit), std::future_status::ready);
  EXPECT_LE(most.load(), static_cast<int>(permits));
  EXPECT_EQ(entries.load(), kTasks * kRounds);
  EXPECT_EQ(sem->available(), permits);
}

INSTANTIATE_TEST_SUITE_P(Permits, SemaphoreStress, testing::Values(1, 3));

}  // namespace
}  // namespace halvora::async
