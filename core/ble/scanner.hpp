// The process's one BLE adapter (the shared central), and discovery: scan windows, decoding and
// de-duplication of what was heard, and the search for one device by serial.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/async/async_mutex.hpp"
#include "core/ble/advertisement.hpp"
#include "core/ble/stack_error.hpp"
#include "proto/device/core_error.hpp"
#include "platform/ble/central.hpp"

namespace halvora::core::ble {

using AdapterHandle = std::shared_ptr<platform::ble::Adapter>;
using PeripheralHandle = std::shared_ptr<platform::ble::Peripheral>;
using ManagerFactory = std::function<std::shared_ptr<platform::ble::Manager>()>;

// Success, or what went wrong.
using CoreStatus = std::optional<CoreError>;

// "Bluetooth scan failed: " and what kept the scan from being made, said once.
std::string scan_failure_text(const CoreError& error);
// The answer for a failed device search (`find_target_device`): `not_found` + ": " + that the device
// was not heard, when it was not; a scan that could not be made is said as such (scan_failure_text),
// not as a missing device.
std::string search_failure_text(std::string_view not_found, const CoreError& error);

// --- shared central ---------------------------------------------------------------------------

// Which Bluetooth stack the central is opened on (BlueZ unless replaced). Empties the slot.
void set_central_manager_factory(ManagerFactory factory);

// A copy of the process's adapter, opening the first adapter of the stack on first use.
async::Task<Result<AdapterHandle, CoreError>> shared_central();
async::Task<Result<AdapterHandle, CoreError>> open_first_adapter();
// Throws the adapter away and opens a fresh one; waits for a running scan window to end first.
// Fails with AdapterUnavailable (the slot then stays empty, so the next shared_central retries).
async::Task<CoreStatus> reset_ble_central();

// --- discovery -----------------------------------------------------------------------------------

// One scan window (or adapter reset, or clean-up of an abandoned scan) uses the adapter at a time.
std::shared_ptr<async::AsyncMutex> scan_lock();

struct ScanWindowResult {
  std::vector<std::pair<PeripheralHandle, platform::ble::PeripheralProperties>> peripherals;  // completion order
  std::set<std::string> seen_ids;  // addresses reported discovered or updated during the window
  // Whether the adapter's events were followed, so that seen_ids tells who was heard.
  bool heard_tracked = false;
  std::size_t total_peripherals = 0;
};

async::Task<Result<ScanWindowResult, CoreError>> scan_window(AdapterHandle adapter, std::chrono::nanoseconds window);

// A scan window decoded: one device per serial (the first whose properties were read), in no
// particular order. Only devices heard during the window count: the adapter also remembers devices
// it heard long ago, which may be out of range by now. (When the adapter's events could not be
// followed, nobody can tell, and every remembered device counts.)
async::Task<Result<std::vector<DiscoveredDevice>, CoreError>> discover_devices(AdapterHandle adapter,
                                                                               std::chrono::nanoseconds window);

// Runs up to `windows` scan windows (at least one) until the device with `serial` is heard.
async::Task<Result<DiscoveredDevice, CoreError>> find_target_device(AdapterHandle adapter, std::uint64_t serial,
                                                                    std::chrono::nanoseconds window,
                                                                    std::uint32_t windows);

// Stops the scan of an abandoned scan window, once no other window holds the adapter.
async::Task<void> cleanup_cancelled_scan(AdapterHandle adapter);

// "5s", "1.5s", "250ms": how a window appears in the log.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace halvora::core::ble
