// The one Edge-stack operation at a time: installation (local or remote), start, stop and the Cloud
// revocation hold it, within this process and across processes of this account (flock on
// "edge-stack.lock" in the desktop data directory). A second operation is refused at once.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace halvora::edge::installer {

inline constexpr const char* kEdgeStackBusy =
    "Another Edge Server operation is running. Try again when it has finished.";
inline constexpr const char* kEdgeStackLockFile = "edge-stack.lock";

class EdgeStackLock {
 public:
  EdgeStackLock(EdgeStackLock&& other) noexcept;
  EdgeStackLock& operator=(EdgeStackLock&&) = delete;
  EdgeStackLock(const EdgeStackLock&) = delete;
  ~EdgeStackLock();

 private:
  friend Result<EdgeStackLock> acquire_edge_stack_lock();
  friend Result<EdgeStackLock> acquire_edge_stack_lock_at(const std::filesystem::path&);
  explicit EdgeStackLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock in the desktop data directory, or answers kEdgeStackBusy (or why the lock file
// cannot be opened).
Result<EdgeStackLock> acquire_edge_stack_lock();
// The same with the lock file at `path` (tests).
Result<EdgeStackLock> acquire_edge_stack_lock_at(const std::filesystem::path& path);

}  // namespace halvora::edge::installer
