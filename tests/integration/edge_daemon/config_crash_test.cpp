// The Edge configuration survives a writer killed mid-update, and two processes staging it at once
// leave one template and nothing else.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edge/config/edge_config.hpp"
#include "edge/daemon/daemon.hpp"

namespace {

namespace fs = std::filesystem;

// Few rounds: each one is a process start; the kill points are exact, so more rounds add little.
constexpr int kCrashRounds = 3;
// Unlike the kill points, the race depends on how the two processes are scheduled, so each round
// can interleave differently.
constexpr int kRaceRounds = 10;

// Built beside this test.
std::string helper() { return (fs::read_symlink("/proc/self/exe").parent_path() / "config_writer_helper").string(); }

// A file that cannot be opened reads as an empty string, which then fails the callers'
// comparisons.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

// Starts a program and returns at once with its pid, which the caller has to hand to wait_for().
// args[0] must be a path, since execv does not search PATH. If it cannot be run, the child exits
// with 127.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // putenv keeps the pointer instead of copying. That holds here because the child's copy of the
    // strings lives until execv, and the parent's environment stays untouched.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Reaps the child and returns the raw wait status, to be taken apart with WIFEXITED, WIFSIGNALED
// and their companions.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class ConfigCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running at the same time apart; the removal that follows clears
    // what an earlier process with the same pid may have left.
    dir_ = fs::temp_directory_path() / ("edge-config-crash-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ConfigCrash, KilledUpdateLeavesTheOldOrTheNewFileWhole) {
  const fs::path path = dir_ / "config.toml";
  const std::string old_text = "[storage]\nsupabase_service_role_key = \"old-key\"\ntimescale_api_key = \"old-token\"\n";
  for (const char* point : {"staged", "renamed"}) {
    for (int round = 0; round < kCrashRounds; ++round) {
      // Written anew each round, because a round killed after the rename leaves the new text
      // behind.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << old_text;
      ::chmod(path.c_str(), 0600);
      const int status = wait_for(start({helper(), "update", path.string(), point}));
      // A normal exit would mean the hook never fired at this point, and the checks below would
      // then prove nothing about a crash.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << " status " << status;
      const std::string now = slurp(path);
      if (std::string(point) == "staged") {
        EXPECT_EQ(now, old_text) << point;
      } else {
        // The new values are expected in single quotes, TOML's literal strings, although the old
        // text used double quotes.
        EXPECT_NE(now.find("supabase_service_role_key = 'new-service-role-key'"), std::string::npos) << now;
        EXPECT_NE(now.find("timescale_api_key = 'new-token'"), std::string::npos) << now;
      }
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // After the rename the path names a different file, so the mode set above has to have been
      // carried over to it.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << point;
      // Whatever the kill left beside it, the loader reads the file.
      EXPECT_TRUE(halvora::edge::config::load_edge_config(path)) << point;
    }
  }
}

TEST_F(ConfigCrash, TwoProcessesStagingAtOnceLeaveOneTemplate) {
  for (int round = 0; round < kRaceRounds; ++round) {
    // A directory of its own for each round, so both processes find no config.toml and have to
    // create it.
    const fs::path profile = dir_ / std::to_string(round);
    const fs::path go = profile / "go";
    fs::create_directories(profile);
    const std::string env = "XDG_DATA_HOME=" + profile.string();
    const pid_t a = start({helper(), "stage", go.string()}, {env});
    const pid_t b = start({helper(), "stage", go.string()}, {env});
    // Both helpers spin until this file exists, so creating it after both have been started lets
    // them begin staging close together.
    std::ofstream(go) << "";
    // Both are reaped before anything is asserted, so a failing round leaves no process behind.
    const int sa = wait_for(a), sb = wait_for(b);
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0 && WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << round;
    const fs::path data = profile / "app.halvora.desktop";
    EXPECT_EQ(slurp(data / "config.toml"), halvora::edge::daemon::kDaemonConfigTemplate) << round;
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      // rfind with position 0 returns 0 exactly when the name starts with the prefix, so this
      // fails on a leftover temporary file.
      EXPECT_NE(name.rfind(".config-", 0), 0u) << round << ": " << name;
    }
  }
}

}  // namespace
