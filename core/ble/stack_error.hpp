// Bluetooth stack failures as our errors: the words, with the stack's own report kept beside them.
#pragma once

#include <string_view>

#include "platform/ble/central.hpp"
#include "proto/device/core_error.hpp"

namespace halvora::core::ble {

// The stack's own report of a failure (its error name, reason and ATT code), for CoreError::stack.
StackCause stack_cause(const platform::ble::BleError& error);
// A `Ble` error reading `what` + ": " + the stack's failure in words, with the stack's report kept.
CoreError stack_error(std::string_view what, const platform::ble::BleError& error);

}  // namespace halvora::core::ble
