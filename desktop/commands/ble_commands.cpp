// BLE foundation commands: the device list, pairing, verification and the status word. The commands
// that use the radio announce the status before and after, so the page shows what it started.
#include "core/ble/sensor_commands.hpp"
#include "core/types/ble_status.hpp"
#include "desktop/ble_devices.hpp"
#include "desktop/ble_service.hpp"
#include "desktop/ble_status.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/pairing_key.hpp"

namespace halvora::desktop::commands {

namespace {
async::Executor blocking_executor(const Invocation& inv) { return inv.app->runtime->blocking_pool().get_executor(); }
}  // namespace

async::Task<Reply> ble_refresh_devices(Invocation inv) {
  // A failed scan comes back as a Result value, not an exception, so the closing announcement has
  // already gone out when the error is answered below. No tray item is passed on this path; only
  // the page is told.
  auto entries = co_await with_status_announced(*inv.app, "scanning",
                                                refresh_devices_scan(inv.app->state, blocking_executor(inv)));
  if (!entries) co_return fail(Json(entries.error()));
  co_return device_list_json(*entries);
}

async::Task<Reply> get_discovered_devices(Invocation inv) {
  // Reads the stored list without a scan, so it needs no status announcement.
  auto entries = co_await stored_device_list(inv.app->state);
  co_return device_list_json(entries);
}

async::Task<Reply> get_ble_status(Invocation inv) {
  const core::BleStatus status = co_await scanner_status(inv.app->state);
  co_return Json(core::ble_status_json(status));
}

async::Task<Reply> pair_device(Invocation inv) {
  const std::int64_t serial = inv.arg().i64("serialNumber");
  const auto& key = sensor_pairing_key();
  // Checked before anything is announced: without a key the page never sees "busy" and the radio
  // is not touched.
  if (!key) co_return fail(Json("pairing failed: " + key.error()));
  // The span only points at the key's bytes; key stays alive in this coroutine's frame until the
  // pairing has ended.
  auto token = co_await with_status_announced(
      *inv.app, "busy",
      core::ble::pair_sensor(inv.app->state.radio_permits, blocking_executor(inv), serial,
                             std::span<const std::uint8_t>(key->data(), key->size())));
  if (!token) co_return fail(Json(token.error()));
  Json answer;
  answer["token"] = *token;
  answer["success"] = true;
  co_return answer;
}

async::Task<Reply> ble_verify_device(Invocation inv) {
  const std::int64_t serial = inv.arg().i64("serialNumber");
  auto reading = co_await with_status_announced(
      *inv.app, "busy", core::ble::verify_sensor(inv.app->state.radio_permits, blocking_executor(inv), serial));
  if (!reading) co_return fail(Json(reading.error()));
  std::string out;
  // The reading is written as text and parsed back, so the reply takes its fields and their order
  // from that one writer.
  core::ble::write_verified_reading_json(*reading, out);
  co_return Json::parse(out);
}

}  // namespace halvora::desktop::commands
