// Sensor settings commands: LoRaWAN credentials, network and interval, calibration and restart. Each
// asks the person first and announces "busy" once the answer is yes.
#include "desktop/ble_service.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/sensor_maintenance.hpp"

namespace halvora::desktop::commands {

namespace {
// The settings tasks fail with a plain text, while a Reply carries its error as JSON: the text
// becomes a JSON string and a success passes through unchanged.
Reply to_reply(Result<Json> r) {
  if (!r) return fail(Json(std::move(r).error()));
  return std::move(r).value();
}
}  // namespace

async::Task<Reply> ble_set_lora_credentials(Invocation inv) {
  LoraCredentialsArgs a;
  a.serial = inv.arg().i64("serialNumber");
  a.app_eui = inv.arg().str("appEui");
  {
    // The plain copy of the key lives in a block of its own and is wiped as soon as the arguments
    // have taken it. The order matters: a wipe before the assign would pass on a destroyed key.
    std::string key = inv.arg().str("appKey");
    a.app_key.assign(key);
    secure_wipe(key.data(), key.size());
  }
  a.access_token = inv.arg().str("accessToken");
  co_return to_reply(co_await with_status_refreshed(*inv.app, set_lora_credentials(*inv.app, std::move(a))));
}

async::Task<Reply> ble_configure_lora(Invocation inv) {
  LoraNetworkArgs a;
  a.serial = inv.arg().i64("serialNumber");
  a.network = inv.arg().str("network");
  a.interval_minutes = static_cast<std::uint8_t>(inv.arg().u64("intervalMinutes"));
  a.access_token = inv.arg().str("accessToken");
  co_return to_reply(co_await with_status_refreshed(*inv.app, configure_lora(*inv.app, std::move(a))));
}

async::Task<Reply> ble_calibrate_device(Invocation inv) {
  // The call only creates the task. It starts when it is awaited, which is left to
  // with_status_refreshed; awaiting it here would run the calibration outside that wrapper.
  auto work = calibrate_device(*inv.app, inv.arg().i64("serialNumber"), inv.arg().str("calibrationKind"),
                               inv.arg().str("accessToken"));
  co_return to_reply(co_await with_status_refreshed(*inv.app, std::move(work)));
}

async::Task<Reply> ble_reset_device(Invocation inv) {
  // As with calibration, the task is handed over unstarted.
  auto work = reset_device(*inv.app, inv.arg().i64("serialNumber"), inv.arg().str("accessToken"));
  co_return to_reply(co_await with_status_refreshed(*inv.app, std::move(work)));
}

}  // namespace halvora::desktop::commands
