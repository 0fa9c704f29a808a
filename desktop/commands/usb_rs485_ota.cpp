// Controller firmware over a USB-RS485 adapter: the image picker and the update itself (arguments,
// the signed image and its detached signature, authorization, confirmation, the wired permit, the
// flow on the blocking pool, and its outcome as events, a log line and the answer).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/controller/controller_ota.hpp"
#include "core/controller/maintenance.hpp"
#include "core/wired/controller_ota_wired.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/confirm.hpp"

namespace halvora::desktop::commands {

namespace {

namespace wired = core::wired;

constexpr const char* kTarget = "halvora_desktop_lib::controller_usb_rs485";
constexpr const char* kUnavailable = "USB-RS485 session is unavailable";
constexpr std::uint32_t kDefaultChunk = 512;

std::string hex8(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  return buf;
}

// The file's length, or 0 when it cannot be told.
std::uint64_t file_length(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Json outcome_record(std::uint64_t serial, std::size_t bytes, std::optional<std::uint32_t> image_id,
                    wired::WiredOtaOutcome outcome) {
  Json r;
  r["serialNumber"] = serial;
  r["imageBytes"] = bytes;
  if (image_id) r["imageId"] = *image_id;
  r["success"] = outcome == wired::WiredOtaOutcome::Staged;
  r["transport"] = "usb_rs485";
  r["outcome"] = wired::wired_ota_outcome_name(outcome);
  return r;
}

}  // namespace

async::Task<Reply> qel_usb_rs485_ota(Invocation inv) {
  // 1. Arguments.
  auto a = inv.arg();
  wired::WiredOtaRequest request;
  request.port_name = a.str("portName");
  request.baud_rate = std::uint32_t(a.u64("baudRate"));
  request.device_id = a.str("deviceId");
  request.serial = a.u64("serialNumber");
  const std::string gbl_path = a.str("gblPath");
  const std::string access_token = a.str("accessToken");
  const auto image_id = a.opt_u64("imageId");
  const auto sig_path = a.opt_str("sigPath");
  const auto chunk = a.opt_u64("chunkSize");

  // 2, 3. Identity, then the baud rate before any file is touched.
  if (auto refused = protocol::parse_controller_identity(request.device_id, request.serial))
    co_return fail(Json(refused->message()));
  if (request.baud_rate != wired::kWiredBaudRate)
    co_return fail(Json(
        wired::config_error("USB-RS485 baud rate " + std::to_string(request.baud_rate) + " is not supported").message()));

  // 4. Defaults.
  request.image_id = image_id ? std::uint32_t(*image_id) : 1;
  request.chunk_size = chunk ? std::uint32_t(*chunk) : kDefaultChunk;

  // 5, 6. The files. Reads stop one byte past what the flow accepts, so a file of any size costs at
  // most the bank plus one byte of memory; the flow tells the sizes.
  std::error_code ec;
  if (!std::filesystem::exists(gbl_path, ec)) co_return fail(Json("GBL file not found: " + gbl_path));
  const std::string signature_path = sig_path ? *sig_path : core::controller::default_signature_path(gbl_path);
  if (!std::filesystem::exists(signature_path, ec))
    co_return fail(Json("Detached signature not found: " + signature_path + " (expected next to the GBL)"));
  auto image = core::controller::read_image_file(gbl_path, wired::kOtaBankSize);
  if (!image) co_return fail(Json(image.error()));
  auto signature = core::controller::read_signature_file(signature_path, wired::kOtaSignatureLength);
  if (!signature) co_return fail(Json(signature.error()));
  request.image = std::move(*image);
  request.signature = std::move(*signature);
  request.image_file_bytes = std::max<std::uint64_t>(request.image.size(), file_length(gbl_path));
  request.signature_file_bytes = std::max<std::uint64_t>(request.signature.size(), file_length(signature_path));

  // 7. Authorization.
  auto allowed = co_await core::controller::authorize_controller_maintenance(
      request.device_id, access_token, static_cast<std::int64_t>(request.serial), inv.app->state.service_config);
  if (!allowed) co_return fail(Json(allowed.error()));

  // 8. The person.
  const std::uint64_t bytes = request.image_file_bytes;
  auto confirmed = co_await confirm_native_dialog(
      *inv.app, "Update controller firmware over USB?",
      "Desktop will stream a " + std::to_string(bytes / 1024) + " KiB firmware image to controller " +
          hex8(request.serial) +
          " over the USB-RS485 adapter. Irrigation and other controller work stop for the transfer; the unit "
          "reboots when the update finishes or fails. Continue?",
      "Update firmware");
  if (!confirmed) co_return fail(Json(confirmed.error()));

  // 9. The wired permit.
  async::AsyncSemaphore::Permit permit;
  try {
    permit = co_await inv.app->state.wired_permits->acquire();
  } catch (const async::AsyncSemaphore::Closed&) {
  }
  if (!permit) co_return fail(Json(kUnavailable));

  // 10, 11. The flow on the blocking pool.
  const std::uint64_t serial = request.serial;
  const std::size_t image_bytes = request.image.size();
  const std::uint32_t chosen_id = request.image_id;
  auto log = log::target(kTarget);
  log->info(log::with_fields("qel_usb_rs485_ota: starting wired OTA delivery",
                             {{"serial", std::to_string(serial)},
                              {"bytes", std::to_string(image_bytes)},
                              {"image_id", std::to_string(chosen_id)},
                              {"chunk", std::to_string(request.chunk_size)}}));
  auto events = inv.app->events;
  request.emit = [events](const std::string& name, const Json& payload) {
    if (events) events->emit(name, payload);
  };
  auto slot = inv.app->state.wired_session;
  request.close_cached_session = [slot](const wired::WiredTarget& target) {
    std::lock_guard lock(slot->mutex);
    wired::close_matching_session(slot->value, target);
  };
  auto task = [request = std::move(request)]() mutable { return wired::run_wired_ota(request); };
  std::optional<wired::WiredResult<wired::WiredOtaOutcome>> result;
  std::string outcome_text;
  try {
    result.emplace(co_await inv.app->runtime->blocking(std::move(task)));
  } catch (const std::exception& e) {
    outcome_text = std::string("USB-RS485 task failed: ") + e.what();
  }
  if (result && !result->ok()) outcome_text = result->error().message();

  // 12. Delivered: staged, or unverified when the END acknowledgement was lost and the controller
  //     went silent (the flow logged that warning).
  if (result && result->ok()) {
    const auto outcome = **result;
    if (outcome == wired::WiredOtaOutcome::Staged)
      log->info(log::with_fields("qel_usb_rs485_ota: image staged; device will reboot",
                                 {{"serial", std::to_string(serial)}}));
    inv.app->emit("qel-ota-complete", outcome_record(serial, image_bytes, std::nullopt, outcome));
    permit.release();
    co_return outcome_record(serial, image_bytes, chosen_id, outcome);
  }

  // 13. Failed.
  log->warn("qel_usb_rs485_ota: delivery failed for " + std::to_string(serial) + ": " + outcome_text);
  Json failed;
  failed["serialNumber"] = serial;
  failed["error"] = outcome_text;
  failed["transport"] = "usb_rs485";
  inv.app->emit("qel-ota-failed", failed);
  permit.release();
  co_return fail(Json("Controller USB-RS485 OTA failed: " + outcome_text +
                      ". Confirm RS-485 role is usb_app, the adapter is the USB-RS485 port (not the debug UART), "
                      "and a durable link key exists for this controller on this computer"));
}

async::Task<Reply> qel_usb_rs485_pick_ota_image(Invocation inv) {
  FileOpenRequest request;
  request.title = "Select controller firmware image";
  request.filters = {{"Controller signed GBL", {"*.gbl"}}, {"All files", {"*"}}};
  auto picked = co_await open_file_dialog(*inv.app, std::move(request), "firmware file picker closed unexpectedly");
  if (!picked) co_return fail(Json(picked.error()));
  if (!*picked) co_return Json(nullptr);
  // The page carries the path back as text; a name that is not UTF-8 could not be handed back intact.
  if (!is_valid_utf8(**picked)) co_return fail(Json("the chosen firmware file's path is not valid UTF-8"));
  co_return Json(**picked);
}

}  // namespace halvora::desktop::commands
