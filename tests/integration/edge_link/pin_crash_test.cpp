// A process killed in the middle of saving a pin never leaves the store missing or empty.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/edge_link/pin_store.hpp"

namespace halvora::core::edge_link {
namespace {

namespace fs = std::filesystem;

TEST(PinSaveCrashTest, KillAtEveryStepLeavesOldOrNewStore) {
  // The helper is built next to this test.
  const auto crasher_path = fs::read_symlink("/proc/self/exe").parent_path() / "pin_save_crasher";
  ASSERT_TRUE(fs::exists(crasher_path)) << crasher_path;
  const std::string crasher = crasher_path.string();
  const auto root = fs::temp_directory_path() / ("pin-crash-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto store = root / "app.halvora.desktop" / "edge-certificate-pins.json";
  const std::string old_fp(64, 'a'), new_fp(64, 'b');

  auto run_crasher = [&](const std::string& origin, const std::string& fp, const char* stage) {
    const std::string cmd = "'" + crasher + "' '" + root.string() + "' '" + origin + "' " + fp + " " + stage;
    const int status = std::system(cmd.c_str());
    return status;
  };
  ASSERT_EQ(run_crasher("https://old.local", old_fp, "none"), 0);
  const PinMap old_pins{{"https://old.local", old_fp}};
  ASSERT_EQ(read_edge_pins(store), old_pins);

  // Killed after staging, before the rename: the old store is intact.
  const int staged = run_crasher("https://new.local", new_fp, "staged");
  EXPECT_TRUE(WIFSIGNALED(staged) || (WIFEXITED(staged) && WEXITSTATUS(staged) == 128 + SIGKILL)) << staged;
  EXPECT_EQ(read_edge_pins(store), old_pins);

  // Killed after the rename: the new store is complete.
  const int renamed = run_crasher("https://new.local", new_fp, "renamed");
  EXPECT_TRUE(WIFSIGNALED(renamed) || (WIFEXITED(renamed) && WEXITSTATUS(renamed) == 128 + SIGKILL)) << renamed;
  EXPECT_EQ(read_edge_pins(store), (PinMap{{"https://new.local", new_fp}, {"https://old.local", old_fp}}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvora::core::edge_link
