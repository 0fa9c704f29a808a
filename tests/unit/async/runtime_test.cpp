// The runtime: tasks on several threads, blocking work on the pool, shutdown.
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "core/async/timeout.hpp"
#include "tests/unit/async/test_support.hpp"

namespace halvora::async {
namespace {

using test::run;

// Two tasks that each wait, blocking their thread, until both are running: only possible when
// they run on two threads at once.
TEST(Runtime, SpawnRunsTasksOnSeveralThreads) {
  Runtime rt(4, 2);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::thread::id ids[2];
  bool met[2] = {false, false};
  std::promise<void> done[2];
  for (int i = 0; i < 2; ++i) {
    rt.spawn([&, i]() -> Task<void> {
      std::unique_lock lk(m);
      ids[i] = std::this_thread::get_id();
      ++arrived;
      cv.notify_all();
      // The wait holds its thread but lets go of the mutex, so the second task can lock it only if
      // another thread runs that task. The first arrival sets arrived to 1 and sleeps; the second
      // sets it to 2, notifies, and finds its own condition already true. On a single thread the
      // first wait would run out and leave met false.
      met[i] = cv.wait_for(lk, test::kHangLimit, [&] { return arrived == 2; });
      done[i].set_value();
      // The body awaits nothing, so this statement is what makes the lambda a coroutine.
      co_return;
    });
  }
  // Waiting for both promises also makes the tasks' writes to ids and met visible here, so they
  // are read without the mutex.
  for (auto& d : done) d.get_future().wait();
  EXPECT_TRUE(met[0]);
  EXPECT_TRUE(met[1]);
  EXPECT_NE(ids[0], ids[1]);
}

// Declaring this constructor removes the default one, so code that first default-constructs a
// result and then assigns it would not compile with this type.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Runtime, BlockingRunsOnThePoolAndResumesOnTheRuntime) {
  Runtime rt(2, 2);
  // The flags start at the opposite of what the test expects, so a step that never ran fails the
  // checks instead of passing by default.
  struct Seen {
    bool inside_on_io = true;
    bool after_on_io = false;
    int value = 0;
    int no_default = 0;
    bool void_ran = false;
  };
  auto seen = run(rt, [](Runtime& rt) -> Task<Seen> {
    Seen s;
    auto io = rt.context().get_executor();
    // The lambda may write to s by reference because the awaiting coroutine stays suspended, with
    // its frame alive, until the work is done.
    s.value = co_await rt.blocking([&] {
      s.inside_on_io = io.running_in_this_thread();
      return 42;
    });
    // Asked again after the await, this tells whether the coroutine was brought back to an io
    // thread or simply went on where the work had run.
    s.after_on_io = io.running_in_this_thread();
    // Results without a default constructor come back as well.
    Result<NoDefault> r = co_await rt.blocking([] { return Result<NoDefault>(NoDefault(7)); });
    s.no_default = r.ok() ? r->value : -1;
    co_await rt.blocking([&] { s.void_ran = true; });
    co_return s;
  }(rt));
  EXPECT_FALSE(seen.inside_on_io);
  EXPECT_TRUE(seen.after_on_io);
  EXPECT_EQ(seen.value, 42);
  EXPECT_EQ(seen.no_default, 7);
  EXPECT_TRUE(seen.void_ran);
}

TEST(Runtime, BlockingExceptionReachesTheAwaitingTask) {
  Runtime rt(2, 2);
  auto message = run(rt, [](Runtime& rt) -> Task<std::string> {
    try {
      // The return type is spelled out because a lambda that only throws would be deduced as void,
      // and this call is meant to cover work with a result.
      co_await rt.blocking([]() -> int { throw std::runtime_error("port vanished"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  }(rt));
  EXPECT_EQ(message, "port vanished");
}

TEST(Runtime, ManyBlockingCallsFromManyTasks) {
  Runtime rt(4, 4);
  std::atomic<int> sum{0};
  std::atomic<int> finished{0};
  std::promise<void> all;
  constexpr int kTasks = 32;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&, i]() -> Task<void> {
      // Task i adds its own number ten times; sum is atomic because the tasks add to it from
      // several threads.
      for (int k = 0; k < 10; ++k) sum += co_await rt.blocking([i] { return i; });
      // The atomic increment gives each task a different count, so exactly one sees 32 and sets
      // the promise; setting it twice would throw.
      if (++finished == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(test::kHangLimit), std::future_status::ready);
  // The numbers 0 to 31 add up to 496, and ten rounds make 4960; a lost or mixed-up result would
  // change the total.
  EXPECT_EQ(sum.load(), 10 * (kTasks * (kTasks - 1) / 2));
}

// shutdown() returns only after the io threads stopped and running blocking work ended; nothing
// of the runtime runs afterwards.
TEST(Runtime, ShutdownJoinsIoThreadsAndBlockingWork) {
  Runtime rt(2, 2);
  std::atomic<long> ticks{0};
  std::atomic<bool> started{false}, blocking_done{false};
  rt.spawn([&]() -> Task<void> {
    for (;;) {
      // This loop has no exit of its own, so only the shutdown can stop the count.
      ++ticks;
      co_await sleep_for(std::chrono::milliseconds(1));
    }
  });
  rt.spawn([&]() -> Task<void> {
    co_await rt.blocking([&] {
      started = true;
      // Long enough that the work is normally still running when shutdown is called, so a shutdown
      // that did not wait would leave blocking_done false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      blocking_done = true;
    });
  });
  while (!started || ticks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rt.shutdown();
  EXPECT_TRUE(blocking_done);
  long after = ticks;
  // A loop still alive would tick about once per millisecond, so 20 ms is ample for it to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), after);
  rt.shutdown();  // a second call is harmless
}

// Lane tasks share one thread that is none of the io threads, come back to it from blocking work,
// and stop with shutdown like any other task.
TEST(Runtime, LaneTasksShareOneThreadAndStopWithShutdown) {
  Runtime rt(2, 2);
  std::mutex m;
  std::vector<std::thread::id> lane_ids;
  std::thread::id io_id;
  std::atomic<long> ticks{0};
  std::promise<void> done[2];
  for (int i = 0; i < 2; ++i) {
    rt.spawn_on_lane([&, i]() -> Task<void> {
      auto note = [&] {
        // The lock keeps lane_ids sound even if the tasks wrongly run on different threads, so
        // that such a fault shows up as differing ids and not as a data race.
        std::lock_guard lk(m);
        lane_ids.push_back(std::this_thread::get_id());
      };
      note();
      auto answer = [] { return 1; };
      // The operation is kept in a variable and awaited in a later statement, when the temporaries
      // of this one are gone.
      auto op = rt.blocking(std::move(answer));
      co_await std::move(op);
      note();
      // Set only after the second note, so once both futures are ready all the ids have been
      // recorded.
      done[i].set_value();
      for (;;) {
        ++ticks;
        co_await sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(test::kHangLimit), std::future_status::ready);
  io_id = run(rt, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  rt.shutdown();
  // Two tasks note their thread twice each, before and after the blocking call.
  ASSERT_EQ(lane_ids.size(), 4u);
  for (auto id : lane_ids) EXPECT_EQ(id, lane_ids.front());
  EXPECT_NE(lane_ids.front(), io_id);
  const long after = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), after);
}

TEST(Runtime, FailingTaskIsLoggedAndOthersGoOn) {
  Runtime rt(2, 1);
  rt.spawn([]() -> Task<void> {
    // The co_return below is never reached, but it makes the lambda a coroutine, so the exception
    // is raised inside the task and not in the call that creates it.
    throw std::runtime_error("boom");
    co_return;
  }, "failing");
  EXPECT_EQ(run(rt, []() -> Task<int> { co_return 3; }()), 3);
}

}  // namespace
}  // namespace halvora::async
