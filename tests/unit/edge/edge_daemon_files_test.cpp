// The daemon's files, autostart entries and status, and the stack status from files, in a temporary
// profile (no processes are started here; tests/integration/edge_daemon drives those).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "edge/daemon/daemon.hpp"
#include "edge/stack/stack_status.hpp"
#include "platform/autostart/autostart.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::edge {
namespace {

namespace fs = std::filesystem;

// Runs the daemon's file handling, the autostart entries and the stack status against a temporary
// profile and compares files, modes, texts and JSON with fixed expectations. Profile points the
// environment variables into its own folder before each test, so functions that take no path work
// below data_ and autostart_. A test prepares files with write, calls the function and reads the
// outcome back through slurp, which gives an empty string for a file it cannot open. The quoting
// test needs no profile and works on strings alone.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

// The framework builds a new Profile for each test, so no file passes from one to the next. The
// environment belongs to the whole process, which is why SetUp sets it again every time.
class Profile : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"edge-profile"};  // this test's own, removed with the fixture
  void SetUp() override {
    // root_ comes first because the environment values and the two paths below are built from it.
    root_ = folder_.path();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HALVORA_EDGE_DIR", (root_ / "no-bundle").c_str(), 1);
    ::unsetenv("ProgramData");
    // Neither folder is created here, so a test that writes nothing sees the state of a first
    // start.
    data_ = root_ / "data" / "app.halvora.desktop";
    autostart_ = root_ / "config" / "autostart";
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root_, data_, autostart_;
};

// Two escapings stack up. Inside quotes a backslash goes before a quote, dollar, backtick or
// backslash, and then the entry's string rules double each backslash. So $ becomes two backslashes
// and $, and a single backslash becomes four. A percent sign is doubled, since a single one starts
// a field code.
TEST(DesktopExec, QuotesByTheDesktopEntryRules) {
  struct Case {
    std::string arg;
    // Forces the quotes even when no character needs them, as in the second row. Without it, a
    // space, a special character or an empty argument brings them.
    bool always;
    std::string want;
  };
  const Case cases[] = {
      {"--background", false, "--background"},
      {"/usr/bin/halvora-desktop", true, "\"/usr/bin/halvora-desktop\""},
      {"/opt/My Apps/halvora", false, "\"/opt/My Apps/halvora\""},
      {"/a\"b", false, "\"/a\\\\\"b\""},
      {"/a$b`c", false, "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", false, "\"/a\\\\\\\\b\""},
      {"/100%", false, "\"/100%%\""},
      {"", false, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_argument(c.arg, c.always), c.want) << c.arg;
}

TEST_F(Profile, LoginItemStartsThisProgramHiddenAndRespectsTheSwitchedOffEntry) {
  ASSERT_TRUE(daemon::register_login_item());
  const auto entry = autostart_ / "app.halvora.desktop.login.desktop";
  const std::string text = slurp(entry);
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink returns -1 on failure and writes no terminating zero, so the length is checked here
  // and then used to build each string.
  ASSERT_GT(n, 0);
  EXPECT_NE(text.find("Exec=\"" + std::string(self, static_cast<std::size_t>(n)) + "\" --background\n"), std::string::npos)
      << text;
  EXPECT_TRUE(daemon::read_edge_daemon_status().login_item_installed);
  EXPECT_EQ(daemon::read_edge_daemon_status().detail, "Halvora starts at login; the edge daemon is not installed");
  // Reading the entry back gives the bare program path, with the quotes and the --background
  // argument removed.
  EXPECT_EQ(platform::autostart_entry_program(daemon::kLoginItemLabel), std::string(self, static_cast<std::size_t>(n)));

  // Either key marks an entry the user switched off. Registration then still reports success but
  // leaves the file byte for byte, even though its Exec names another program.
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    const std::string disabled = "[Desktop Entry]\nType=Application\nExec=/old --background\n" + std::string(off);
    write(entry, disabled);
    ASSERT_TRUE(daemon::register_login_item());
    EXPECT_EQ(slurp(entry), disabled) << off;
  }
}

TEST_F(Profile, StagingCreatesTheTemplateOnceAndNeverReplaces) {
  auto staged = daemon::stage_daemon_config();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(slurp(*staged), daemon::kDaemonConfigTemplate);
  // Pins the template's length, so a change to the template needs a change here too.
  EXPECT_EQ(fs::file_size(*staged), 176u);
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder and the configuration
  // are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write(*staged, "[storage]\nmine = \"yes\"\n");
  ASSERT_TRUE(daemon::stage_daemon_config());
  EXPECT_EQ(slurp(*staged), "[storage]\nmine = \"yes\"\n");
  // The staging above ran twice, once creating and once keeping the file, and neither run may
  // leave its temporary file.
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_NE(e.path().filename().string().rfind(".config-", 0), 0u) << e.path();
}

