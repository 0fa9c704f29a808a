// The commands that change a device, upload data, write a card or install something, and whether one
// of them is running: quitting in the middle of one would cut it off, so the shell asks first
// (desktop/quit_gate.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>

namespace halvora::desktop {

// The names of those commands, in the order of the command table.
std::span<const std::string_view> device_work_commands();
bool is_device_work_command(std::string_view command);

// Counts the device work that is running. Copies share one count; any thread.
class DeviceWork {
 public:
  // Holds one count from enter() until it is destroyed.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
      if (count_) count_->fetch_add(1);
    }
    Guard(Guard&& o) noexcept : count_(std::move(o.count_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        count_ = std::move(o.count_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    void release() {
      if (count_) count_->fetch_sub(1);
      count_.reset();
    }
    std::shared_ptr<std::atomic<int>> count_;
  };

  Guard enter() { return Guard(count_); }
  int running() const { return count_->load(); }

 private:
  // Shared with the copies and the guards, so a guard that outlives the App it came from is harmless.
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace halvora::desktop
