/*
 * Turns each sensor command into a checked request and one shared run against the sensor. A
 * command first validates its arguments, so bad input fails before any dialog or radio use, then
 * fills a Procedure with dialog texts and a list of GATT steps and hands it to run_maintenance.
 * That function owns the order of the gates, the link and the clean-up, while the steps only talk
 * to the connected peripheral. Failures travel upwards as text, and the command builds its JSON
 * answer only after the whole run succeeded.
 */
#include "desktop/sensor_maintenance.hpp"

#include <cstdio>
#include <functional>
#include <optional>

#include <spdlog/spdlog.h>

#include "base/crash.hpp"
#include "base/text.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/live_reading.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/sensor_commands.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/maintenance.hpp"
#include "core/types/records.hpp"
#include "desktop/confirm.hpp"
#include "desktop/history_guard.hpp"

namespace halvora::desktop {

namespace ble = core::ble;

namespace {

// The value 0 to 15 of one digit in either case: 'b' gives 'b' - 'a' + 10 = 11. Zero is a valid
// digit, so a bad character has to be an empty optional.
std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::string hex_form_text(std::string_view label, std::size_t digits) {
  return std::string(label) + " must be exactly " + std::to_string(digits) + " hex characters (0-9, A-F)";
}

// The bytes of a trimmed hex text of exactly 2 * out.size() digits, pairs in text order.
bool parse_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return false;
  // Only the ends are trimmed: " 0A " has b = 1 and its last character at 2, so 2 - 1 + 1 = 2
  // characters remain. A space between digits stays and makes the parse fail.
  text = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  // This check also keeps the indexes 2 * i and 2 * i + 1 below within the text.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto hi = hex_value(text[2 * i]);
    auto lo = hex_value(text[2 * i + 1]);
    // A bad digit in a later pair leaves the earlier bytes already written, so callers must drop
    // the output when this returns false.
    if (!hi || !lo) return false;
    // The first digit is the high half: "A5" gives 10 << 4 | 5 = 165.
    out[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  return true;
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two digits and the terminating zero. The width in the format keeps a leading zero, so the byte
  // 10 becomes "0A" and the text always has two characters per byte.
  char pair[3];
  for (auto b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    out += pair;
  }
  return out;
}

async::Executor blocking_of(App& app) { return app.runtime->blocking_pool().get_executor(); }

// One GATT step list: nothing when all went well, else the first failure's text.
using GattSteps = std::function<async::Task<std::optional<std::string>>(ble::PeripheralHandle)>;

// What differs between the commands; run_maintenance supplies the rest. An empty after_guard is
// skipped.
struct Procedure {
  std::string title;
  std::string message;
  std::string confirm_label;
  GattSteps steps;
  std::function<void()> after_guard;  // a milestone log line, once the history guard passed
  bool refresh_adapter = false;       // after the disconnection, when the steps succeeded
};

// Runs one procedure from the first check to the disconnection and returns the first failure. The
// procedure is taken by value, so the step closures and their captures live in this coroutine's
// frame for as long as the steps run.
async::Task<Status> run_maintenance(App& app, std::int64_t serial, std::string token, Procedure p) {
  auto log = ble::ble_log(kBleCommandsTarget);
  // Work that cannot start asks nothing: no session, nowhere to check it, or a session that place did
  // not issue.
  if (auto ready = co_await core::controller::sensor_maintenance_can_start(token, app.state.service_config); !ready)
    co_return fail(std::move(ready).error());
  auto confirmed = co_await confirm_radio_work(app, p.title, p.message, p.confirm_label);
  if (!confirmed) co_return fail(confirmed.error());
  // Asked only after the person agreed, and for this one serial. The early check above took the
  // token without moving it because it is needed again here; this is its last use.
  auto allowed = co_await core::controller::authorize_sensor_maintenance(std::move(token), serial,
                                                                         app.state.service_config);
  if (!allowed) co_return fail(allowed.error());

  // Taken after the dialog and the authorization, so a person who is slow to answer doesn't keep
  // other radio work waiting. It stays in scope until this coroutine ends, which covers search,
  // steps and disconnection.
  auto lease =
      co_await ble::acquire_ble_radio_lease(app.state.radio_permits, ble::scaled(ble::kRadioLeaseWait), blocking_of(app));
  if (!lease) co_return fail(lease.error());
  // Here a filled optional means refusal, the reverse of the results above.
  if (auto busy = co_await ensure_history_not_persisting(app.state, static_cast<std::uint64_t>(serial)))
    co_return fail(*busy);
  if (p.after_guard) p.after_guard();

  auto peripheral = co_await find_and_connect_sensor(serial, ble::scaled(ble::kSensorScanWindow),
                                                    ble::kSensorScanWindows, "not found");
  if (!peripheral) co_return fail(peripheral.error());
  auto failed = co_await p.steps(peripheral.value());
  // Disconnects before looking at the outcome, so a failed step doesn't leave the link open.
  co_await ble::disconnect_peripheral(peripheral.value());
  if (failed) co_return fail(std::move(*failed));
  if (p.refresh_adapter) {
    // The sensor restarted and its link is gone; a fresh adapter spares the next command the stale
    // device object. Still under the lease.
    if (auto e = co_await ble::reset_ble_central())
      log->warn("ble_reset_device: host adapter refresh failed: {}", e->message());
  }
  co_return Status{};
}

// The live-mode probe: one read of the live characteristic, its value discarded.
async::Task<std::optional<std::string>> live_mode_probe(ble::PeripheralHandle p) {
  auto r = co_await ble::read_characteristic(p, ble::kSensorService, ble::kSensorLive);
  if (!r) co_return "sensor did not enter live mode: " + r.error().message();
  co_return std::nullopt;
}

// Maps a core status to the form GattSteps returns: no error stays empty, which means success. A
// procedure with a single step can therefore return this directly.
std::optional<std::string> step_text(const char* prefix, const ble::CoreStatus& e) {
  if (!e) return std::nullopt;
  return std::string(prefix) + e->message();
}

}  // namespace

Result<ble::Eui> parse_eui_hex(std::string_view label, std::string_view text) {
  ble::Eui out{};
  // The output's size sets the accepted length; the 16 only goes into the error text and must stay
  // twice that size.
  if (!parse_hex_into(text, out)) return fail(hex_form_text(label, 16));
  return out;
}

Result<ble::AppKey> parse_app_key_hex(std::string_view text) {
  ble::AppKey key;
  std::span<std::uint8_t> out(key.data(), 16);
  if (!parse_hex_into(text, out)) return fail(hex_form_text("AppKey", 32));
  return key;
}

async::Task<Result<ble::PeripheralHandle>> find_and_connect_sensor(std::int64_t serial, std::chrono::nanoseconds window,
                                                                    std::uint32_t windows, std::string not_found) {
  const std::string text = sensor_serial_text(serial);
  auto central = co_await ble::shared_central();
  if (!central) co_return fail("BLE adapter error: " + central.error().message());
  auto found = co_await ble::find_target_device(central.value(), static_cast<std::uint64_t>(serial), window, windows);
  if (!found) co_return fail(ble::search_failure_text(text + " " + not_found, found.error()));
  auto peripheral = co_await ble::lookup_peripheral(central.value(), found->peripheral_id);
  if (!peripheral) co_return fail(text + " resolve error: " + peripheral.error().message());
  // A filled optional is the failure. The error is kept across the disconnection because both the
  // report and the answer still need its message.
  if (auto e = co_await ble::connect_peripheral(peripheral.value(), ble::kSensorConnectAttempts)) {
    co_await ble::disconnect_peripheral(peripheral.value());
    crash::report_message("BLE connection failed: " + e->message());
    co_return fail(core::with_cause("connection failed", e->message()));
  }
  co_return std::move(peripheral).value();
}

std::string sensor_serial_text(std::int64_t serial) {
  // Eight digits and the terminating zero. The mask keeps wider or negative serials within that:
  // 4294967338 (0x10000002A) gives "0000002A", and -1 gives "FFFFFFFF".
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<std::uint32_t>(serial & 0xFFFFFFFF));
  return text;
}