// A configuration staged by a process that died before it was put in place is removed when the
// configuration is next staged, once it is old; other files stay.
TEST_F(Profile, StagingRemovesWhatAnEndedStagingLeft) {
  // A child that exits at once supplies a process id that is known to have ended. _exit keeps the
  // child from running the test program's exit handlers or flushing its copied output buffers.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  // Until it is waited for, an ended child still holds its process id and could pass for a running
  // one.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto age = [](const fs::path& p, std::chrono::seconds by) {
    const auto when = fs::last_write_time(p) - by;
    fs::last_write_time(p, when);
  };
  // The name carries the id of the process that staged the file. Removal needs an ended process
  // and an old file: stale meets both, fresh is too new, and own belongs to this running process.
  const std::string stale = ".config-" + std::to_string(ended) + "-1765000000000000000.tmp";
  const std::string fresh = ".config-" + std::to_string(ended) + "-1765000000000000001.tmp";
  const std::string own = ".config-" + std::to_string(::getpid()) + "-1765000000000000000.tmp";
  for (const auto& name : {stale, fresh, own, std::string("notes.tmp")}) write(data_ / name, "[storage]\n");
  // fresh is left out on purpose and keeps the time at which it was just written.
  for (const auto& name : {stale, own, std::string("notes.tmp")}) age(data_ / name, std::chrono::minutes(5));

  ASSERT_TRUE(daemon::stage_daemon_config());
  EXPECT_FALSE(fs::exists(data_ / stale));
  for (const auto& name : {fresh, own, std::string("notes.tmp")}) EXPECT_TRUE(fs::exists(data_ / name)) << name;
}

TEST_F(Profile, StagingRefusesUnsafePlaces) {
  // A folder in the configuration's place is refused, not replaced.
  fs::create_directories(data_ / "config.toml");
  auto r = daemon::stage_daemon_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to use unsafe config file " + (data_ / "config.toml").string());
  fs::remove_all(data_);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(data_.parent_path());
  // The link leads to an ordinary existing folder, so following it would work; the refusal is for
  // the link itself.
  fs::create_directory_symlink(root_ / "elsewhere", data_);
  r = daemon::stage_daemon_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to use unsafe data directory " + data_.string());
}

TEST_F(Profile, StatusDisableAndVersion) {
  // The dumped text is compared, so the order of the keys is fixed along with their values.
  EXPECT_EQ(daemon::edge_daemon_status_json(daemon::read_edge_daemon_status()).dump(),
            R"({"installed":false,"running":false,"platform":"linux","supported":true,"approvalRequired":false,)"
            R"("loginItemInstalled":false,"loginItemApprovalRequired":false,"adminCleanupRequired":false,)"
            R"("detail":"Not installed"})");
  // An autostart entry without the executable is not an installed daemon.
  write(autostart_ / "app.halvora.desktop.edge-daemon.desktop", "[Desktop Entry]\nExec=/x\n");
  EXPECT_FALSE(daemon::read_edge_daemon_status().installed);
  write(data_ / "bin" / "halvora-edge-daemon", "#!/bin/sh\n");
  EXPECT_EQ(daemon::read_edge_daemon_status().detail, "The app-owned edge daemon is enabled but not running");

  // The second round finds the files already gone and has to give the same result, so disabling
  // can be repeated.
  for (int i = 0; i < 2; ++i) {
    auto s = daemon::disable_edge_daemon();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->detail, "The app-owned edge daemon is disabled");
    EXPECT_FALSE(s->installed);
  }
  EXPECT_EQ(slurp(data_ / "edge-daemon-disabled"), "disabled by user\n");
  EXPECT_FALSE(fs::exists(data_ / "bin" / "halvora-edge-daemon"));
  EXPECT_FALSE(fs::exists(autostart_ / "app.halvora.desktop.edge-daemon.desktop"));

  ASSERT_TRUE(daemon::record_background_services_version());
  // The file holds the version text alone, with no line end, unlike the marker file above.
  EXPECT_EQ(slurp(data_ / "background-services-version"), "5.5.2");
}

