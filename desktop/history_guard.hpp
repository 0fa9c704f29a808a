// Keeps sensor maintenance away from a sensor whose history is still being downloaded, staged,
// uploaded or erased by a sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/asio.hpp"
#include "desktop/service_state.hpp"

namespace halvora::desktop {

inline constexpr const char* kHistoryPersistingText =
    "device maintenance is unavailable until historical data persistence finishes";

// Whether a sync of `serial` runs now: false also when the BLE service has not started.
async::Task<bool> history_sync_running(ServiceState state, std::uint64_t serial);

// Nothing when no sync of `serial` runs (also when the BLE service has not started), else the
// refusal text. Callers hold the radio lease and call this before any other radio step.
async::Task<std::optional<std::string>> ensure_history_not_persisting(ServiceState state, std::uint64_t serial);

}  // namespace halvora::desktop