async::Task<Result<Json>> set_lora_credentials(App& app, LoraCredentialsArgs args) {
  auto app_eui = parse_eui_hex("AppEUI", args.app_eui);
  if (!app_eui) co_return fail(app_eui.error());
  auto key = parse_app_key_hex(args.app_key.view());
  // Cleared before the parse result is checked, so the typed key text is dropped on the failure
  // path too.
  args.app_key.clear();
  if (!key) co_return fail(key.error());
  const std::string eui_text = hex_upper(*app_eui);
  const std::string text = sensor_serial_text(args.serial);

  Procedure p;
  p.title = "Write Halvora sensor LoRaWAN credentials?";
  // The dialog shows the AppEUI in full but only mentions that there is a new AppKey; the log line
  // and the answer leave the key out as well.
  p.message = "Write AppEUI " + eui_text + " and a new AppKey to sensor " + text +
              "? The sensor rejoins the network with the new credentials.";
  p.confirm_label = "Write credentials";
  const ble::Eui eui = *app_eui;
  // The steps get a pointer, so the closure holds no second copy of the key. It stays valid
  // because this coroutine's frame owns the key and waits for run_maintenance; the steps must not
  // be kept beyond that.
  const ble::AppKey* app_key = &key.value();
  p.steps = [eui, app_key](ble::PeripheralHandle peripheral) -> async::Task<std::optional<std::string>> {
    if (auto e = co_await live_mode_probe(peripheral)) co_return e;
    if (auto e = co_await ble::write_lora_app_eui(peripheral, eui)) co_return step_text("LoRaWAN AppEUI write failed: ", e);
    co_await async::sleep_for(ble::scaled(kSettingPause));
    // By now the AppEUI is written, and a failure here doesn't restore the earlier one.
    if (auto e = co_await ble::write_lora_app_key(peripheral, *app_key))
      co_return step_text("LoRaWAN AppKey write failed: ", e);
    co_return std::nullopt;
  };
  auto done = co_await run_maintenance(app, args.serial, std::move(args.access_token), std::move(p));
  if (!done) co_return fail(done.error());
  ble::ble_log(kBleCommandsTarget)->info("ble_set_lora_credentials: wrote OTAA credentials to {}", text);
  Json answer;
  answer["serialNumber"] = args.serial;
  answer["appEui"] = eui_text;
  answer["success"] = true;
  co_return answer;
}

