// The status rule. Locks in this order: the live monitor slot (released at once), then the BLE
// service slot, held to the end, and inside it the scanner state and the syncing set, each only for
// its copy or test.
#include "desktop/ble_status.hpp"

#include <atomic>

#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/service.hpp"

namespace halvora::desktop {

namespace {

std::atomic<AdapterPresence>& presence_slot() {
  static std::atomic<AdapterPresence> presence{AdapterPresence::Unknown};
  return presence;
}

}  // namespace

AdapterPresence adapter_presence() { return presence_slot().load(); }

void note_adapter_presence(AdapterPresence presence) { presence_slot().store(presence); }

async::Task<AdapterPresence> probe_adapter_presence() {
  auto opened = co_await core::ble::open_first_adapter();
  const AdapterPresence presence = opened ? AdapterPresence::Present : AdapterPresence::Absent;
  note_adapter_presence(presence);
  co_return presence;
}

async::Task<core::BleStatus> scanner_status(ServiceState state) {
  bool live_monitor = false;
  {
    auto slot = co_await state.live_monitor->lock();
    live_monitor = static_cast<bool>(*slot);
  }
  auto service = co_await state.ble_service->lock();
  if (!*service) co_return core::BleStatus{"disabled", std::nullopt};
  const core::ble::BleServiceHandle& handle = **service;

  core::ble::ScanState scan;
  {
    auto s = co_await handle.scan_state->lock();
    scan = *s;
  }
  {
    auto syncing = co_await handle.syncing_serials->lock();
    if (!syncing->empty()) co_return core::BleStatus{"syncing", *syncing->begin()};
  }
  if (live_monitor) co_return core::BleStatus{"busy", std::nullopt};
  // The radio is only looked at, never taken: the in-process permit, and the lock file that
  // another Halvora process (the Edge daemon, a second tool) holds while it uses the radio.
  if (state.radio_permits->available() > 0 && !core::ble::lease_file_held_elsewhere()) {
    // "Ready" on a computer without an adapter would send the person to a scan that cannot work.
    if (scan.kind == core::ble::ScanState::Kind::Idle && adapter_presence() == AdapterPresence::Absent)
      co_return core::BleStatus{kNoAdapterWord, std::nullopt};
    std::optional<std::uint64_t> serial;
    if (scan.kind == core::ble::ScanState::Kind::Syncing) serial = scan.syncing_serial;
    co_return core::BleStatus{core::ble::scan_state_word(scan), serial};
  }
  if (scan.kind == core::ble::ScanState::Kind::Scanning) co_return core::BleStatus{"scanning", std::nullopt};
  co_return core::BleStatus{"busy", std::nullopt};
}

}  // namespace halvora::desktop