TEST_F(Profile, LegacyCleanupIsRefusedWithTheReason) {
  EXPECT_EQ(daemon::cleanup_legacy_admin().error(), "Legacy administrator cleanup is available only on macOS");
  write(data_ / "config.toml", "[cloud]\n");
  write(data_ / "edge-credentials.json", "{}");
  // With a configuration and a credential file present, the enrollment is the reason given, ahead
  // of the platform.
  EXPECT_EQ(daemon::cleanup_legacy_admin().error(),
            "Revoke the Cloud enrollment in Halvora Settings > Developer > Edge Services before removing the legacy app");

  write(autostart_ / "HalvoraEdge.desktop", "[Desktop Entry]\nExec=\"/nowhere/halvora-edge\"\n");
  write(autostart_ / "app.halvora.edge.daemon.desktop", "[Desktop Entry]\nExec=/x\n");
  // This cleanup is not held back by the enrollment files written above, which are still in place.
  daemon::cleanup_legacy_daemon();
  EXPECT_FALSE(fs::exists(autostart_ / "HalvoraEdge.desktop"));
  EXPECT_FALSE(fs::exists(autostart_ / "app.halvora.edge.daemon.desktop"));
}

TEST_F(Profile, StackStatusFromFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    bool compose_and_env;
    bool bundle;
    bool installed;
    bool remote;
    std::optional<std::string> host;
    bool unknown;
    std::string detail;  // prefix
  };
  // A remote host takes precedence over the local folder, so installed is false in the third row
  // although the compose files exist. A bundle changes the detail but leaves the remote fields
  // set. A host that is empty or not a string counts as no remote at all. A broken configuration
  // sets unknown, yet the compose files still count as installed.
  const Case cases[] = {
      {"nothing", std::nullopt, false, false, false, false, std::nullopt, false,
       "Install the local database, API, Modbus, and LoRa stack"},
      {"installed, not probed here", std::nullopt, true, false, true, false, std::nullopt, false,
       "Local Edge services are installed but stopped"},
      {"remote wins over the local folder", "[edge]\ndeployment_mode = \"remote\"\nremote_host = \"10.0.0.5\"\n", true,
       false, false, true, "10.0.0.5", false, "Remote Edge is configured on 10.0.0.5"},
      {"remote without a host", "[edge]\ndeployment_mode = \"remote\"\nremote_host = \"\"\n", false, false, false,
       false, std::nullopt, false, "Install the local database"},
      {"host given as a number", "[edge]\ndeployment_mode = \"remote\"\nremote_host = 5\n", false, false, false, false,
       std::nullopt, false, "Install the local database"},
      {"bundle wins", "[edge]\ndeployment_mode = \"remote\"\nremote_host = \"h\"\n", false, true, false, true, "h",
       false, "This computer already runs Edge Server"},
      {"broken config", "[edge", true, false, true, false, std::nullopt, true, "Cannot parse the Edge configuration at "},
      {"config the loader refuses", "[cloud]\nenabled = 3\n", false, false, false, false, std::nullopt, true,
       "Cannot read Cloud enrollment from "},
  };
  for (const auto& c : cases) {
    // Both folders are cleared so that a row sees only the files it asks for.
    fs::remove_all(data_);
    fs::remove_all(root_ / "no-bundle");
    if (c.config) write(data_ / "config.toml", *c.config);
    if (c.compose_and_env) {
      write(data_ / "compose" / "docker-compose.yml", "services: {}\n");
      write(data_ / "compose" / ".env", "A=1\n");
    }
    if (c.bundle) write(root_ / "no-bundle" / "VERSION", "1.0.0\n");
    auto found = stack::inspect_edge_stack();
    const auto& s = found.status;
    EXPECT_EQ(s.installed, c.installed) << c.name;
    EXPECT_FALSE(s.running) << c.name;
    EXPECT_EQ(s.remote_installed, c.remote) << c.name;
    EXPECT_EQ(s.remote_host, c.host) << c.name;
    EXPECT_EQ(s.cloud_enrollment_unknown, c.unknown) << c.name;
    EXPECT_EQ(s.bundle_installed, c.bundle) << c.name;
    // The path is reported even in rows where the folder does not exist.
    EXPECT_EQ(s.compose_dir, (data_ / "compose").string()) << c.name;
    EXPECT_EQ(s.detail.rfind(c.detail, 0), 0u) << c.name << ": " << s.detail;
    if (c.unknown) {
      EXPECT_NE(s.detail.find(". Repair or remove that file first"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvora::edge
