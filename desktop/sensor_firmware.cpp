/*
 * Updates a sensor's firmware over Bluetooth and, separately, scans for sensors and for devices in
 * update mode. An update first passes its checks (arguments, image, session, maintenance
 * permission, radio lease, history sync), then tries the transfer at most twice, and finally
 * watches advertisements to decide the outcome. The lists own_ids and skip_ids run through both
 * later phases and tell which devices in update mode can be this sensor. Peripheral ids learned in
 * a transfer are remembered, which lets later updates and scans recognise the device.
 */
#include "desktop/sensor_firmware.hpp"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "core/async/timeout.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/sensor_ota.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/maintenance.hpp"
#include "core/edge_link/base64.hpp"
#include "desktop/history_guard.hpp"
#include "desktop/session_check.hpp"

namespace halvora::desktop {

namespace {

using namespace std::chrono_literals;
using core::ble::field;

constexpr const char* kTarget = "halvora_desktop_lib::sensor_firmware";
constexpr auto kVerifyAfterTransfer = 120s;
constexpr auto kVerifyWithoutTransfer = 20s;
constexpr auto kVerifyScanWindow = 5s;
constexpr auto kFirmwareScanWindow = 6s;
constexpr auto kRetryPause = 3s;
constexpr auto kUnusableRoundPause = 1s;
// Base64 of the largest image, so that nothing longer is decoded.
constexpr std::size_t kMaxImageText = (kSensorImageMaxBytes + 2) / 3 * 4;

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one decimal part that must fit 32 bits; a single leading plus is accepted. The limit is
// tested after each digit, so the 64-bit value cannot overflow: 4294967295 passes, 4294967296
// gives nothing.
std::optional<std::uint32_t> parse_part(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// What the last usable verification round saw of the sensor.
struct Observation {
  // NotSeen is also what remains when no round was usable at all.
  enum Kind { Running, UpdateMode, NotSeen } kind = NotSeen;
  std::string version;
  std::string text() const {
    switch (kind) {
      case Running: return "Running(" + version + ")";
      case UpdateMode: return "UpdateMode";
      default: return "NotSeen";
    }
  }
};

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Drops empty and repeated ids and keeps the order in which they were added.
void add_once(std::vector<std::string>& list, const std::string& id) {
  if (!id.empty() && !contains(list, id)) list.push_back(id);
}

// Progress is best effort: an exception from the event sink is swallowed so that it cannot break
// off a transfer under way.
void emit_progress(const App& app, std::uint32_t serial, const char* stage, int percent) {
  Json payload;
  payload["serialNumber"] = serial;
  payload["stage"] = stage;
  payload["percent"] = percent;
  try {
    app.emit(kSensorFirmwareProgressEvent, payload);
  } catch (...) {
  }
}

// Pauses pass through the same scaling as the scan windows and the verification deadline, so their
// proportions hold.
async::Task<void> sleep_scaled(std::chrono::nanoseconds d) { co_await async::sleep_for(core::ble::scaled(d)); }

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  VersionTriple out{};
  std::size_t n = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Tested before the store below, which keeps a fourth part from being written past the end.
    if (n >= 3) return std::nullopt;
    auto v = parse_part(part);
    if (!v) return std::nullopt;
    out[n++] = *v;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (n != 3) return std::nullopt;
  return out;
}

// Parts compare as numbers, so 1.10.0 is at least 1.9.3. A version that cannot be read never
// satisfies the requirement.
bool firmware_at_least(std::string_view version, const VersionTriple& required) {
  auto v = parse_version_triple(version);
  return v && *v >= required;
}

// Gives the image bytes, or nothing when the text is empty, too long, not base64 or does not begin
// with the expected header tag.
std::optional<std::vector<std::uint8_t>> decode_sensor_image(std::string_view base64) {
  const std::string_view text = trim(base64);
  if (text.empty() || text.size() > kMaxImageText) return std::nullopt;
  auto bytes = core::edge_link::base64_decode(text);
  // The size is tested again after decoding because the text limit is rounded up to whole groups
  // of three bytes, which can let up to two extra bytes through. The tag below needs at least
  // four.
  if (!bytes || bytes->empty() || bytes->size() > kSensorImageMaxBytes || bytes->size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes->data());
  // Little-endian: bytes 01 02 03 04 read as 0x04030201. The last byte is widened to unsigned
  // first, since shifting it as an int could reach the sign bit.
  const std::uint32_t tag = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  if (tag != core::ble::kSensorGblHeaderTag) return std::nullopt;
  return std::vector<std::uint8_t>(b, b + bytes->size());
}

const char* outcome_wire_text(SensorUpdateOutcome o) {
  switch (o) {
    case SensorUpdateOutcome::Updated: return "updated";
    case SensorUpdateOutcome::NotReached: return "not_reached";
    case SensorUpdateOutcome::Refused: return "refused";
    case SensorUpdateOutcome::Stuck: return "stuck";
    case SensorUpdateOutcome::NotVerified: return "not_verified";
    case SensorUpdateOutcome::NoFirmware: return "no_firmware";
  }
  // The switch has no default, so a value outside the enumeration ends here and claims no success.
  return "not_verified";
}

const char* outcome_log_name(SensorUpdateOutcome o) {
  switch (o) {
    case SensorUpdateOutcome::Updated: return "Updated";
    case SensorUpdateOutcome::NotReached: return "NotReached";
    case SensorUpdateOutcome::Refused: return "Refused";
    case SensorUpdateOutcome::Stuck: return "Stuck";
    case SensorUpdateOutcome::NotVerified: return "NotVerified";
    case SensorUpdateOutcome::NoFirmware: return "NoFirmware";
  }
  return "NotVerified";
}

Json sensor_update_result_json(const SensorUpdateResult& r) {
  Json out;
  out["outcome"] = outcome_wire_text(r.outcome);
  // The key is present in either case, with null standing for an unknown version.
  out["version"] = r.version ? Json(*r.version) : Json(nullptr);
  return out;
}

// Fails with a text when the update could not be carried out for a reason outside the sensor, such
// as an invalid serial, a refused session or no Bluetooth. Otherwise it succeeds with an outcome,
// and that outcome may itself be Refused, Stuck or NotReached.
async::Task<Result<SensorUpdateResult>> run_sensor_firmware_update(App& app, SensorUpdateArgs args) {
  auto log = core::ble::ble_log(kTarget);
  // Tested while still 64 bits wide, because the cast would turn 4294967297 into serial 1.
  if (args.serial < 0 || args.serial > 0xFFFFFFFFll) co_return fail("This sensor's serial number is not valid.");
  const auto serial = static_cast<std::uint32_t>(args.serial);
  if ((serial >> 24) == 0xF1) co_return fail("This screen updates sensors only.");
  const auto expected = parse_version_triple(args.expected_version);
  if (!expected) co_return SensorUpdateResult{SensorUpdateOutcome::NoFirmware, std::nullopt};
  const auto image = decode_sensor_image(args.image_base64);
  if (!image) co_return SensorUpdateResult{SensorUpdateOutcome::NoFirmware, std::nullopt};

  // A session that may not go where the check is asked is a failure in its own words, not a refusal
  // of the sensor.
  if (auto refused = co_await session_refused(app.state, args.access_token, core::edge_link::SessionUse::DeviceChange))
    co_return fail(std::move(*refused));
  // Asked before the radio lease is taken, so waiting for the Edge does not keep other radio work
  // out.
  auto check = co_await core::controller::check_sensor_maintenance(args.access_token, args.serial,
                                                                    app.state.service_config);
  const Status& allowed = check.allowed;
  if (!allowed) {
    // The Edge did not answer, or its changed certificate stopped the check: that is said, not a
    // refusal of the sensor.
    if (check.edge_unanswered || co_await core::controller::maintenance_certificate_changed(app.state.service_config))
      co_return fail(allowed.error());
    log->warn("sensor firmware update refused: {}{}", allowed.error(), field("serial", serial));
    co_return SensorUpdateResult{SensorUpdateOutcome::Refused, std::nullopt};
  }
  // Held in a local until the function returns, so it covers both transfer attempts, the pause
  // between them and the verification.
  auto lease = co_await core::ble::acquire_ble_radio_lease(app.state.radio_permits, core::ble::kRadioLeaseWait,
                                                           app.runtime->blocking_pool().get_executor());
  if (!lease) co_return fail(std::move(lease).error());
  if (auto refused = co_await ensure_history_not_persisting(app.state, serial)) co_return fail(*refused);
  auto central = co_await core::ble::shared_central();
  if (!central) co_return fail("Bluetooth is not available.");

  std::vector<std::string> own_ids;
  const bool from_page = args.peripheral_id && !args.peripheral_id->empty();
  if (from_page) add_once(own_ids, *args.peripheral_id);
  if (auto id = core::ble::remembered_update_peripheral(serial)) add_once(own_ids, *id);
  // Devices already in update mode beforehand belong to other sensors unless their id is one of
  // our own.
  std::vector<std::string> skip_ids;
  for (const auto& id : args.preexisting_update_mode_ids)
    if (!contains(own_ids, id)) add_once(skip_ids, id);

  // A peripheral id from the page means the sensor is taken to be in update mode already: the
  // first attempt uses the recovery plan, and a failure goes on to verification instead of ending
  // as NotReached.
  bool recover = from_page;
  bool requested_update_mode = from_page;
  bool transfer_complete = false;
  emit_progress(app, serial, "connecting", 0);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    int last_percent = -1;
    auto progress = [&app, serial, &last_percent](std::uint32_t sent, std::uint32_t total) {
      // Widened before multiplying, since 50000000 * 100 does not fit 32 bits; the lower bound of
      // 1 avoids dividing by zero. Starting from -1 lets 0 percent through, and after that an
      // event goes out only when the whole percent changes.
      const int percent = static_cast<int>(std::uint64_t(sent) * 100 / std::max<std::uint32_t>(total, 1));
      if (percent == last_percent) return;
      last_percent = percent;
      emit_progress(app, serial, "sending", percent);
    };
    auto result = co_await core::ble::run_sensor_ota_transfer(*central, serial, *image, core::ble::sensor_ota_plan(recover),
                                                              own_ids, skip_ids, progress);
    if (result.update_mode_id && !result.update_mode_id->empty()) {
      // Kept even when the transfer failed, so that the retry, a later update or a scan can match
      // this id to the serial.
      core::ble::remember_update_peripheral(serial, *result.update_mode_id);
      add_once(own_ids, *result.update_mode_id);
    }
    if (!result.error) {
      transfer_complete = true;
      break;
    }
    log->warn("sensor firmware transfer failed: {}{}{}{}", result.error->message(), field("serial", serial),
              field("run", attempt), field("requested_update_mode", result.requested_update_mode ? "true" : "false"));
    // Stays true once set: a retry that fails earlier does not undo the request made before it.
    requested_update_mode = requested_update_mode || result.requested_update_mode;
    // The sensor was never asked to leave normal operation, so there is nothing to verify.
    if (!requested_update_mode) {
      log->info("sensor firmware update finished{}{}{}", field("serial", serial), field("outcome", "NotReached"),
                field("last", "NotSeen"));
      co_return SensorUpdateResult{SensorUpdateOutcome::NotReached, std::nullopt};
    }
    // A retry needs an id to recover by. Without one, or after the second failure, verification
    // still runs to find out what state the sensor was left in.
    if (own_ids.empty() || attempt == 2) break;
    recover = true;
    co_await sleep_scaled(kRetryPause);
  }

