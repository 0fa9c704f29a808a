// The irrigation schedule as the controller takes it: a begin frame, one frame per entry and a
// commit frame carrying the version again and a CRC-16/XMODEM over the entry bodies.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "core/ble/scanner.hpp"
#include "protocol/controller_registry.hpp"

namespace halvora::core::controller {

// Begin, entries in order, commit; an invalid packet when an entry or a command does not encode.
Result<protocol::FrameList, CoreError> build_schedule_sync(std::uint16_t version, const nlohmann::json& entries);

}  // namespace halvora::core::controller
