/*
 * Runs the two sensor commands, pairing and a single live reading, over one shared connection
 * path. connect_sensor takes the radio lease, then the adapter, searches by serial, resolves the
 * peripheral and connects, turning a failure at each stage into the text the command answers. The
 * resulting SensorLink keeps the lease until the command ends. Each command then does its one
 * exchange and disconnects before it looks at the outcome, so a failed exchange also drops the
 * link.
 */
#include "core/ble/sensor_commands.hpp"

#include <optional>

#include <spdlog/spdlog.h>

#include "base/crash.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/security.hpp"
#include "core/ble/timing.hpp"

namespace halvora::core::ble {

namespace {

// What a command holds while it talks to the sensor. Members go in reverse order: the peripheral,
// then the adapter, the lease last.
struct SensorLink {
  // First member, hence destroyed last: the radio is not given to the next holder while this
  // command still has its adapter and peripheral handles.
  RadioLease lease;
  AdapterHandle central;
  PeripheralHandle peripheral;
};

// Lease, adapter, search, lookup and connection, with the texts the sensor commands answer. Pairing
// logs its steps on the way.
async::Task<Result<SensorLink>> connect_sensor(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                               async::Executor blocking, std::int64_t serial, bool pairing) {
  auto log = ble_log(kCommandsTarget);
  // Taken before the adapter is touched, so search and connection both run under the lease. An
  // early return below releases it with the local.
  auto lease = co_await acquire_ble_radio_lease(std::move(radio_permits), kRadioLeaseWait, std::move(blocking));
  if (!lease) co_return fail(std::move(lease).error());
  auto central = co_await shared_central();
  if (!central) co_return fail("BLE adapter error: " + central.error().message());
  if (pairing) log->info("pair_device: scanning for device {}", serial);
  // The cast keeps the bits, so a serial of -1 would be searched for as 18446744073709551615.
  // Before scaling, three windows of 5 s make up to 15 s of listening.
  auto found = co_await find_target_device(central.value(), static_cast<std::uint64_t>(serial),
                                           scaled(kSensorScanWindow), kSensorScanWindows);
  if (!found) co_return fail(search_failure_text("device not found", found.error()));
  auto peripheral = co_await lookup_peripheral(central.value(), found->peripheral_id);
  if (!peripheral) co_return fail("peripheral resolve error: " + peripheral.error().message());
  if (pairing) log->info("pair_device: connecting to device");
  // A failed connect is still followed by a disconnect, so that a partly made link is not left
  // behind. Of the failures in this function, only this one also goes to the crash reporter.
  if (auto e = co_await connect_peripheral(peripheral.value(), kSensorConnectAttempts)) {
    co_await disconnect_peripheral(peripheral.value());
    crash::report_message("BLE connection failed: " + e->message());
    co_return fail(core::with_cause("connection failed", e->message()));
  }
  co_return SensorLink{std::move(lease).value(), std::move(central).value(), std::move(peripheral).value()};
}

}  // namespace

async::Task<Result<std::string>> pair_sensor(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                             async::Executor blocking, std::int64_t serial,
                                             std::span<const std::uint8_t> pairing_key) {
  auto log = ble_log(kCommandsTarget);
  log->info("pair_device: starting pairing for serial {}", serial);
  // The last argument only turns on the step logs; the connection itself is made the same way for
  // both commands.
  auto link = co_await connect_sensor(std::move(radio_permits), std::move(blocking), serial, true);
  if (!link) co_return fail(std::move(link).error());

  auto token = co_await pairing_exchange(link->peripheral, pairing_key);
  // Comes before the token is tested, so success and failure share one disconnect. The lease is
  // still held here, inside link.
  co_await disconnect_peripheral(link->peripheral);
  if (!token) {
    const std::string e = token.error().message();
    log->warn("pair_device: pairing failed for serial {}: {}", serial, e);
    crash::report_message("BLE pairing failed for serial " + std::to_string(serial) + ": " + e);
    co_return fail(core::with_cause("pairing failed", e));
  }
  log->info("pair_device: pairing successful for serial {}", serial);
  co_return std::move(token).value();
}

async::Task<Result<VerifiedReading>> verify_sensor(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                   async::Executor blocking, std::int64_t serial) {
  auto log = ble_log(kCommandsTarget);
  log->info("ble_verify_device: verifying serial {}", serial);
  auto link = co_await connect_sensor(std::move(radio_permits), std::move(blocking), serial, false);
  if (!link) co_return fail(std::move(link).error());

  auto bytes = co_await read_characteristic(link->peripheral, kSensorService, kSensorLive);
  // The bytes are already in memory, so the link can go before decoding, and a parse failure has
  // nothing left to clean up.
  co_await disconnect_peripheral(link->peripheral);
  if (!bytes) co_return fail(core::with_cause("live read failed", bytes.error().message()));
  auto env = decode_live_environment(bytes.value());
  if (!env) co_return fail("parse failed: " + env.error().message());
  log->info("ble_verify_device: verified serial {} \u2014 temp={}\u00b0, humidity={}%", serial, env->air_temp,
            env->humidity);
  co_return VerifiedReading{std::nullopt, serial, env.value(), unix_millis_now()};
}

}  // namespace halvora::core::ble
