// Loggers of the BLE foundation, one per module path, and the "key=value" form of structured fields.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

namespace halvora::core::ble {

inline constexpr const char* kScannerTarget = "halvora_core::ble::scanner";
inline constexpr const char* kConnectionTarget = "halvora_core::ble::connection";
inline constexpr const char* kCommandsTarget = "halvora_desktop_lib::ble_commands";

// The logger of a module path; created on first use with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> ble_log(const char* target);

// " name=value", appended after a message.
std::string field(std::string_view name, std::string_view value);
std::string field(std::string_view name, long long value);

}  // namespace halvora::core::ble
