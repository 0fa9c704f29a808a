// The BLE central on Linux: BlueZ (org.bluez) on the system bus, or on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names (which is how tests point it at the simulator).
#pragma once

#include <memory>

#include "platform/ble/central.hpp"

namespace halvora::platform::ble {

// Connects lazily: the first adapters() call opens the bus, so creating a manager never fails.
std::shared_ptr<Manager> create_bluez_manager();

}  // namespace halvora::platform::ble
