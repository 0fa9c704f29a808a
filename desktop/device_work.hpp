// The commands that change a device, upload data, write a card or install something, and whether one
// of them is running: quitting in the middle of one would cut it off, so the shell asks first
// (desktop/quit_gate.hpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::desktop {

// The names of those commands, in the order of the command table.
std::span<const std::string_view> device_work_commands();
bool is_device_work_command(std::string_view command);

// What such a command does, in words for a question to the person ("pairing a sensor").
std::string device_work_phrase(std::string_view command);

// Counts the device work that is running, and which commands it is. Copies share one record; any
// thread.
class DeviceWork {
  struct State {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::multiset<std::string, std::less<>> commands;
  };

 public:
  // Holds one count from enter() until it is destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<State> state, std::string command) : state_(std::move(state)), command_(std::move(command)) {
      if (!state_) return;
      state_->count.fetch_add(1);
      std::lock_guard lk(state_->mutex);
      state_->commands.insert(command_);
    }
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)), command_(std::move(o.command_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        command_ = std::move(o.command_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    void release() {
      if (!state_) return;
      {
        std::lock_guard lk(state_->mutex);
        if (auto it = state_->commands.find(command_); it != state_->commands.end()) state_->commands.erase(it);
      }
      state_->count.fetch_sub(1);
      state_.reset();
    }
    std::shared_ptr<State> state_;
    std::string command_;
  };

  Guard enter(std::string_view command = {}) { return Guard(state_, std::string(command)); }
  int running() const { return state_->count.load(); }
  // The names of the running commands, each once, in name order (unnamed work left out).
  std::vector<std::string> running_commands() const {
    std::lock_guard lk(state_->mutex);
    std::vector<std::string> out;
    for (const auto& c : state_->commands)
      if (!c.empty() && (out.empty() || out.back() != c)) out.push_back(c);
    return out;
  }

 private:
  // Shared with the copies and the guards, so a guard that outlives the App it came from is harmless.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvora::desktop
