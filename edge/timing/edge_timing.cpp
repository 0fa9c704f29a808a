// The Edge operations' time scale.
#include "edge/timing/edge_timing.hpp"

#include <atomic>

namespace halvora::edge::timing {

namespace {
std::atomic<double> g_scale{1.0};
}

void set_edge_time_scale(double factor) { g_scale.store(factor > 0 ? factor : 1.0); }
double edge_time_scale() { return g_scale.load(); }

}  // namespace halvora::edge::timing
