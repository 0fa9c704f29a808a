/*
 * Installs, starts, reports on and removes the Edge daemon of the current account, all inside the
 * desktop data directory. Staging and disabling run under one lock: staging provides a
 * configuration, copies the program into "bin", writes its autostart entry and swaps the running
 * process, and disabling takes these away except the configuration and leaves a marker. Files are
 * replaced through a staging file and a rename or link, so an interrupted run leaves no partial
 * file under a final name. The status is not stored: it is worked out afresh from the autostart
 * entries, the files and the running processes, which are matched by the program's path.
 */
#include "edge/daemon/daemon.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "edge/config/edge_config.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/paths/data_dir.hpp"
#include "platform/process/process.hpp"

namespace halvora::edge::daemon {

namespace {

constexpr const char* kVersionFile = "background-services-version";
// The file stays in place after use: the lock is the flock held on it, not its existence.
constexpr const char* kDaemonLockFile = ".edge-daemon.lock";
// Staging files: "<prefix><pid>-<nanos>.tmp" beside the daemon's program and its configuration.
constexpr std::string_view kDaemonStagingPrefix = ".halvora-edge-daemon-";
// Differs from the table update's ".config.toml-", so the clean-up of one does not match the
// staging files of the other.
constexpr std::string_view kConfigStagingPrefix = ".config-";

// Shortens or stretches the stop grace; atomic because it may be set while another thread is
// stopping a daemon.
std::atomic<double> g_time_scale{1.0};

Result<std::filesystem::path> in_data_dir(const std::filesystem::path& relative) {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / relative;
}

// The product is cut to whole milliseconds: a grace of 5000 at scale 0.5 waits 2500.
std::chrono::milliseconds stop_grace() {
  return std::chrono::milliseconds(static_cast<long long>(kDaemonStopGrace.count() * g_time_scale.load()));
}

// Yields two numeric fields, such as "4242-1500" for process 4242 at 1500 ns, which is why the
// clean-ups ask for names with two fields. A clock set before the epoch gives 0 instead of a
// negative number, whose minus sign would look like a further separator.
std::string unique_suffix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// A path that could not be resolved counts as absent, so callers can pass the Result on unchecked.
bool exists_at(const Result<std::filesystem::path>& p) {
  struct stat st {};
  return p && ::stat(p->c_str(), &st) == 0;
}

bool regular_file_at(const Result<std::filesystem::path>& p) {
  struct stat st {};
  return p && ::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes a rename or link in the folder durable. Best effort: the change is already visible, so
// failures are not reported.
void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure; retrying it could loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Serialises the daemon's install and removal: within this process (the tray, a command and the
// start-up may ask at once) and across processes (a file lock in the data directory).
class DaemonLock {
 public:
  // The mutex is taken first and the file lock second, so threads of this process queue on the
  // mutex and just one of them waits for other processes. It is not recursive: code that holds a
  // DaemonLock must not create another.
  DaemonLock() : guard_(mutex()) {
    auto dir = platform::desktop_data_dir();
    if (dir && ensure_safe_data_dir(*dir)) {
      // O_CLOEXEC matters beyond tidiness: a flock belongs to the open file, so a spawned daemon
      // that inherited the descriptor would keep the lock after this process closed it.
      fd_ = ::open((*dir / kDaemonLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ >= 0) {
        // Waits until the other process is done; a signal only interrupts the wait, so it is
        // resumed.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
      }
    }
  }
  ~DaemonLock() {
    // Closing the only descriptor releases the file lock. The mutex follows afterwards, when
    // guard_ is destroyed.
    if (fd_ >= 0) ::close(fd_);
  }
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;

 private:
  // A local static is created on first use, and the language makes that safe between threads.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Matches the installed path, so a daemon started from another folder is left running. Without a
// resolvable path nothing is stopped.
void stop_daemon_processes() {
  auto exe = edge_daemon_exe_path();
  if (!exe) return;
  platform::terminate_process_trees(platform::find_processes_by_exe(*exe), stop_grace());
}

// Copies the daemon beside this executable into "bin" through a staging file and a rename, so a
// running daemon keeps its (now unlinked) file and a crash never leaves half a program in place.
Status install_daemon_executable(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto text = [&](const std::string& why) {
    return fail("Cannot install the Edge daemon at " + target.string() + ": " + why);
  };
  const auto bin = target.parent_path();
  if (auto ok = ensure_safe_data_dir(bin); !ok) return fail(ok.error());
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return text(os_error_text(errno));
  // Removes what interrupted installs left behind. This happens before the new staging file is
  // created, and the caller's DaemonLock keeps another install from having one in use.
  remove_stale_staging_files(bin, StagingNames{.prefix = kDaemonStagingPrefix, .fields = 2});
  const auto staging = bin / (std::string(kDaemonStagingPrefix) + unique_suffix() + ".tmp");
  // O_EXCL insists on a new file, and 0700 makes the copy executable for this account from the
  // start, since the rename keeps the mode.
  const int out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return text(os_error_text(err));
  }
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    const auto n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      err = errno;
      break;
    }
  }
  ::close(in);
  // From here each step runs only while err is 0, so the first failure is the one reported. The
  // close is the exception: it always runs, but its error counts only if nothing failed before.
  // The rename is thus reached only with a complete, synced copy.
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(staging.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(staging.c_str());
    return text(os_error_text(err));
  }
  sync_dir(bin);
  return {};
}

// The caller's failure text is put before a write error only; a refusal of the folder is passed on
// unchanged because it already names the path.
Status write_data_file(const std::filesystem::path& path, std::string_view bytes, const std::string& failure) {
  if (auto ok = ensure_safe_data_dir(path.parent_path()); !ok) return ok;
  if (auto written = replace_file_atomically(path, bytes); !written) return fail(failure + written.error().text);
  return {};
}

// The daemon's program beside this executable, which installing copies.
Result<std::filesystem::path> bundled_daemon_program() {
  auto exe = platform::own_executable_path();
  if (!exe) return fail("Cannot resolve the app executable directory: " + exe.error());
  auto source = exe->parent_path() / kDaemonExecutableStem;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("Edge daemon executable is missing at " + source.string() +
                ": this installation of Halvora has no Edge daemon");
  return source;
}

}  // namespace

// The ordered type keeps the members in the sequence in which they are added here.
nlohmann::ordered_json edge_daemon_status_json(const EdgeDaemonStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["platform"] = s.platform;
  j["supported"] = s.supported;
  j["approvalRequired"] = s.approval_required;
  j["loginItemInstalled"] = s.login_item_installed;
  j["loginItemApprovalRequired"] = s.login_item_approval_required;
  j["adminCleanupRequired"] = s.admin_cleanup_required;
  j["detail"] = s.detail;
  return j;
}

Result<std::filesystem::path> daemon_config_path() { return in_data_dir("config.toml"); }

Result<std::filesystem::path> daemon_disabled_marker_path() { return in_data_dir("edge-daemon-disabled"); }

Result<std::filesystem::path> edge_daemon_exe_path() {
  return in_data_dir(std::filesystem::path("bin") / kDaemonExecutableStem);
}

Result<std::filesystem::path> background_services_version_path() { return in_data_dir(kVersionFile); }

Status ensure_safe_data_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder is seen as a link and refused below
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("Cannot inspect " + dir.string() + ": " + os_error_text(errno));
    if (auto ec = create_private_directories(dir))
      return fail("Cannot create " + dir.string() + ": " + os_error_text(ec.value()));
    return {};
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail("Refusing to use unsafe data directory " + dir.string());
  // The folder holds the Edge's keys and tokens: readable by this account alone.
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), st.st_mode & 0700);
  return {};
}

