/*
 * Forwards the wait scaling of the Edge installers to the shared Edge timing.
 */
#include "edge/installer/timing.hpp"

#include "edge/timing/edge_timing.hpp"

namespace halvora::edge::installer {

std::chrono::milliseconds scaled(std::chrono::milliseconds d) { return timing::scaled(d); }

}  // namespace halvora::edge::installer
