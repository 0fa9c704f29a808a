#include "platform/paths/dir_watch.hpp"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace halvora::platform {

namespace {

constexpr std::uint32_t kEvents = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// After these the watch no longer tells what happens at the folder's path (as after lost events).
constexpr std::uint32_t kWatchEnds = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// A child forked without exec shares the parent's inotify descriptor: events it read would be lost
// to the parent. Each fork moves the child to a new epoch, and a watch made in another epoch is
// dropped unread.
std::atomic<std::uint64_t> g_fork_epoch{0};

std::uint64_t fork_epoch() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_fork_epoch.load(std::memory_order_relaxed);
}

}  // namespace

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void DirectoryWatch::stop() {
  if (wd_ >= 0 && fd_ >= 0) ::inotify_rm_watch(fd_, wd_);
  wd_ = -1;
}

void DirectoryWatch::drop_if_inherited() {
  if (fd_ < 0 || epoch_ == fork_epoch()) return;
  ::close(fd_);  // the parent's description and its watch stay as they are
  fd_ = -1;
  wd_ = -1;
}

bool DirectoryWatch::watch(const std::filesystem::path& dir) {
  drop_if_inherited();  // before `stop`, which would remove the parent's watch
  stop();
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    epoch_ = fork_epoch();
  }
  // Events of an earlier watch still queued say nothing about this folder.
  (void)changed();
  wd_ = ::inotify_add_watch(fd_, dir.c_str(), kEvents);
  return wd_ >= 0;
}

bool DirectoryWatch::changed() {
  drop_if_inherited();
  if (fd_ < 0) return true;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // nothing (more) pending
    if (n <= 0) {  // a descriptor that cannot be read tells nothing from now on
      stop();
      break;
    }
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      if ((ev.wd == wd_ && (ev.mask & kWatchEnds) != 0) || (ev.mask & IN_Q_OVERFLOW) != 0) stop();
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
  return any || wd_ < 0;
}

}  // namespace halvora::platform
