// Connecting to a found device and talking GATT with it: peripheral lookup, connection with retries
// and back-off, service discovery, disconnection, characteristic reads and writes under time-outs,
// and the maker's GATT identifier scheme.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ble/scanner.hpp"

namespace halvora::core::ble {

using platform::ble::Uuid;

struct Backoff {
  std::chrono::nanoseconds initial;
  std::chrono::nanoseconds max;
  std::chrono::nanoseconds current;
};

// Gives the current delay and doubles it for next time, capped at the maximum.
std::chrono::nanoseconds double_backoff(Backoff& b);

// The live peripheral whose address text equals `peripheral_id` (exact, upper-case form).
async::Task<Result<PeripheralHandle, CoreError>> lookup_peripheral(AdapterHandle central,
                                                                   const std::string& peripheral_id);

// Connects (up to `max_attempts` tries, 20 s each, backing off between failures) and discovers the
// services. A call abandoned by its caller while connecting starts a detached disconnect, so the
// device does not stay connected (and silent) without an owner.
async::Task<CoreStatus> connect_peripheral(PeripheralHandle peripheral, std::uint32_t max_attempts);

// Disconnects when connected; never fails (problems are logged).
async::Task<void> disconnect_peripheral(PeripheralHandle peripheral);

// --- GATT ------------------------------------------------------------------------------------------

// The maker's identifiers: "JHalvora", a 16-bit big-endian index, six zero bytes.
Uuid vendor_uuid(std::uint16_t index);

inline constexpr std::uint16_t kVendorServiceIndex = 0x0000;
inline constexpr std::uint16_t kDeviceInfoIndex = 0x0001;
inline constexpr std::uint16_t kOutputStatusIndex = 0x0002;
inline constexpr std::uint16_t kCommandFramesIndex = 0x0003;
inline constexpr std::uint16_t kFirmwareDataIndex = 0x0006;
inline constexpr std::uint16_t kConfigTransferIndex = 0x0007;
inline constexpr std::uint16_t kFirmwareControlIndex = 0x0008;

extern const Uuid kSecurityService;  // 6cafecc2-28b8-4ba4-b9da-3c4b507275e1
extern const Uuid kSecurityControl;  // 52133f54-0877-43a0-a4a7-a214f0e20995

async::Task<Result<std::vector<std::uint8_t>, CoreError>> read_characteristic(PeripheralHandle peripheral,
                                                                               const Uuid& service,
                                                                               const Uuid& characteristic);
// Always with response; 10 s.
async::Task<CoreStatus> write_characteristic(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes,
                                             const Uuid& service, const Uuid& characteristic);
// The same write with the caller's time-out.
async::Task<CoreStatus> gatt_write_op(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes,
                                      const Uuid& service, const Uuid& characteristic,
                                      std::chrono::milliseconds timeout);

// Subscribes to the characteristic's notifications (10 s for the stack to confirm).
async::Task<Result<std::unique_ptr<platform::ble::NotificationStream>, CoreError>> subscribe_characteristic(
    PeripheralHandle peripheral, const Uuid& service, const Uuid& characteristic);

async::Task<Result<std::vector<std::uint8_t>, CoreError>> security_control_read(PeripheralHandle peripheral);
async::Task<CoreStatus> security_control_write(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes);

}  // namespace halvora::core::ble
