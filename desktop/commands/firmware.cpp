// Firmware over BLE: the controller update from a signed GBL file (with confirmation, progress,
// completion and failure events) and the sensor update through the sensor's bootloader with its scan.
#include <cstdio>

#include "core/controller/controller_ota.hpp"
#include "desktop/ble_service.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/confirm.hpp"
#include "desktop/sensor_firmware.hpp"
#include "desktop/session_check.hpp"

namespace halvora::desktop::commands {

namespace {

constexpr const char* kOtaProgressEvent = "qel-ota-progress";
constexpr const char* kOtaCompleteEvent = "qel-ota-complete";
constexpr const char* kOtaFailedEvent = "qel-ota-failed";

// Pads to eight uppercase digits, so 0x1A2B becomes "00001A2B". The buffer has room for those
// digits and the terminating zero.
std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Turns (sent, total) into progress events: every 5 % and always at the end.
class OtaProgressReporter {
 public:
  // Keeps only the address of the App, so the App must outlive the reporter.
  OtaProgressReporter(const App& app, std::uint32_t serial) : app_(&app), serial_(serial) {}
  void operator()(std::uint32_t sent, std::uint32_t total) {
    // The product is taken in 64 bits because sent * 100 would wrap in 32 bits from about 43 MB
    // on. The max keeps a total of zero from dividing by zero.
    const int percent = static_cast<int>(std::uint64_t(sent) * 100 / std::max<std::uint32_t>(total, 1));
    // Steps count from the last event sent, not from fixed marks: after an event at 12 %, the next
    // comes at 17 % or more. The sent != total test lets the final call through even when it is
    // less than 5 % further on.
    if (sent != total && percent < last_ + 5) return;
    last_ = percent;
    Json payload;
    payload["serialNumber"] = serial_;
    payload["sent"] = sent;
    payload["total"] = total;
    payload["percent"] = percent;
    payload["transport"] = "ble";
    app_->emit(kOtaProgressEvent, payload);
  }

 private:
  const App* app_;
  std::uint32_t serial_;
  // Starting at 0 means the first event normally waits for 5 %.
  int last_ = 0;
};

}  // namespace

async::Task<Reply> ble_qel_ota(Invocation inv) {
  auto a = inv.arg();
  core::controller::QelOtaRequest request;
  request.serial = a.u64("serialNumber");
  request.device_id = a.str("deviceId");
  request.access_token = a.str("accessToken");
  request.gbl_path = a.str("gblPath");
  request.sig_path = a.opt_str("sigPath");
  if (auto id = a.opt_u64("imageId")) request.image_id = static_cast<std::uint32_t>(*id);

  // Preparation comes first, so a bad request or unusable file ends the command before the session
  // check and before anyone is asked to confirm.
  auto prepared = core::controller::prepare_qel_ota(request);
  if (!prepared) co_return fail(Json(std::move(prepared).error()));
  // This result is inverted: a value holds the reason for refusing, and an empty one lets the
  // update go on.
  if (auto refused = co_await cloud_session_refused(inv.app->state, request.access_token))
    co_return fail(Json(std::move(*refused)));
  const std::uint32_t serial = prepared->serial;
  // The dialog shows whole KiB rounded down, so 400000 bytes read as 390 KiB, while the events and
  // the answer carry the exact count.
  const std::size_t bytes = prepared->files.image.size();
  auto confirmed = co_await confirm_radio_work(
      *inv.app, "Update controller firmware over Bluetooth?",
      "Desktop will stream a " + std::to_string(bytes / 1024) + " KiB firmware image to controller " + hex8(serial) +
          " over Bluetooth. Irrigation and other controller work stop for the transfer; the unit reboots when the "
          "update finishes or fails. Continue?",
      "Update firmware");
  if (!confirmed) co_return fail(Json(std::move(confirmed).error()));

  core::controller::ControllerDeps deps{inv.app->state.service_config, inv.app->state.radio_permits,
                                        inv.app->runtime->blocking_pool().get_executor()};
  OtaProgressReporter reporter(*inv.app, serial);
  // The lambda holds the reporter by reference, so one last_ value serves the whole transfer. The
  // reporter lives in this coroutine's frame, which stays in place while the delivery is awaited.
  auto delivered = co_await core::controller::deliver_qel_ota(
      deps, *prepared, [&reporter](std::uint32_t sent, std::uint32_t total) { reporter(sent, total); });
  // The yes announced "busy"; the status as it stands now follows.
  co_await refresh_ble_status(*inv.app, std::nullopt);
  // The status refresh above runs before this branch, so it follows a failed delivery as well as a
  // good one.
  if (!delivered) {
    const auto& failure = delivered.error();
    // A failure outside the session gives only its plain text. One inside it also emits the failed
    // event and adds the advice to wait, because the controller then has to leave its OTA mode
    // first.
    if (!failure.in_session) co_return fail(Json(failure.text));
    Json payload;
    payload["serialNumber"] = serial;
    payload["error"] = failure.text;
    payload["transport"] = "ble";
    inv.app->emit(kOtaFailedEvent, payload);
    co_return fail(Json("Controller BLE OTA failed: " + failure.text +
                        ". The controller leaves exclusive OTA mode and reboots — wait at least 180 s (the exclusive "
                        "stall-to-reboot timeout) before re-opening pairing and retrying, so you don't retry into a "
                        "still-exclusive board"));
  }
  // The event and the answer are built apart because they differ: the event names the transport,
  // the answer gives the image id.
  Json complete;
  complete["serialNumber"] = serial;
  complete["imageBytes"] = bytes;
  complete["success"] = true;
  complete["transport"] = "ble";
  inv.app->emit(kOtaCompleteEvent, complete);
  Json answer;
  answer["serialNumber"] = serial;
  answer["imageBytes"] = bytes;
  answer["imageId"] = prepared->image_id;
  answer["success"] = true;
  co_return answer;
}

async::Task<Reply> ble_sensor_firmware_scan(Invocation inv) {
  auto answer = co_await sensor_firmware_scan(*inv.app);
  if (!answer) co_return fail(Json(std::move(answer).error()));
  co_return std::move(answer).value();
}

async::Task<Reply> ble_sensor_firmware_update(Invocation inv) {
  auto a = inv.arg();
  SensorUpdateArgs args;
  args.serial = a.i64("serialNumber");
  args.peripheral_id = a.opt_str("peripheralId");
  args.image_base64 = a.str("imageBase64");
  args.expected_version = a.str("expectedVersion");
  args.access_token = a.str("accessToken");
  const auto& ids = a.json("preexistingUpdateModeIds");
  // Anything but an array, such as null, leaves the list of earlier update-mode ids empty.
  if (ids.is_array())
    for (const auto& id : ids) args.preexisting_update_mode_ids.push_back(id.get<std::string>());
  // The arguments, with the whole base64 image, are moved into the update and must not be read
  // here afterwards.
  auto result = co_await run_sensor_firmware_update(*inv.app, std::move(args));
  if (!result) co_return fail(Json(std::move(result).error()));
  co_return sensor_update_result_json(*result);
}

}  // namespace halvora::desktop::commands
