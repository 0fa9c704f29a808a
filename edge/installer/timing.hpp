// The waits of the Edge installers and stack commands (engine start, health, container-engine
// commands), scaled down by tests; the texts always name the nominal times.
#pragma once

#include <chrono>

namespace halvora::edge::installer {

// Engine start: 120 s in all, a check every 2 s.
inline constexpr std::chrono::seconds kEngineStartBudget{120};
inline constexpr std::chrono::seconds kEngineCheckPause{2};
// Health of the started services: 120 s for the three together, 3 s after a failed probe, 5 s per probe.
inline constexpr std::chrono::seconds kHealthBudget{120};
inline constexpr std::chrono::seconds kHealthPause{3};
inline constexpr std::chrono::seconds kHealthProbeTimeout{5};
// Container-engine commands: quick ones (version, info, inspect, listing, exec) and the long ones
// (loading or building images, bringing the project up, starting, stopping). A command still running
// at the end is killed.
inline constexpr std::chrono::seconds kDockerQuickTimeout{60};
inline constexpr std::chrono::seconds kDockerLongTimeout{1800};
// The engine check ("docker info") of a half-started engine can hang.
inline constexpr std::chrono::seconds kEngineCheckTimeout{20};
// No limit shrinks below this (a test's time scale included).
inline constexpr std::chrono::seconds kDockerMinimumLimit{5};

// Scales a wait by the Edge time scale (1 in the product, smaller in tests).
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace halvora::edge::installer
