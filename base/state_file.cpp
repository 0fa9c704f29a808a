// The atomic state-file writer, the per-file writer locks and the bounded reader.
#include "base/state_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "base/files.hpp"
#include "base/log.hpp"

namespace halvora {

namespace {

std::atomic<state_file_detail::SaveHook> g_hook{nullptr};
// Keeps staging names distinct within the process when two writes read the same clock value.
std::atomic<std::uint64_t> g_staging_counter{0};
std::atomic<std::uint64_t> g_generation{0};

// The pointer is loaded once into `hook`, so the null test and the call use the same value even
// when set_save_hook changes it in between.
void at_stage(state_file_detail::SaveStage stage) {
  if (auto hook = g_hook.load()) hook(stage);
}

// Builds three numbers joined by "-", which staging_writer reads back with the defaults of
// StagingNames (3 fields, process id at 0). A change of this layout has to be made there too, or
// leftovers are no longer recognised.
std::string staging_name(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch counts as 0, because a minus sign would read as another field
  // separator.
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
         std::to_string(g_staging_counter.fetch_add(1)) + ".tmp";
}

// Loops because write(2) may take only part of the bytes. On false, errno still holds the cause,
// which the caller reports.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The writer's process id of a staging name as `names` describes it, or 0 when `name` is not such a
// name.
pid_t staging_writer(std::string_view name, const StagingNames& names) {
  const std::string_view prefix = names.prefix;
  // At least one character must stand between the prefix and ".tmp", which also keeps the length
  // computed below from wrapping. With ".state-" (7 characters), a name of 11 characters or fewer
  // is refused.
  if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix || !name.ends_with(".tmp"))
    return 0;
  auto rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  std::uint64_t pid = 0;
  // For ".state-4121-1700000000000000000-0.tmp" the text left here is
  // "4121-1700000000000000000-0", and with the default fields the answer is 4121.
  for (std::size_t field = 0; field < names.fields; ++field) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      // Tested before the digit is added: a value at or below this bound gives at most UINT64_MAX
      // after times 10 plus 9. The last few representable numbers are refused with the overflowing
      // ones.
      if (value > (UINT64_MAX - 9) / 10) return 0;
      value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return 0;
    if (field == names.pid_field) pid = value;
    rest.remove_prefix(digits);
    if (field + 1 < names.fields) {
      if (rest.empty() || rest.front() != '-') return 0;
      rest.remove_prefix(1);
    }
  }
  // Text after the last field means another kind of name. The range matters because the result
  // goes to kill(2), where 0 or a negative number addresses process groups instead of one process.
  if (!rest.empty() || pid == 0 || pid > 0x7fffffff) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::size_t remove_stale_staging_files(const std::filesystem::path& folder, std::string_view staging_prefix) {
  return remove_stale_staging_files(folder, StagingNames{.prefix = staging_prefix});
}

std::size_t remove_stale_staging_files(const std::filesystem::path& folder, const StagingNames& names) {
  // An empty prefix would match any file named only by such numbers, and a process id field out of
  // range would never be read.
  if (names.prefix.empty() || names.fields == 0 || names.pid_field >= names.fields) return 0;
  // The checks and the removal below go through this descriptor, so they stay on the folder opened
  // here even if its path is renamed meanwhile. Once fdopendir succeeds, the descriptor belongs to
  // `dir` and closedir closes it.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const pid_t pid = staging_writer(name, names);
    // Another thread of this process may be between creating its staging file and renaming it.
    if (pid == 0 || pid == ::getpid()) continue;
    // Only a process that is certainly gone: EPERM means it exists under another account.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file exactly 60 seconds old is removed. One whose time lies in the future gives a negative
    // age and stays.
    if (now - changed < kStaleStagingAge) continue;
    // Only a successful unlink counts, as another process may have cleaned up the same file first.
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed;
      log::target("halvora_desktop_lib::state_file")
          ->info(log::with_fields("removed a staging file left by a writer that ended",
                                  {{"path", (folder / std::string(name)).string()}}));
    }
  }
  ::closedir(dir);
  return removed;
}

