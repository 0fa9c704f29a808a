// The radio lease between two processes: the second waits out its time and gets the busy text of
// the process-shared half; a release lets it in at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "core/async/timeout.hpp"
#include "core/ble/radio_lease.hpp"
#include "tests/unit/async/test_support.hpp"

// Proves that the radio lease excludes other processes, with the helper ble_lease_holder as the
// second process. Holder starts it, line() waits for its one-line verdict, and closing its
// standard input makes it exit and give up the lease. Both sides must use the same data folder, so
// SetUp() sets XDG_DATA_HOME before any Holder exists and the helper inherits it through environ.
extern char** environ;

namespace halvora::core::ble {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The helper process, talked to through its standard input and output.
class Holder {
 public:
  explicit Holder(int wait_ms) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper. If it inherited the write end
    // of its own input, it would never see that input close and would hold the lease forever.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made here lose the close-on-exec flag, so they alone survive into the helper.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Built next to this test binary.
    const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "ble_lease_holder").string();
    // Named strings, because argv points into them until the spawn is done.
    const std::string arg = std::to_string(wait_ms);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The input must be closed before waitpid(), since the helper exits only at the end of its
  // input; the other order would hang.
  ~Holder() {
    release();
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // Blocks until the helper has printed its outcome, so it also serves to synchronise the two
  // processes. If the helper ends without printing, the result is empty.
  std::string line() {
    std::string s;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  // Setting the descriptor to -1 makes a second call harmless, as when the destructor follows an
  // explicit release.
  void release() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class LeaseProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvora-lease-proc-" + std::to_string(::getpid()));
    // Clears a folder left by an earlier process that had the same id.
    fs::remove_all(dir_);
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  Result<RadioLease> acquire(std::chrono::nanoseconds wait) {
    return async::test::run(rt_, acquire_ble_radio_lease(permits_, wait, rt_));
  }

  fs::path dir_;
  async::Runtime rt_{2, 4};
  std::shared_ptr<async::AsyncSemaphore> permits_ = async::AsyncSemaphore::create(1);
};

TEST_F(LeaseProcessTest, SecondProcessWaitsOutItsTimeThenGetsTheBusyText) {
  // The argument is how long the helper may wait for the lease, not how long it keeps it.
  Holder other(1000);
  ASSERT_EQ(other.line(), "held");
  const auto start = std::chrono::steady_clock::now();
  auto lease = acquire(300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), "BLE error: Bluetooth is busy with another Halvora operation");
  EXPECT_GE(took, 300ms);
  // A failed attempt on the process-shared half must also return the in-process permit.
  EXPECT_EQ(permits_->available(), 1u);

  // Released during the wait: the waiter, polling the lock file (it holds the in-process permit
  // by then), gets the lease long before its own wait runs out.
  auto waiter = std::async(std::launch::async, [this] {
    const auto asked = std::chrono::steady_clock::now();
    auto lease = acquire(60s);
    return std::make_pair(lease.ok(), std::chrono::steady_clock::now() - asked);
  });
  const auto limit = std::chrono::steady_clock::now() + async::test::kHangLimit;
  while (permits_->available() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(permits_->available(), 0u);
  other.release();
  auto [granted, waited] = waiter.get();
  EXPECT_TRUE(granted);
  // Well under the 60 s limit, so the release, not the end of the wait, let the waiter in.
  EXPECT_LT(waited, 30s);
}

TEST_F(LeaseProcessTest, OtherProcessIsRefusedWhileThisOneHoldsTheLease) {
  auto lease = acquire(1s);
  ASSERT_TRUE(lease.ok());
  Holder other(200);
  EXPECT_EQ(other.line(), "BLE error: Bluetooth is busy with another Halvora operation");
}

TEST_F(LeaseProcessTest, CancelledHolderLetsTheOtherProcessIn) {
  auto holder = [](std::shared_ptr<async::AsyncSemaphore> permits, async::Runtime* rt) -> async::Task<void> {
    auto lease = co_await acquire_ble_radio_lease(permits, 1s, *rt);
    EXPECT_TRUE(lease.ok());
    // The sleep outlasts the test, so only cancellation can end this task and drop its lease.
    co_await async::sleep_for(1h);
  };
  EXPECT_FALSE(async::test::run(rt_, async::with_timeout(holder(permits_, &rt_), 150ms)));
  // With no time to wait, the helper succeeds only if the cancelled task has already freed the
  // lease.
  Holder other(0);
  EXPECT_EQ(other.line(), "held");
  EXPECT_EQ(permits_->available(), 1u);
}

}  // namespace
}  // namespace halvora::core::ble