void cleanup_legacy_daemon() {
  // The program is read from the entry before the entry is deleted, since the path is needed
  // afterwards to find the processes.
  if (platform::autostart_entry_exists(kLegacyAppEntry)) {
    // The old app is stopped by the exact program its entry started, never by a name.
    const std::string program = platform::autostart_entry_program(kLegacyAppEntry);
    (void)platform::delete_autostart_entry(kLegacyAppEntry);
    // Only an absolute path identifies one exact program; a bare command name in the entry stops
    // nothing.
    if (!program.empty() && program[0] == '/')
      platform::terminate_process_trees(platform::find_processes_by_exe(program), stop_grace());
  }
  (void)platform::delete_autostart_entry(kLegacyDaemonEntry);
}

Status register_login_item() {
  auto exe = platform::own_executable_path();
  if (!exe) return fail("Cannot resolve the Halvora executable: " + exe.error());
  struct stat st {};
  if (::stat(exe->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Halvora executable is missing at " + exe->string());
  // The person's choice in the session's startup settings outlasts our start-up.
  if (platform::autostart_entry_exists(kLoginItemLabel) && platform::autostart_entry_disabled(kLoginItemLabel)) return {};
  // Written anew on each call with the present path of this executable, so the entry follows when
  // the application has moved.
  platform::AutostartEntry entry{"Halvora", "Starts Halvora in the background at login", {exe->string(), "--background"}};
  return platform::write_autostart_entry(kLoginItemLabel, entry);
}

Status record_background_services_version() {
  auto path = background_services_version_path();
  if (!path) return fail(path.error());
  return write_data_file(*path, kAppVersion, "Cannot record the background service version: ");
}

bool run_value_exists(const std::string& name) { return platform::autostart_entry_exists(name); }

bool process_running(const std::string& image_name) {
  // Answers for the daemon's name alone; any other name is false without a look at the processes.
  // The search then uses the installed path, not the name.
  if (image_name != kDaemonExecutableStem) return false;
  auto exe = edge_daemon_exe_path();
  return exe && !platform::find_processes_by_exe(*exe).empty();
}

Result<std::filesystem::path> stage_daemon_config() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  const auto path = *dir / "config.toml";
  auto lock = config::lock_edge_config(path);
  // Runs again only when another file took the name between the check and the link; the next pass
  // then inspects that file like any existing one.
  for (;;) {
    if (auto ok = ensure_safe_data_dir(*dir); !ok) return fail(ok.error());
    remove_stale_staging_files(*dir, StagingNames{.prefix = kConfigStagingPrefix, .fields = 2});
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // An existing file is returned untouched, so the person's settings are never replaced by the
      // template. A folder or a link under the name is refused.
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail("Refusing to use unsafe config file " + path.string());
      return path;
    }
    if (errno != ENOENT) return fail("Cannot inspect daemon config " + path.string() + ": " + os_error_text(errno));

    const auto staging = *dir / (std::string(kConfigStagingPrefix) + unique_suffix() + ".tmp");
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Cannot stage the daemon config: " + os_error_text(errno));
    if (!write_all(fd, kDaemonConfigTemplate) || ::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(staging.c_str());
      return fail("Cannot write the daemon config: " + os_error_text(err));
    }
    ::close(fd);
    // link(2) never replaces: a file that appeared meanwhile (another process staging, the person)
    // wins, and the template is never visible half-written under the final name.
    const int linked = ::link(staging.c_str(), path.c_str());
    // Kept before the unlink, which may change errno; the staging name is removed in either case,
    // as after a successful link the data lives on under the final name.
    const int err = errno;
    ::unlink(staging.c_str());
    if (linked == 0) {
      sync_dir(*dir);
      return path;
    }
    if (err != EEXIST) return fail("Cannot install the daemon config: " + os_error_text(err));
  }
}

