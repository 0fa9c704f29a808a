// Time-outs: the value in time, nothing after the limit with the operation called off, errors as
// they are.
#include "core/async/timeout.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/result.hpp"
#include "core/async/async_semaphore.hpp"
#include "tests/unit/async/test_support.hpp"

namespace halvora::async {
namespace {

using namespace std::chrono_literals;
using test::run;

// Far beyond any test run: reaching it means the time-out waited when it should not have.
constexpr auto kNever = std::chrono::hours(1);

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

Task<Result<NoDefault>> quick() { co_return Result<NoDefault>(NoDefault(5)); }

TEST(WithTimeout, ReturnsTheValueInTime) {
  Runtime rt(2, 1);
  auto r = run(rt, with_timeout(quick(), kNever));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value().value, 5);
  EXPECT_TRUE(run(rt, with_timeout(sleep_for(0ms), kNever)));
}

// Waits on a semaphore that never opens; notes when it was unwound.
Task<int> wait_forever(std::shared_ptr<AsyncSemaphore> never, std::shared_ptr<std::atomic<bool>> unwound) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  } mark{unwound};
  auto p = co_await never->acquire();
  co_return 1;
}

TEST(WithTimeout, EmptyAfterTheLimitWithTheOperationCancelledBeforeItReturns) {
  Runtime rt(2, 1);
  auto never = AsyncSemaphore::create(0);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto seen = run(rt, [](auto never, auto unwound) -> Task<std::pair<bool, bool>> {
    auto r = co_await with_timeout(wait_forever(never, unwound), 5ms);
    co_return std::pair{r.has_value(), unwound->load()};
  }(never, unwound));
  EXPECT_FALSE(seen.first);
  EXPECT_TRUE(seen.second);

  auto gave_up = run(rt, [](auto never) -> Task<bool> {
    co_return co_await with_timeout([](auto never) -> Task<void> { co_await never->acquire(); }(never), 5ms);
  }(never));
  EXPECT_FALSE(gave_up);
}

// An error is the operation's answer: it comes at once, not as a time-out at the limit.
TEST(WithTimeout, AnErrorOfTheOperationIsRethrownAtOnce) {
  Runtime rt(2, 1);
  auto closed = AsyncSemaphore::create(0);
  closed->close();
  auto what = run(rt, [](auto closed) -> Task<std::string> {
    try {
      co_await with_timeout(closed->acquire(), kNever);
    } catch (const AsyncSemaphore::Closed&) {
      co_return std::string("closed");
    }
    co_return std::string("no error");
  }(closed));
  EXPECT_EQ(what, "closed");
  auto void_what = run(rt, []() -> Task<std::string> {
    try {
      co_await with_timeout([]() -> Task<void> { throw std::runtime_error("link lost"); co_return; }(), kNever);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  }());
  EXPECT_EQ(void_what, "link lost");
}

// Many short time-outs against operations that finish at about the same moment, on several
// threads: each either gives the value or nothing, and nothing held is left behind.
TEST(WithTimeout, RacesAtTheLimitLeaveNothingHeld) {
  Runtime rt(4, 1);
  auto sem = AsyncSemaphore::create(2);
  std::atomic<int> finished{0}, in_time{0};
  std::promise<void> all;
  constexpr int kTasks = 32, kRounds = 30;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&, i]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto p = co_await with_timeout(sem->acquire(), std::chrono::microseconds((i * 7 + r) % 40));
        if (p) {
          ++in_time;
          co_await test::yield();
        }
      }
      if (++finished == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(test::kHangLimit), std::future_status::ready);
  EXPECT_EQ(sem->available(), 2u);
}

}  // namespace
}  // namespace halvora::async
