// The rule that keeps a page whose web process keeps ending from being reloaded in a loop. No GTK
// here, so that the rule is tested on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace halvora::desktop::shell {

// A page that ends this many times within kCrashLoopWindow is not reloaded again by itself.
inline constexpr std::size_t kCrashLoopCount = 3;
inline constexpr std::chrono::seconds kCrashLoopWindow{60};

// Remembers when the page ended, for the last minute.
class CrashLoopRule {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes that the page ended at `when`: true when it is to be reloaded, false when it ended
  // kCrashLoopCount times within kCrashLoopWindow up to now.
  bool note_end(Clock::time_point when) {
    ends_.push_back(when);
    while (!ends_.empty() && when - ends_.front() >= kCrashLoopWindow) ends_.pop_front();
    return ends_.size() < kCrashLoopCount;
  }

 private:
  std::deque<Clock::time_point> ends_;
};

}  // namespace halvora::desktop::shell