bool daemon_program_bundled() { return bundled_daemon_program().ok(); }

Status stage_edge_daemon() {
  DaemonLock lock;
  // The configuration comes first because the daemon runs on it. Its writer lock is taken inside
  // the DaemonLock and released again before the program is copied.
  if (auto staged = stage_daemon_config(); !staged) return fail(staged.error());
  auto bundled = bundled_daemon_program();
  if (!bundled) return fail(std::move(bundled).error());
  const auto& source = *bundled;
  auto target = edge_daemon_exe_path();
  if (!target) return fail(target.error());
  // Copying before stopping means that a failed install leaves the running daemon at work. The
  // rename allows this: it replaces the name, not the file that the old process is executing.
  if (auto ok = install_daemon_executable(source, *target); !ok) return ok;
  platform::AutostartEntry entry{"Halvora Edge daemon", "Collects sensor data for the Halvora Edge server",
                                 {target->string()}};
  if (auto ok = platform::write_autostart_entry(kDaemonRunValue, entry); !ok) return ok;
  // The old process goes only once the new program and its entry are in place, so the spawn below
  // starts the new copy and the two do not run side by side.
  stop_daemon_processes();
  if (auto started = platform::spawn_detached(*target, {}); !started)
    return fail("Cannot start the Edge daemon: " + started.error());
  return {};
}

