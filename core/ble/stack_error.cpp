// Bluetooth stack failures as our errors (kept apart from the scanner so that small builds of the
// connection steps, such as the fuzz targets, need no central).
#include "core/ble/stack_error.hpp"

#include <string>
#include <utility>

namespace halvora::core::ble {

StackCause stack_cause(const platform::ble::BleError& error) {
  return StackCause{error.name, error.message, error.att_code()};
}

CoreError stack_error(std::string_view what, const platform::ble::BleError& error) {
  std::string text(what);
  text.append(": ").append(error.text());
  return CoreError(CoreError::Ble{std::move(text)}, stack_cause(error));
}

}  // namespace halvora::core::ble
