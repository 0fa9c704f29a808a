// The radio lease inside one process: permit, lock file, release order and cancellation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/timeout.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/timing.hpp"
#include "tests/unit/async/test_support.hpp"

namespace halvora::core::ble {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own data folder, runtime and one-permit semaphore, and XDG_DATA_HOME is
// pointed at that folder before a lease is asked for. A lease has two halves, the in-process
// permit and the lock on a file; acquire() takes both and runs the coroutine to its end. Calling
// lock_lease_file() directly takes the file half alone, which lets a test play a rival process
// while the permit stays free. The checks then look at permits_->available() and at a new lock
// attempt to see that both halves come back after a drop, a timeout, an error or a cancellation.
class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name keeps the tests of one
    // process apart.
    dir_ = fs::temp_directory_path() / ("halvora-lease-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a run that ended early under the same process id would break tests that expect
    // a missing folder.
    fs::remove_all(dir_);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // This must be the path the lease derives from XDG_DATA_HOME; otherwise a lock taken here would
  // not collide with acquire().
  fs::path lock_path() const { return dir_ / "data" / "app.halvora.desktop" / kLeaseFileName; }

  Result<RadioLease> acquire(std::chrono::nanoseconds wait) {
    return async::test::run(rt_, acquire_ble_radio_lease(permits_, wait, rt_));
  }

  fs::path dir_;
  async::Runtime rt_{2, 4};
  // With a single permit, a second acquire() in this process waits at the semaphore and does not
  // get as far as the file.
  std::shared_ptr<async::AsyncSemaphore> permits_ = async::AsyncSemaphore::create(1);
};

TEST_F(LeaseTest, FreeRadioIsGrantedAndTheLockFileOutlivesTheLease) {
  // The permission checks below mean something only if the lease itself makes these folders.
  ASSERT_FALSE(fs::exists(lock_path().parent_path()));
  {
    auto lease = acquire(30s);
    ASSERT_TRUE(lease.ok()) << lease.error();
    EXPECT_EQ(permits_->available(), 0u);
    EXPECT_TRUE(fs::exists(lock_path()));
  }
  // The folders made for the lock are the account's alone.
  EXPECT_EQ(fs::status(lock_path().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "data").permissions(), fs::perms::owner_all);
  EXPECT_EQ(permits_->available(), 1u);
  EXPECT_TRUE(fs::exists(lock_path()));
  // Nothing is written to the file; it is the lock on it that counts, not its contents.
  EXPECT_EQ(fs::file_size(lock_path()), 0u);
  // A file left behind by an earlier lease is not a held lock, so even a zero wait succeeds.
  EXPECT_TRUE(acquire(0s).ok());
}

TEST_F(LeaseTest, SecondCallerOfTheProcessGetsTheInProcessBusyText) {
  auto held = acquire(1s);
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  auto second = acquire(200ms);
  ASSERT_FALSE(second.ok());
  // This text has no "BLE error:" front because the wait ended at the permit; a busy file gives
  // the other text.
  EXPECT_EQ(second.error(), "Bluetooth is busy with another operation; try again shortly");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(LeaseTest, TwoOpensInOneProcessConflict) {
  // Both locks are taken by this process, so the lock must belong to the opened file. A lock owned
  // by the process as a whole would let the second call through.
  auto first = lock_lease_file(lock_path(), 0ns);
  ASSERT_TRUE(first.ok());
  const auto start = std::chrono::steady_clock::now();
  auto second = lock_lease_file(lock_path(), 120ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "BLE error: Bluetooth is busy with another Halvora operation");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 120ms);
  // The last poll may end after the deadline, so two poll intervals and 100 ms for a loaded
  // machine are allowed on top of the wait.
  EXPECT_LT(took, 120ms + 2 * kLeasePollInterval + 100ms);
  // A zero wait still makes one attempt.
  first.value().release();
  EXPECT_TRUE(lock_lease_file(lock_path(), 0ns).ok());
}

TEST_F(LeaseTest, FileHeldElsewhereGivesTheProcessBusyTextAndFreesThePermit) {
  auto other = lock_lease_file(lock_path(), 0ns);  // stands in for another process
  ASSERT_TRUE(other.ok());
  auto lease = acquire(150ms);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), "BLE error: Bluetooth is busy with another Halvora operation");
  // The permit was free and was taken before the file was tried, so the failed file wait has to
  // give it back.
  EXPECT_EQ(permits_->available(), 1u);
}

TEST_F(LeaseTest, WaiterGetsTheLeaseWhenTheHolderDropsIt) {
  auto held = std::make_shared<std::optional<RadioLease>>();
  {
    auto first = acquire(1s);
    ASSERT_TRUE(first.ok());
    // The lease is moved out of the result, so that held is its sole owner and reset() really lets
    // the radio go.
    held->emplace(std::move(first).value());
  }
  std::thread releaser([held] {
    std::this_thread::sleep_for(100ms);
    held->reset();
  });
  // This call blocks the test thread, which is why the release has to come from another thread.
  auto second = acquire(5s);
  releaser.join();
  EXPECT_TRUE(second.ok());
}

