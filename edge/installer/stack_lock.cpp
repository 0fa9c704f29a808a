#include "edge/installer/stack_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::edge::installer {

namespace {
// flock locks belong to the open file, so two opens in one process would not exclude each other:
// the flag keeps a second operation of this process out. It is released on whatever thread the
// operation ends, which a mutex would not allow.
std::atomic<bool> g_held{false};
}  // namespace

EdgeStackLock::EdgeStackLock(EdgeStackLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

EdgeStackLock::~EdgeStackLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  g_held.store(false);
}

Result<EdgeStackLock> acquire_edge_stack_lock_at(const std::filesystem::path& path) {
  bool expected = false;
  if (!g_held.compare_exchange_strong(expected, true)) return fail(kEdgeStackBusy);
  if (auto ec = create_private_directories(path.parent_path()); ec) {
    g_held.store(false);
    return fail("Cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  // Close-on-exec: a child (a hanging docker command) must not keep the lock after we end.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    g_held.store(false);
    return fail("Cannot open " + path.string() + ": " + (failed_on_link(path, err) ? symbolic_link_text() : os_error_text(err)));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    g_held.store(false);
    if (err == EWOULDBLOCK) return fail(kEdgeStackBusy);
    return fail("Cannot lock " + path.string() + ": " + os_error_text(err));
  }
  return EdgeStackLock(fd);
}

Result<EdgeStackLock> acquire_edge_stack_lock() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return acquire_edge_stack_lock_at(*dir / kEdgeStackLockFile);
}

}  // namespace halvora::edge::installer
