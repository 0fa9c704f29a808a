/*
 * Checks how DirectoryWatch reports changes in a real folder under the system's temporary path.
 * Each test starts a watch with watch(), changes the folder through ordinary file calls, then asks
 * changed() and watching() for the outcome. A call to changed() consumes what is pending, so the
 * order of the calls is part of each check. Without a running watch the answer is always
 * "changed", which makes a caller read again rather than miss something.
 */
#include "platform/paths/dir_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace halvora::platform {
namespace {

namespace fs = std::filesystem;

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dir-watch-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that stopped before TearDown may have left a
    // folder of the same name.
    fs::remove_all(root_);
    dir_ = root_ / "state";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "store.json") << "{}";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, dir_;
};

TEST_F(DirectoryWatchTest, EveryKindOfChangeInTheFolderIsReportedOnce) {
  const std::function<void(const fs::path&)> changes[] = {
      [](const fs::path& d) { std::ofstream(d / "new.json") << "x"; },
      [](const fs::path& d) { std::ofstream(d / "store.json", std::ios::app) << " "; },
      [](const fs::path& d) {
        std::ofstream(d / ".stage.tmp") << "{\"a\":1}";
        fs::rename(d / ".stage.tmp", d / "store.json");
      },
      [](const fs::path& d) { fs::remove(d / "store.json"); },
      [](const fs::path& d) { ::chmod((d / "store.json").c_str(), 0); },
      [](const fs::path& d) { fs::rename(d / "store.json", d / "aside.json"); },
  };
  int kind = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE("change " + std::to_string(kind++));
    // Restores the file that an earlier change removed, renamed or replaced. It comes before
    // watch(), or this write would itself be reported.
    std::ofstream(dir_ / "store.json") << "{}";
    DirectoryWatch watch;
    ASSERT_TRUE(watch.watch(dir_));
    EXPECT_FALSE(watch.changed());
    change(dir_);
    EXPECT_TRUE(watch.changed());  // made before the call, so seen by it
    // One call takes in the whole change, even when it made several events, as the staged write
    // and rename do.
    EXPECT_FALSE(watch.changed());
    EXPECT_TRUE(watch.watching());
  }
}

TEST_F(DirectoryWatchTest, WithoutARunningWatchEveryCallSaysChanged) {
  DirectoryWatch none;
  EXPECT_TRUE(none.changed());
  EXPECT_FALSE(none.watch(root_ / "missing"));
  EXPECT_TRUE(none.changed());
  EXPECT_TRUE(none.changed());

  // The folder removed, or moved away from its path: the watch ends and stays ended.
  const std::function<void()> endings[] = {[this] { fs::remove_all(dir_); },
                                           [this] { fs::rename(dir_, root_ / "moved"); }};
  for (const auto& end : endings) {
    fs::remove_all(root_ / "moved");
    // The first ending deletes the folder, so each round needs a new one.
    fs::create_directories(dir_);
    DirectoryWatch watch;
    ASSERT_TRUE(watch.watch(dir_));
    EXPECT_FALSE(watch.changed());
    end();
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.watching());
    EXPECT_TRUE(watch.changed());
  }
}

TEST_F(DirectoryWatchTest, WatchingAnotherFolderForgetsTheFirst) {
  const auto other = root_ / "other";
  fs::create_directories(other);
  DirectoryWatch watch;
  ASSERT_TRUE(watch.watch(dir_));
  std::ofstream(dir_ / "a") << "1";  // pending when the watch moves
  ASSERT_TRUE(watch.watch(other));
  // The event for "a" belonged to the first folder and must not carry over to the new watch.
  EXPECT_FALSE(watch.changed());
  std::ofstream(dir_ / "b") << "1";
  EXPECT_FALSE(watch.changed());
  std::ofstream(other / "c") << "1";
  EXPECT_TRUE(watch.changed());
}

TEST_F(DirectoryWatchTest, AChildForkedWithoutExecLeavesTheParentsEventsAlone) {
  DirectoryWatch watch;
  ASSERT_TRUE(watch.watch(dir_));
  // Left pending across the fork. A child shares its parent's open file descriptions, so the
  // parent's last check fails if the child's call consumes this event.
  std::ofstream(dir_ / "new.json") << "x";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips TearDown and would otherwise delete the folder
  // under the parent.
  if (child == 0) {
    // The child's own answer is still right: it has no watch of its own yet.
    ::_exit(watch.changed() && !watch.watching() ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure that the child's changed() came before the parent's.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watching());
}

}  // namespace
}  // namespace halvora::platform
