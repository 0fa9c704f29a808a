// The state-file writer and reader around links, and the clean-up of staging files that a writer
// killed mid-write left behind.
#include "base/state_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvora-state-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    data = root / "data";
    outside = root / "outside";
    fs::create_directories(data);
    fs::create_directories(outside);
  }
  void TearDown() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root);
  }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A process id that certainly belongs to no process: a child that has ended and been reaped.
  static pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }

  // A child that lives until the test ends.
  pid_t living_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    children.push_back(pid);
    return pid;
  }

  // A staging file as a writer leaves it, last changed `age` ago.
  void stage(const fs::path& path, std::chrono::seconds age) {
    std::ofstream(path, std::ios::binary) << "half";
    set_age(path, age);
  }
  static void set_age(const fs::path& path, std::chrono::seconds age) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  fs::path root, data, outside;
  std::vector<pid_t> children;
};

// A link in a state file's place is neither read through nor written through nor replaced: the
// reader and the writer say which file is a link and what to do, and nothing outside changes.
TEST_F(StateFileTest, LinkInTheFilesPlaceIsRefused) {
  std::ofstream(outside / "present.json") << R"({"outside":true})";
  struct Case {
    const char* name;
    fs::path points_to;
  };
  const Case cases[] = {
      {"to a missing file outside", outside / "created.json"},
      {"to a file outside", outside / "present.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = data / "state.json";
    fs::remove(target);
    fs::create_symlink(c.points_to, target);
    const bool existed = fs::exists(c.points_to);

    auto written = replace_file_atomically(target, "{}");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().step, ReplaceFileError::Step::Link);
    EXPECT_EQ(written.error().text,
              target.string() + " is a symbolic link, which Halvora does not follow; put the file itself in its "
                                "place, or remove the link, and try again");
    auto saved = save_json_atomically(target, "{}", "Edge Server list");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Cannot save the Edge Server list: " + written.error().text);
    EXPECT_TRUE(fs::is_symlink(target));

    auto read = read_state_file(target, 1024);
    EXPECT_EQ(read.kind, StateFileBytes::Kind::Unreadable);
    EXPECT_EQ(read.problem, kSymbolicLinkWords);
    EXPECT_TRUE(read.bytes.empty());
    auto limited = read_file_limited(target, 1024, Links::Refuse);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error(), "the file " + std::string(kSymbolicLinkWords));

    EXPECT_EQ(fs::exists(c.points_to), existed);
    if (existed) {
      EXPECT_EQ(contents(c.points_to), R"({"outside":true})");
    }
  }
  EXPECT_FALSE(fs::exists(outside / "created.json"));
  // Following stays the default of the general reader.
  EXPECT_EQ(read_file_limited(data / "state.json", 1024).value(), R"({"outside":true})");
}

// A write removes the staging files that writers who are gone left beside it, and only those.
TEST_F(StateFileTest, StagingFilesOfEndedWritersGoAtTheNextWrite) {
  const auto old = kStaleStagingAge + std::chrono::seconds(60);
  const pid_t ended = ended_pid();
  const pid_t living = living_pid();
  const auto name = [](std::string_view prefix, pid_t pid) {
    return std::string(prefix) + std::to_string(pid) + "-1765000000000000000-3.tmp";
  };
  struct Case {
    const char* what;
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"ended writer", name(".state-", ended), old, true},
      {"living writer", name(".state-", living), old, false},
      {"this process", name(".state-", ::getpid()), old, false},
      {"ended writer, changed a moment ago", name(".state-", ended), std::chrono::seconds(0), false},
      {"another writer's prefix", name(".autostart-", ended), old, false},
      {"not a staging name", ".state-" + std::to_string(ended) + "-x-3.tmp", old, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Two cases share the ended writer's name: the second one lives in a folder of its own.
    const auto folder = i == 3 ? data / "fresh" : data;
    fs::create_directories(folder);
    stage(folder / cases[i].name, cases[i].age);
  }
  // A link with a stale staging name is left, and so is what it points to.
  std::ofstream(outside / "kept") << "outside";
  const auto link = data / (".state-" + std::to_string(ended) + "-1-1.tmp");
  fs::create_symlink(outside / "kept", link);
  set_age(link, old);

  ASSERT_TRUE(replace_file_atomically(data / "state.json", "one").ok());
  ASSERT_TRUE(replace_file_atomically(data / "fresh" / "state.json", "one").ok());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto folder = i == 3 ? data / "fresh" : data;
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder / cases[i].name)), cases[i].removed) << cases[i].what;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(outside / "kept"), "outside");
  EXPECT_EQ(contents(data / "state.json"), "one");
}

// Writers whose staging names have another shape (the sensor manifests' ".pending-<serial>-<stamp>-
// <pid>.tmp", the daemon's "<prefix><pid>-<nanos>.tmp") have theirs removed by the same rules: the
// writer named at its place in the name is gone and the file is old enough.
TEST_F(StateFileTest, StagingNamesOfOtherShapes) {
  const auto old = kStaleStagingAge + std::chrono::seconds(60);
  const std::string ended = std::to_string(ended_pid());
  const std::string living = std::to_string(living_pid());
  const StagingNames manifests{.prefix = ".pending-", .fields = 3, .pid_field = 2};
  const StagingNames daemon{.prefix = ".config-", .fields = 2};
  struct Case {
    const char* what;
    const StagingNames& names;
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"manifest of an ended writer", manifests, ".pending-2701131777-00000001765000000000-" + ended + ".tmp", old,
       true},
      {"manifest of a living writer", manifests, ".pending-2701131777-00000001765000000000-" + living + ".tmp", old,
       false},
      {"manifest, an ended writer's number in the stamp's place", manifests,
       ".pending-2701131777-" + ended + "-" + living + ".tmp", old, false},
      {"manifest itself", manifests, "pending-2701131777-00000001765000000000-" + ended + ".json", old, false},
      {"manifest with a field too many", manifests, ".pending-1-2-3-" + ended + ".tmp", old, false},
      {"daemon config of an ended writer", daemon, ".config-" + ended + "-1765000000000000000.tmp", old, true},
      {"daemon config of a living writer", daemon, ".config-" + living + "-1765000000000000000.tmp", old, false},
      {"daemon config, changed a moment ago", daemon, ".config-" + ended + "-1765000000000000001.tmp",
       std::chrono::seconds(0), false},
      {"daemon config with a field too few", daemon, ".config-" + ended + ".tmp", old, false},
      {"another writer's name", daemon, ".config.toml-" + ended + "-1-2.tmp", old, false},
  };
  for (const auto& c : cases) stage(data / c.name, c.age);
  remove_stale_staging_files(data, manifests);
  remove_stale_staging_files(data, daemon);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(data / c.name), c.removed) << c.what;
}

}  // namespace
}  // namespace halvora