// Eight commands ask for the radio one after the other while it is held: they get it in the
// order in which they asked, each as the one before lets go.
TEST_F(LeaseTest, WaitingCommandsGetTheRadioInTheOrderTheyAsked) {
  std::optional<RadioLease> held;
  {
    auto first = acquire(1s);
    ASSERT_TRUE(first.ok());
    held.emplace(std::move(first).value());
  }
  // Shared ownership keeps this state alive for tasks that are still running if an ASSERT leaves
  // the test early.
  struct Shared {
    std::mutex m;
    std::vector<int> order;
    std::promise<void> all;
    int finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto all = shared->all.get_future();
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    rt_.spawn([](std::shared_ptr<async::AsyncSemaphore> permits, async::Runtime* rt, std::shared_ptr<Shared> shared,
                 int index) -> async::Task<void> {
      auto lease = co_await acquire_ble_radio_lease(permits, 30s, *rt);
      EXPECT_TRUE(lease.ok()) << index << ": " << (lease.ok() ? "" : lease.error());
      co_await async::sleep_for(2ms);  // the radio is in use a little while
      // Declared after the lease, the guard is destroyed before it, so the index is recorded while
      // this task still holds the radio and the next one cannot overtake it.
      std::lock_guard lk(shared->m);
      shared->order.push_back(index);
      if (++shared->finished == kWaiters) shared->all.set_value();
    }(permits_, &rt_, shared, i));
    const auto limit = std::chrono::steady_clock::now() + async::test::kHangLimit;
    // The next task starts only once this one is queued. Spawned together, the tasks could reach
    // the semaphore in a different order on the runtime's threads.
    while (permits_->waiting() != static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(permits_->waiting(), static_cast<std::size_t>(i + 1));
  }
  // Dropping the first lease starts the chain; each task then frees the radio for the next as it
  // ends.
  held.reset();
  ASSERT_EQ(all.wait_for(async::test::kHangLimit), std::future_status::ready);
  EXPECT_EQ(shared->order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(LeaseTest, CancelledHolderReleasesBothHalves) {
  auto holder = [](std::shared_ptr<async::AsyncSemaphore> permits, async::Runtime* rt) -> async::Task<void> {
    auto lease = co_await acquire_ble_radio_lease(permits, 1s, *rt);
    EXPECT_TRUE(lease.ok());
    // The sleep is far longer than the 100 ms timeout, so only cancellation can end the task and
    // destroy its lease.
    co_await async::sleep_for(1h);  // holds until cancelled
  };
  auto finished = async::test::run(rt_, async::with_timeout(holder(permits_, &rt_), 100ms));
  EXPECT_FALSE(finished);
  EXPECT_EQ(permits_->available(), 1u);
  EXPECT_TRUE(lock_lease_file(lock_path(), 0ns).ok());
}

TEST_F(LeaseTest, CancelledAcquirerHoldsNothing) {
  // With the file taken, the acquirer gets the permit and then waits for the lock, and it is
  // cancelled in that state.
  auto other = lock_lease_file(lock_path(), 0ns);
  ASSERT_TRUE(other.ok());
  auto r = async::test::run(rt_, async::with_timeout(acquire_ble_radio_lease(permits_, 10s, rt_), 100ms));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(permits_->available(), 1u);  // given back at once, while the lock loop still runs
}

TEST_F(LeaseTest, ClosedSemaphoreMeansTheRadioIsUnavailable) {
  permits_->close();
  auto lease = acquire(1s);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), "BLE radio is unavailable");
}

TEST_F(LeaseTest, UnopenableLockFileIsReported) {
  fs::create_directories(dir_);
  // A plain file at this place makes it impossible to create the folder for the lock below it.
  std::ofstream(dir_ / "data") << "a file where the folder should be";
  auto lease = acquire(1s);
  ASSERT_FALSE(lease.ok());
  // Only the front is compared, because the system's own error words follow it.
  EXPECT_EQ(lease.error().rfind("BLE error: cannot open process-shared BLE lease " + lock_path().string() + ": ", 0),
            0u)
      << lease.error();
  EXPECT_EQ(permits_->available(), 1u);
}

// A link planted as the lock file is not followed: nothing is created where it points, the
// text names the file and says what to do, and the status probe does not lock through it either.
TEST_F(LeaseTest, LinkInPlaceOfTheLockFileIsRefused) {
  fs::create_directories(lock_path().parent_path());
  fs::create_directories(dir_ / "outside");
  // The target does not exist yet, so an open that followed the link and created the file would
  // leave a trace here.
  const auto planted = dir_ / "outside" / "created-by-the-lease";
  fs::create_symlink(planted, lock_path());
  auto lease = acquire(1s);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), "BLE error: cannot open process-shared BLE lease " + lock_path().string() +
                               ": the file is a symbolic link, which Halvora does not follow; put the file itself "
                               "in its place, or remove the link, and try again");
  // symlink_status looks at the name itself, so anything created there would be seen, even another
  // link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_TRUE(fs::is_symlink(lock_path()));
  EXPECT_EQ(permits_->available(), 1u);

  // Pointing at a file that exists changes nothing: that file is not locked.
  std::ofstream(planted) << "";
  EXPECT_FALSE(lock_lease_file(lock_path(), 0ns).ok());
  EXPECT_FALSE(lease_file_held_elsewhere());
}

}  // namespace
}  // namespace halvora::core::ble
