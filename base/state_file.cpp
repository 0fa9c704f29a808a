// The atomic state-file writer, the per-file writer locks and the bounded reader.
#include "base/state_file.hpp"

#include <fcntl.h>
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
std::atomic<std::uint64_t> g_staging_counter{0};
std::atomic<std::uint64_t> g_generation{0};

void at_stage(state_file_detail::SaveStage stage) {
  if (auto hook = g_hook.load()) hook(stage);
}

std::string staging_name(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
         std::to_string(g_staging_counter.fetch_add(1)) + ".tmp";
}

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

}  // namespace

std::string os_error_text(int error_number) {
  char buf[256];
  const char* text = ::strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

Result<void, ReplaceFileError> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                        std::string_view staging_prefix) {
  using Step = ReplaceFileError::Step;
  auto error = [](Step step, int err) { return fail(ReplaceFileError{step, os_error_text(err)}); };
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (const auto ec = create_private_directories(parent)) return error(Step::Folder, ec.value());

  const auto staging = parent / staging_name(staging_prefix);
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error(Step::Stage, errno);
  auto give_up = [&](Step step, int err) {
    ::unlink(staging.c_str());
    return error(step, err);
  };
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return give_up(Step::Write, err);
  }
  if (::close(fd) != 0) return give_up(Step::Write, errno);
  at_stage(state_file_detail::SaveStage::Staged);

  // rename(2) replaces the target atomically: readers see the old file or the new one, never none.
  if (::rename(staging.c_str(), target.c_str()) != 0) return give_up(Step::Rename, errno);
  ++g_generation;
  at_stage(state_file_detail::SaveStage::Renamed);

  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    // The new content is in place; only its durability across a power cut is in doubt.
    log::target("halvora_desktop_lib::state_file")
        ->warn(log::with_fields("cannot sync the state directory", {{"path", parent.string()}}));
  }
  if (dir >= 0) ::close(dir);
  return {};
}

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
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    out.kind = StateFileBytes::Kind::Unreadable;
    out.problem = "cannot be read: " + os_error_text(errno);
    return out;
  }
  out.kind = StateFileBytes::Kind::Unreadable;
  if (!S_ISREG(st.st_mode)) {
    out.problem = "is not a regular file";
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.problem = "is larger than " + std::to_string(max_bytes) + " bytes";
    return out;
  }
  auto bytes = read_file_limited(path, max_bytes);
  if (!bytes) {
    out.problem = "cannot be read: " + bytes.error();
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
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    return fail(os_error_text(errno));
  }
  return fail("no free name to set the file aside");
}

std::uint64_t state_file_generation() { return g_generation.load(); }

std::unique_lock<std::mutex> lock_state_file(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::mutex* m;
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

namespace state_file_detail {
void set_save_hook(SaveHook hook) { g_hook.store(hook); }
}  // namespace state_file_detail

}  // namespace halvora
