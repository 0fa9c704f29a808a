// Whether anything in one folder may have changed, asked without walking a path: a file in it
// created, written, renamed, removed or given other attributes, or the folder itself removed or moved.
#pragma once

#include <cstdint>
#include <filesystem>

namespace halvora::platform {

// Not thread-safe: the owner serialises calls. A change made by any process before a call to
// `changed` is seen by that call. Without a running watch (the folder is missing, the system has no
// watches left, the folder was removed or moved) every call answers true, so the caller checks the
// files itself.
class DirectoryWatch {
 public:
  DirectoryWatch() = default;
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Watches `dir` from now on, in place of what was watched before; false when it cannot.
  bool watch(const std::filesystem::path& dir);
  // Whether the watch runs: it stops when its folder is removed or moved, or events were lost.
  bool watching() const { return wd_ >= 0 && fd_ >= 0; }
  // True when something may have changed since the last call (or since `watch`), or nothing is
  // watched. Reads the pending events, so the next call reports only what comes after.
  bool changed();

 private:
  void stop();
  // Closes a descriptor made before a fork in this child, unread.
  void drop_if_inherited();
  int fd_ = -1;
  int wd_ = -1;
  std::uint64_t epoch_ = 0;  // the fork epoch `fd_` was made in
};

}  // namespace halvora::platform