std::string os_error_text(int error_number) {
  char buf[256];
  // This is the GNU strerror_r, which may return a fixed string and leave `buf` untouched, so the
  // returned pointer is the one to read.
  const char* text = ::strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

// The order carries the guarantee: content is synced before the rename, so the target's name never
// leads to unsynced data, and the folder is synced after it, so the new name lasts. No lock is
// taken here; a caller that reads, changes and writes back holds lock_state_file around the whole
// sequence.
Result<void, ReplaceFileError> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                        std::string_view staging_prefix) {
  using Step = ReplaceFileError::Step;
  auto error = [](Step step, int err) { return fail(ReplaceFileError{step, os_error_text(err)}); };
  auto parent = target.parent_path();
  // A bare file name has an empty parent, which open(2) would refuse.
  if (parent.empty()) parent = ".";
  if (const auto ec = create_private_directories(parent)) return error(Step::Folder, ec.value());
  // rename(2) would replace a link without following it; refused so that the person learns of it.
  if (struct stat st {}; ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(ReplaceFileError{Step::Link, symbolic_link_text(target)});

  const auto staging = parent / staging_name(staging_prefix);
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error(Step::Stage, errno);
  // Defined only after the exclusive create succeeded, so it can unlink only a file that this call
  // made. `err` is read from errno before unlink can change it.
  auto give_up = [&](Step step, int err) {
    ::unlink(staging.c_str());
    return error(step, err);
  };
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return give_up(Step::Write, err);
  }
  // Some file systems report a delayed write error only at close, so a failure here still prevents
  // the rename.
  if (::close(fd) != 0) return give_up(Step::Write, errno);
  at_stage(state_file_detail::SaveStage::Staged);

  // rename(2) replaces the target atomically: readers see the old file or the new one, never none.
  if (::rename(staging.c_str(), target.c_str()) != 0) return give_up(Step::Rename, errno);
  // Counted only once the rename has succeeded; a failed sync of the folder below does not take it
  // back.
  ++g_generation;
  at_stage(state_file_detail::SaveStage::Renamed);

  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    // The new content is in place; only its durability across a power cut is in doubt.
    log::target("halvora_desktop_lib::state_file")
        ->warn(log::with_fields("cannot sync the state directory", {{"path", parent.string()}}));
  }
  if (dir >= 0) ::close(dir);
  remove_stale_staging_files(parent, staging_prefix);
  return {};
}

// Stricter than replace_file_atomically about a target without a folder: that one would write to
// the current directory, this one refuses. Link, Write and Rename failures share the "Cannot save"
// text.
Status save_json_atomically(const std::filesystem::path& target, std::string_view bytes, std::string_view label) {
  if (target.parent_path().empty()) return fail("Cannot determine the desktop data directory");
  auto done = replace_file_atomically(target, bytes);
  if (done) return {};
  const auto& e = done.error();
  switch (e.step) {
    case ReplaceFileError::Step::Folder:
      return fail("Cannot create the desktop data directory: " + e.text);
    case ReplaceFileError::Step::Stage:
      return fail("Cannot stage the " + std::string(label) + ": " + e.text);
    default:
      return fail("Cannot save the " + std::string(label) + ": " + e.text);
  }
}

StateFileBytes read_state_file(const std::filesystem::path& path, std::size_t max_bytes) {
  StateFileBytes out;
  struct stat st {};
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist and counts
  // as Missing, like ENOENT.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    out.kind = StateFileBytes::Kind::Unreadable;
    out.problem = "cannot be read: " + os_error_text(errno);
    return out;
  }
  // Set ahead of the checks so that each early return below carries it; only bytes actually read
  // turn it into Read.
  out.kind = StateFileBytes::Kind::Unreadable;
  if (S_ISLNK(st.st_mode)) {
    out.problem = kSymbolicLinkWords;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.problem = "is not a regular file";
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.problem = "is larger than " + std::to_string(max_bytes) + " bytes";
    return out;
  }
  // The limit is passed again because the file may have grown since its size was looked at.
  auto bytes = read_file_limited(path, max_bytes, Links::Refuse);
  if (!bytes) {
    // A link put in the file's place since the look above.
    out.problem = bytes.error() == symbolic_link_text() ? std::string(kSymbolicLinkWords)
                                                       : "cannot be read: " + bytes.error();
    return out;
  }
  out.kind = StateFileBytes::Kind::Read;
  out.bytes = std::move(bytes).value();
  return out;
}

Result<std::filesystem::path> move_state_file_aside(const std::filesystem::path& path) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string stem = path.filename().string() + ".damaged-" + std::to_string(secs);
  // "settings.json" becomes "settings.json.damaged-1700000000", then
  // "settings.json.damaged-1700000000-2" if that is taken. The bound keeps a crowded folder from
  // holding the caller forever.
  for (int n = 1; n <= 1000; ++n) {
    auto aside = path.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
    // RENAME_NOREPLACE makes "is the name free" and the move one step, so two moves within one
    // second (in this process or another) never land on the same name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
    // A file system without RENAME_NOREPLACE: test the name first (writers of one file are
    // serialised within this process by its lock).
    struct stat st {};
    // lstat, so that a dangling link also counts as a taken name.
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    return fail(os_error_text(errno));
  }
  return fail("no free name to set the file aside");
}

std::uint64_t state_file_generation() { return g_generation.load(); }

// The mutex is not recursive: a thread that holds the lock of a path must not ask for it again.
std::unique_lock<std::mutex> lock_state_file(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::mutex* m;
  {
    std::lock_guard lock(registry_mutex);
    // Normalising works on the text alone: "a/./b" and "a/b" share a mutex, while a relative and
    // an absolute spelling of one file do not. Entries are never erased, so `m` stays valid after
    // the registry is unlocked.
    auto& slot = registry[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Waits with the registry already unlocked, so a long write of one file does not hold up the
  // locks of others.
  return std::unique_lock<std::mutex>(*m);
}

namespace state_file_detail {
void set_save_hook(SaveHook hook) { g_hook.store(hook); }
}  // namespace state_file_detail

}  // namespace halvora
