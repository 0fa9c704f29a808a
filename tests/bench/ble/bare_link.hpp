// Steps that several BLE floors take as the program takes them: finding a device by the serial it
// advertises, and leaving a link.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "tests/bench/ble/bare_bluez.hpp"

namespace halvora::bench::bare {

// One scan window, the listing, the device of hci0 advertising `serial`; then the second listing
// in which the program looks the device up before connecting.
inline std::string find_by_serial(Bluez& bus, std::uint32_t serial, Millis window) {
  bus.scan_window(window);
  std::string device;
  for (auto& [path, ifaces] : bus.managed_objects()) {
    const Props* props = ifaces.find(kDeviceIface);
    if (props != nullptr && advertised_serial(*props) == serial) device = path;
  }
  if (device.empty()) throw std::runtime_error("device not heard");
  (void)bus.managed_objects();
  return device;
}

// As the program leaves a link: asks whether it is up, and disconnects when it is (a device that
// restarted has dropped it already). Never throws.
inline void disconnect_if_connected(Bluez& bus, const std::string& device) {
  try {
    auto connected = bus.get_property(device, kDeviceIface, "Connected");
    const bool* up = connected ? std::get_if<bool>(&*connected) : nullptr;
    if (up != nullptr && *up) bus.disconnect(device);
  } catch (const std::exception&) {
    // gone already
  }
}

}  // namespace halvora::bench::bare
