// The radio lease: one BLE operation at a time, inside this process (a one-permit semaphore) and
// across processes (an exclusive lock on "ble-radio.lock" in the desktop data directory).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "proto/device/core_error.hpp"

namespace halvora::core::ble {

inline constexpr const char* kLeaseFileName = "ble-radio.lock";
inline constexpr const char* kRadioBusyText = "Bluetooth is busy with another operation; try again shortly";
inline constexpr const char* kRadioUnavailableText = "BLE radio is unavailable";
inline constexpr const char* kLeaseContendedText = "Bluetooth is busy with another Halvora operation";

// The open lock file with its exclusive whole-file lock. Dropping it unlocks and closes.
class LeaseFile {
 public:
  LeaseFile() = default;
  explicit LeaseFile(int fd) : fd_(fd) {}
  LeaseFile(LeaseFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LeaseFile& operator=(LeaseFile&& o) noexcept;
  LeaseFile(const LeaseFile&) = delete;
  LeaseFile& operator=(const LeaseFile&) = delete;
  ~LeaseFile() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Blocking: opens (creating the file and its folders) and locks `path`, polling every 50 ms while
// another holder has it. Without a wait it retries for ever; with one it makes at least one attempt.
// The lock is a flock(2) lock, so two opens conflict also inside one process.
Result<LeaseFile, CoreError> lock_lease_file(const std::filesystem::path& path,
                                             std::optional<std::chrono::nanoseconds> wait);

// Whether another holder has the lock file now (another process, or an open of it elsewhere). It
// tests with a non-blocking lock that it drops at once; a missing file means nobody holds it.
bool lease_file_held_elsewhere();

// Held for one whole BLE operation; dropping it gives the permit back first, then unlocks the file.
class RadioLease {
 public:
  RadioLease(async::AsyncSemaphore::Permit permit, LeaseFile file)
      : permit_(std::move(permit)), file_(std::move(file)) {}
  RadioLease(RadioLease&&) noexcept = default;
  RadioLease& operator=(RadioLease&&) noexcept = default;
  ~RadioLease() {
    permit_.release();
    file_.release();
  }

 private:
  async::AsyncSemaphore::Permit permit_;
  LeaseFile file_;
};

// Waits at most `wait` for both halves together. Fails with a text ready for the person (see
// kRadioBusyText and friends, or a CoreError's display text); nothing is held after a failure.
// `blocking` runs the lock-file loop, so no async worker sleeps in it.
async::Task<Result<RadioLease>> acquire_ble_radio_lease(std::shared_ptr<async::AsyncSemaphore> permits,
                                                        std::chrono::nanoseconds wait, async::Executor blocking);
async::Task<Result<RadioLease>> acquire_ble_radio_lease(std::shared_ptr<async::AsyncSemaphore> permits,
                                                        std::chrono::nanoseconds wait, async::Runtime& runtime);

}  // namespace halvora::core::ble