async::Task<Result<Json>> configure_lora(App& app, LoraNetworkArgs args) {
  auto network = ble::lora_network_from_name(args.network);
  if (!network) co_return fail("unsupported LoRaWAN network");
  // Both ends are allowed. The default of 0 in the arguments is refused, so an interval has to be
  // given.
  if (args.interval_minutes < 1 || args.interval_minutes > 180)
    co_return fail("LoRaWAN interval must be between 1 and 180 minutes");
  // The dialog and the answer use the name derived from the parsed network, not the caller's
  // spelling.
  const std::string name = ble::lora_network_name(*network);
  const std::string text = sensor_serial_text(args.serial);

  Procedure p;
  p.title = "Update Halvora sensor LoRaWAN?";
  p.message = "Set sensor " + text + " to " + name + " with a " + std::to_string(args.interval_minutes) +
              "-minute uplink interval? The sensor will restart to apply the network.";
  p.confirm_label = "Update LoRaWAN";
  const auto code = static_cast<std::uint8_t>(*network);
  const std::uint8_t minutes = args.interval_minutes;
  p.steps = [code, minutes](ble::PeripheralHandle peripheral) -> async::Task<std::optional<std::string>> {
    if (auto e = co_await live_mode_probe(peripheral)) co_return e;
    if (auto e = co_await ble::write_lora_network(peripheral, code)) co_return step_text("LoRaWAN network write failed: ", e);
    co_await async::sleep_for(ble::scaled(kSettingPause));
    if (auto e = co_await ble::write_sensor_control(peripheral, ble::uplink_interval_command(minutes)))
      co_return step_text("LoRaWAN interval write failed: ", e);
    co_await async::sleep_for(ble::scaled(kSettingPause));
    // The restart comes last because it applies the network and ends the link; both settings must
    // be written before it.
    if (auto e = co_await ble::write_sensor_control(peripheral, ble::restart_command()))
      co_return step_text("sensor restart failed: ", e);
    co_return std::nullopt;
  };
  auto done = co_await run_maintenance(app, args.serial, std::move(args.access_token), std::move(p));
  if (!done) co_return fail(done.error());
  Json answer;
  answer["serialNumber"] = args.serial;
  answer["network"] = name;
  answer["intervalMinutes"] = args.interval_minutes;
  answer["success"] = true;
  co_return answer;
}

async::Task<Result<Json>> calibrate_device(App& app, std::int64_t serial, std::string kind_text,
                                           std::string access_token) {
  auto kind = ble::calibration_kind_from_text(kind_text);
  if (!kind) co_return fail("unsupported sensor calibration reference");
  const std::string text = sensor_serial_text(serial);

  Procedure p;
  p.title = "Calibrate Halvora sensor";
  p.message = "Calibrate sensor " + text + " with the " + ble::calibration_reference_name(*kind) +
              "? Keep the needles in place until it finishes.";
  p.confirm_label = "Calibrate";
  // Runs once the lease is held and the history guard has passed, but before the search, so this
  // line can appear for a sensor that is then not found.
  p.after_guard = [kind_text, text] {
    ble::ble_log(kBleCommandsTarget)->info("ble_calibrate_device: starting {} calibration for {}", kind_text, text);
  };
  const auto k = *kind;
  p.steps = [k](ble::PeripheralHandle peripheral) -> async::Task<std::optional<std::string>> {
    co_return step_text("calibration failed: ", co_await ble::calibrate_sensor(peripheral, k));
  };
  auto done = co_await run_maintenance(app, serial, std::move(access_token), std::move(p));
  if (!done) co_return fail(done.error());
  // The action name carries the caller's text, which the parse above has already accepted.
  co_return Json::parse(core::serialize_device_action_result({serial, "calibrate_" + kind_text, true}));
}

async::Task<Result<Json>> reset_device(App& app, std::int64_t serial, std::string access_token) {
  const std::string text = sensor_serial_text(serial);
  Procedure p;
  p.title = "Reset Halvora sensor";
  p.message = "Reset sensor " + text + " now? Its Bluetooth connection will be interrupted.";
  p.confirm_label = "Reset sensor";
  p.refresh_adapter = true;
  p.steps = [](ble::PeripheralHandle peripheral) -> async::Task<std::optional<std::string>> {
    // Success means the restart command was written; nothing here waits for the sensor to come
    // back.
    co_return step_text("reset failed: ", co_await ble::write_sensor_control(peripheral, ble::restart_command()));
  };
  auto done = co_await run_maintenance(app, serial, std::move(access_token), std::move(p));
  if (!done) co_return fail(done.error());
  co_return Json::parse(core::serialize_device_action_result({serial, "reset", true}));
}

}  // namespace halvora::desktop