bool background_services_managed() { return true; }

EdgeDaemonStatus read_edge_daemon_status() {
  EdgeDaemonStatus s;
  s.platform = kPlatform;
  s.supported = true;
  s.login_item_installed = run_value_exists(kLoginItemLabel);
  // Needs both the autostart entry and the program: an entry whose program was deleted does not
  // count as installed.
  s.installed = run_value_exists(kDaemonRunValue) && regular_file_at(edge_daemon_exe_path());
  s.running = process_running(kDaemonExecutableStem);
  const bool disabled = exists_at(daemon_disabled_marker_path());
  // The first match decides the text. A daemon that runs without an autostart entry is therefore
  // described as running while "installed" is false, and the disabled marker shows only when it is
  // neither running nor installed.
  if (s.running) s.detail = "The app-owned edge daemon is running";
  else if (s.installed) s.detail = "The app-owned edge daemon is enabled but not running";
  else if (disabled) s.detail = "The app-owned edge daemon is disabled";
  else if (s.login_item_installed) s.detail = "Halvora starts at login; the edge daemon is not installed";
  else s.detail = "Not installed";
  return s;
}

Result<EdgeDaemonStatus> ensure_edge_daemon() {
  if (auto ok = stage_edge_daemon(); !ok) return fail(ok.error());
  return read_edge_daemon_status();
}

Result<EdgeDaemonStatus> disable_edge_daemon() {
  {
    // The block ends the lock before the status is read, which needs none. The entries go first,
    // so a login meanwhile does not start the daemon again, and the process is stopped before its
    // program is deleted.
    DaemonLock lock;
    (void)platform::delete_autostart_entry(kDaemonRunValue);
    (void)platform::delete_autostart_entry(kLegacyDaemonEntry);
    stop_daemon_processes();
    // The result is ignored, because a program that was never installed is already in the wanted
    // state.
    if (auto exe = edge_daemon_exe_path()) ::unlink(exe->c_str());
    auto marker = daemon_disabled_marker_path();
    if (!marker) return fail(marker.error());
    if (auto ok = write_data_file(*marker, kDisabledMarkerText, "Cannot record the daemon preference: "); !ok)
      return fail(ok.error());
  }
  return read_edge_daemon_status();
}

// Fails on every path here. The one choice is the message: a credential that is still present asks
// for its revocation first, while a missing or unreadable configuration falls through to the
// general answer.
Result<EdgeDaemonStatus> cleanup_legacy_admin() {
  auto path = daemon_config_path();
  if (path && regular_file_at(path)) {
    auto enrollment = config::read_cloud_enrollment(*path);
    if (enrollment && enrollment->credential_present)
      return fail("Revoke the Cloud enrollment in Halvora Settings > Developer > Edge Services before removing the "
                  "legacy app");
  }
  return fail("Legacy administrator cleanup is available only on macOS");
}

Status open_startup_apps_settings() {
  const std::string failure = "Cannot open the startup applications settings: ";
  // The session's own dialog is preferred; without it the autostart folder is opened in the file
  // manager instead.
  if (auto program = platform::find_program("gnome-session-properties")) {
    if (auto ok = platform::spawn_detached(*program, {}); !ok) return fail(failure + ok.error());
    return {};
  }
  auto dir = platform::autostart_dir();
  if (!dir) return fail(failure + dir.error());
  // The folder may not exist before the first entry is written, and the opener needs something to
  // show.
  if (auto ec = create_private_directories(*dir)) return fail(failure + os_error_text(ec.value()));
  auto opener = platform::find_program("xdg-open");
  if (!opener) return fail(failure + "neither gnome-session-properties nor xdg-open is installed");
  if (auto ok = platform::spawn_detached(*opener, {dir->string()}); !ok) return fail(failure + ok.error());
  return {};
}

// Zero, a negative factor and NaN all fail the comparison and restore the normal speed of 1.0.
void set_time_scale_for_tests(double factor) { g_time_scale.store(factor > 0 ? factor : 1.0); }

}  // namespace halvora::edge::daemon
