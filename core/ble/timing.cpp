// Test time scale of the BLE foundation.
#include "core/ble/timing.hpp"

#include <atomic>

namespace halvora::core::ble {

namespace {
std::atomic<double> g_scale{1.0};
}

// Zero, negative and NaN factors fall back to 1.
void set_time_scale_for_tests(double factor) { g_scale.store(factor > 0 ? factor : 1.0); }

// A factor of 0.5 turns 20 s into 10 s; fractions of a nanosecond are cut off.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds nominal) {
  const double f = g_scale.load();
  if (f == 1.0) return nominal;
  return std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(nominal.count()) * f));
}

}  // namespace halvora::core::ble
