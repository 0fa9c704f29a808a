#include "edge/installer/timing.hpp"

#include <atomic>

namespace halvora::edge::installer {

namespace {
std::atomic<double> g_scale{1.0};
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  const double ms = static_cast<double>(d.count()) * g_scale.load();
  return std::chrono::milliseconds(ms < 1.0 ? 1 : static_cast<long long>(ms));
}

void set_time_scale_for_tests(double factor) {
  if (factor > 0) g_scale.store(factor);
}

}  // namespace halvora::edge::installer
