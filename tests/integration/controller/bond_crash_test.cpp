// A process killed in the middle of recording a bond leaves the old or the new bond file, whole.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Runs a helper program that kills itself at a chosen step of saving a bond, then compares the
// bond file byte for byte. A first, undisturbed save supplies the old text. A kill at the staged
// step must leave that text, and one after the rename must show both bonds.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BondSaveCrashTest, KillAtEachStepLeavesOldOrNewFile) {
  const auto crasher = fs::read_symlink("/proc/self/exe").parent_path() / "bond_save_crasher";
  ASSERT_TRUE(fs::exists(crasher)) << crasher;
  const auto root = fs::temp_directory_path() / ("bond-crash-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto file = root / "app.halvora.desktop" / "qel-ble-authorized-bonds.json";
  auto run = [&](const char* user, const char* gen, const char* stage) {
    const std::string cmd = "'" + crasher.string() + "' '" + root.string() + "' " + user + " F1000A2B " + gen + " " + stage;
    return std::system(cmd.c_str());
  };
  // std::system goes through a shell, so a SIGKILL shows either as the signal itself or as exit
  // status 128 + 9 = 137.
  auto killed = [](int status) {
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  };
  ASSERT_EQ(run("u1", "3", "none"), 0);
  const std::string old_text = "{\n  \"u1:F1000A2B\": {\n    \"bond_gen\": 3\n  }\n}";
  ASSERT_EQ(read_all(file), old_text);

  EXPECT_TRUE(killed(run("u2", "4", "staged")));
  EXPECT_EQ(read_all(file), old_text);

  EXPECT_TRUE(killed(run("u2", "4", "renamed")));
  // Cuts the closing newline and brace, then appends the second entry.
  EXPECT_EQ(read_all(file), old_text.substr(0, old_text.size() - 2) +
                                ",\n  \"u2:F1000A2B\": {\n    \"bond_gen\": 4\n  }\n}");
  fs::remove_all(root);
}

}  // namespace
