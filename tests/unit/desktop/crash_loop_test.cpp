// The rule that stops reloading a page whose web process keeps ending.
#include "desktop/shell/crash_loop.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvora::desktop::shell {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::vector<std::chrono::milliseconds> ends;  // after the start
  std::vector<bool> reload;                     // the rule's answer to each end
};

TEST(CrashLoopRule, ReloadsUntilThreeEndsFallWithinAMinute) {
  const std::vector<Case> cases = {
      {"one end", {0ms}, {true}},
      {"three quick ends", {0ms, 1s, 2s}, {true, true, false}},
      {"the third just inside the minute", {0ms, 30s, 59'999ms}, {true, true, false}},
      {"the third a minute after the first", {0ms, 30s, 60s}, {true, true, true}},
      {"ends spread out", {0ms, 40s, 80s, 120s, 160s}, {true, true, true, true, true}},
      // The minute slides: the first end no longer counts, the two after it and this one do.
      {"a burst after a quiet end", {0ms, 70s, 71s, 72s}, {true, true, true, false}},
      // Ends after the notice (a Reload pressed) keep counting until the burst is a minute old.
      {"ends after the notice", {0ms, 1s, 2s, 3s, 61s, 65s}, {true, true, false, false, false, true}},
  };
  for (const auto& c : cases) {
    CrashLoopRule rule;
    const auto start = CrashLoopRule::Clock::time_point{} + 1h;
    std::vector<bool> got;
    for (auto at : c.ends) got.push_back(rule.note_end(start + at));
    EXPECT_EQ(got, c.reload) << c.name;
  }
}

}  // namespace
}  // namespace halvora::desktop::shell