  // Verification: watch the advertisements until the sensor runs the expected version, or time is up.
  emit_progress(app, serial, transfer_complete ? "installing" : "checking", 100);
  // 120 s after a complete transfer, 20 s otherwise, both scaled. The deadline is tested only
  // between rounds, so a round begun just before it still runs to its end.
  const auto deadline = std::chrono::steady_clock::now() +
                        core::ble::scaled(transfer_complete ? kVerifyAfterTransfer : kVerifyWithoutTransfer);
  Observation last;
  int unusable = 0;
  std::optional<SensorUpdateResult> decided;
  while (!decided && std::chrono::steady_clock::now() < deadline) {
    auto adapter = co_await core::ble::shared_central();
    Result<core::ble::ScanRound, core::CoreError> round =
        fail(core::CoreError(core::CoreError::AdapterUnavailable{"no adapter"}));
    if (adapter) round = co_await core::ble::scan_update_mode_step(*adapter, core::ble::scaled(kVerifyScanWindow));
    // A failed scan, or one that saw no peripheral whatsoever, says nothing about this sensor, so
    // the last observation is left as it was. The first such round resets the central and later
    // ones only pause; the count is not cleared by good rounds, so there is at most one reset per
    // update.
    if (!adapter || !round || round->peripherals == 0) {
      if (++unusable == 1) {
        if (auto e = co_await core::ble::reset_ble_central())
          log->warn("sensor firmware: adapter rebuild failed: {}", e->message());
      } else {
        co_await sleep_scaled(kUnusableRoundPause);
      }
      continue;
    }
    std::optional<Observation> candidate;
    for (const auto& s : round->sensors) {
      if (s.device.serial_number != serial) continue;
      // Only a transfer of this run can be told as the update; a sensor that already ran this
      // version, or whose transfer failed, is at best not verified.
      if (transfer_complete && firmware_at_least(s.device.firmware_version, *expected))
        decided = SensorUpdateResult{SensorUpdateOutcome::Updated, s.device.firmware_version};
      // Set even when the outcome has just been decided, because the code after the loop reads it.
      candidate = Observation{Observation::Running, s.device.firmware_version};
      break;
    }
    if (decided) {
      last = *candidate;
      break;
    }
    // Three ways to match: the advertised serial, an id known to be ours, or elimination. The last
    // accepts a device without a serial only if update mode was requested and the device was not
    // there before.
    bool in_update_mode = false;
    for (const auto& d : round->update_mode) {
      if ((d.serial_known && d.serial == serial) || contains(own_ids, d.peripheral_id) ||
          (requested_update_mode && !d.serial_known && !contains(skip_ids, d.peripheral_id)))
        in_update_mode = true;
    }
    // Update mode outweighs a normal advertisement from the same round. Each usable round replaces
    // the observation, so a sensor seen earlier but absent from the final round counts as NotSeen.
    if (in_update_mode) last = Observation{Observation::UpdateMode, {}};
    else if (candidate) last = *candidate;
    else last = Observation{};
  }
  // Time ran out, so the last usable round decides: still in update mode is Stuck, and not seen is
  // NotVerified.
  if (!decided) {
    switch (last.kind) {
      case Observation::Running:
        decided = SensorUpdateResult{transfer_complete && firmware_at_least(last.version, *expected)
                                         ? SensorUpdateOutcome::Updated
                                         : SensorUpdateOutcome::NotVerified,
                                     last.version};
        break;
      case Observation::UpdateMode: decided = SensorUpdateResult{SensorUpdateOutcome::Stuck, std::nullopt}; break;
      default: decided = SensorUpdateResult{SensorUpdateOutcome::NotVerified, std::nullopt}; break;
    }
  }
  log->info("sensor firmware update finished{}{}{}", field("serial", serial),
            field("outcome", outcome_log_name(decided->outcome)), field("last", last.text()));
  co_return *decided;
}

// Lists what one scan finds; a second follows only when the first saw neither sensors nor devices
// in update mode. The lease ends with the inner block, before the answer is built.
async::Task<Result<Json>> sensor_firmware_scan(App& app) {
  auto log = core::ble::ble_log(kTarget);
  // A placeholder error: past the loop it always holds a value, since each failure returns
  // directly.
  Result<core::ble::ScanRound> round = fail(std::string());
  {
    auto lease = co_await core::ble::acquire_ble_radio_lease(app.state.radio_permits, core::ble::kRadioLeaseWait,
                                                             app.runtime->blocking_pool().get_executor());
    if (!lease) co_return fail(std::move(lease).error());
    for (int n = 0; n < 2; ++n) {
      auto central = co_await core::ble::shared_central();
      if (!central) co_return fail("Bluetooth is not available.");
      auto r = co_await core::ble::scan_update_mode_step(*central, core::ble::scaled(kFirmwareScanWindow));
      if (!r) {
        log->warn("sensor firmware scan failed: {}", r.error().message());
        co_return fail("The Bluetooth scan did not finish. Try again.");
      }
      round = std::move(r).value();
      if (!round->sensors.empty() || !round->update_mode.empty()) break;
    }
  }
  Json answer;
  answer["sensors"] = Json::array();
  for (const auto& s : round->sensors) {
    Json e;
    e["serialNumber"] = s.device.serial_number;
    e["hexSerialNumber"] = s.device.hex_serial_number;
    e["firmwareVersion"] = s.device.firmware_version;
    e["peripheralId"] = s.device.peripheral_id;
    e["rssi"] = s.rssi ? Json(*s.rssi) : Json(nullptr);
    answer["sensors"].push_back(std::move(e));
  }
  answer["updateMode"] = Json::array();
  for (const auto& d : round->update_mode) {
    Json e;
    e["peripheralId"] = d.peripheral_id;
    std::optional<std::uint32_t> serial;
    if (d.serial_known) serial = d.serial;
    else serial = core::ble::remembered_update_serial(d.peripheral_id);
    e["serialNumber"] = serial ? Json(*serial) : Json(nullptr);
    e["rssi"] = d.rssi ? Json(*d.rssi) : Json(nullptr);
    answer["updateMode"].push_back(std::move(e));
  }
  co_return answer;
}

}  // namespace halvora::desktop
