// The time scale of the Edge operations' waits and time-outs: 1 in the product; the command harness
// shrinks it (--edge-time-scale) so that tests of retries and time-outs take seconds. Texts keep the
// nominal durations.
#pragma once

#include <chrono>

namespace halvora::edge::timing {

void set_edge_time_scale(double factor);
double edge_time_scale();

// `d` multiplied by the time scale, at least one millisecond.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  auto ms = std::chrono::duration<double, std::milli>(d).count() * edge_time_scale();
  return std::chrono::milliseconds(ms < 1 ? 1 : static_cast<long long>(ms));
}

}  // namespace halvora::edge::timing
