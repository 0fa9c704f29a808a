/*
 * Transfers a firmware image to a sensor through the Silicon Labs OTA service. A normal run finds
 * the sensor by serial, orders it into update mode, waits, then searches again and sends the image
 * over a second connection; a recovery run starts at that second search. An update-mode device is
 * told apart from its neighbours by known addresses, addresses to skip and signal strength. The
 * pacer decides chunks, acknowledgements and pauses, while the transfer sets its state by hand
 * around scans and connections. A mutex-guarded map, shared by the whole process, ties serials to
 * update-mode addresses.
 */
#include "core/ble/sensor_ota.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/async/timeout.hpp"
#include "core/ble/log.hpp"
#include "core/ble/timing.hpp"

namespace halvora::core::ble {

const Uuid kSilabsOtaService = *Uuid::parse("1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0");
const Uuid kSilabsOtaControl = *Uuid::parse("f7bf3564-fb6d-4e53-88a4-5e37e0326063");
const Uuid kSilabsOtaData = *Uuid::parse("984227f3-34fc-4045-a5d0-2c581f81a153");

namespace {

constexpr const char* kSensorOtaTarget = "halvora_core::ble::sensor_ota";
constexpr const char* kExcludedName = "Halvora-OTA";
constexpr const char* kAmbiguousText = "several sensors are in update mode; cannot tell which one is ours";

CoreError ble_failure(std::string text) { return CoreError(CoreError::Ble{std::move(text)}); }

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII only and independent of the locale; bytes of a multi-byte character count as separators.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Drops empty and repeated ids and keeps insertion order, which matters for own_ids because the
// choice of a candidate tries them in that order.
void add_once(std::vector<std::string>& list, const std::string& id) {
  if (!id.empty() && !contains(list, id)) list.push_back(id);
}

bool lists_ota_service(const std::vector<Uuid>& services) {
  return std::find(services.begin(), services.end(), kSilabsOtaService) != services.end();
}

struct Remembered {
  std::mutex mutex;
  std::map<std::uint32_t, std::string> by_serial;
};

// Built on first use, which the language makes thread-safe; the contents are not, so each user
// takes the mutex.
Remembered& remembered() {
  static Remembered r;
  return r;
}

std::string uuid_text(const Uuid& u) { return u.text(); }

// One GATT write into the Silicon Labs OTA service.
async::Task<CoreStatus> ota_gatt_write(PeripheralHandle peripheral, const Uuid& characteristic,
                                       std::vector<std::uint8_t> bytes, bool with_response) {
  if (!peripheral) co_return ble_failure("sensor OTA: no connected peripheral");
  std::optional<platform::ble::Characteristic> target;
  // Both the service and the characteristic must match. An absent one usually means the sensor is
  // still running its application, as the error text hints.
  for (const auto& c : peripheral->characteristics())
    if (c.service == kSilabsOtaService && c.uuid == characteristic) target = c;
  if (!target)
    co_return ble_failure("SiLabs OTA characteristic " + uuid_text(characteristic) +
                          " not found — not in DFU/AppLoader mode?");
  const auto type = with_response ? platform::ble::WriteType::WithResponse : platform::ble::WriteType::WithoutResponse;
  // Two layers of result: the outer one is empty on a timeout, the inner one carries the stack's
  // own error. After a timeout it is unknown whether the bytes arrived.
  auto r = co_await async::with_timeout(peripheral->write(*target, std::move(bytes), type), scaled(kGattTimeout));
  if (!r) co_return ble_failure("OTA GATT write timed out");
  if (!*r) co_return ble_failure("OTA GATT write failed: " + r->error().text());
  co_return std::nullopt;
}

// One control command with retries; the error of the last attempt when all failed.
async::Task<CoreStatus> write_ota_control(PeripheralHandle peripheral, std::uint8_t opcode, std::uint32_t max_attempts) {
  auto log = ble_log(kSensorOtaTarget);
  // Attempts count from 1, and the limit is tested after a failure, so there is at least one
  // write. A limit of 3 gives up to three writes with two pauses; a limit of 1 never pauses.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto e = co_await ota_gatt_write(peripheral, kSilabsOtaControl, std::vector<std::uint8_t>(1, opcode), true);
    if (!e) co_return std::nullopt;
    if (attempt >= max_attempts) {
      log->warn("sensor OTA control write error (may be link drop){}{}", field("error", e->message()),
                field("opcode", opcode));
      co_return e;
    }
    log->warn("sensor OTA BEGIN write failed, retrying{}{}", field("error", e->message()), field("attempt", attempt));
    co_await async::sleep_for(scaled(kControlRetryPause));
  }
}

std::string pacer_failure_text(proto::OtaErrorCode code) {
  return "sensor BLE OTA failed: " + std::string(proto::ota_error_name(code));
}

}  // namespace

proto::OtaPlan sensor_ota_plan(bool recover) {
  // Positional values: their order must follow the fields of proto::OtaPlan. Only the last one
  // varies.
  return proto::OtaPlan{12, 6000, 12000, 96, 1, recover};
}

bool is_update_mode_name(std::optional<std::string_view> name) {
  std::string_view text = trim(name.value_or(""));
  // A name ending in a bracketed part is judged by that part alone. "X1 [OTA]" has 8 characters
  // with " [" at 2, so the 3 characters from 4 on, "OTA", remain; "OTA [X1]" is judged as "X1" and
  // refused.
  if (!text.empty() && text.back() == ']') {
    if (auto open = text.rfind(" ["); open != std::string_view::npos)
      text = trim(text.substr(open + 2, text.size() - 1 - (open + 2)));
  }
  // Needed before the word search, which would split this name at the hyphen and accept its "OTA".
  if (text == kExcludedName) return false;
  // Looks for "OTA" as a whole word of letters and digits, in capitals: "my-OTA-2" matches,
  // "TOTAL", "OTA2" and "ota" do not.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && alnum(text[j])) ++j;
    if (text.substr(i, j - i) == "OTA") return true;
    i = j;
  }
  return false;
}

bool is_update_mode_advertisement(std::optional<std::string_view> name, const std::vector<Uuid>& services,
                                  bool parsed_sensor, bool fresh) {
  // The excluded name outranks even the service. After that the service alone is enough, while a
  // name counts only from a device just heard whose advertisement did not decode as a sensor's.
  if (name && trim(*name) == kExcludedName) return false;
  if (lists_ota_service(services)) return true;
  return !parsed_sensor && fresh && is_update_mode_name(name);
}

async::Task<Result<ScanRound, CoreError>> scan_update_mode_step(AdapterHandle central, std::chrono::nanoseconds window) {
  auto scanned = co_await scan_window(central, window);
  if (!scanned) co_return fail(std::move(scanned).error());
  ScanRound round;
  round.peripherals = scanned->total_peripherals;
  for (const auto& [peripheral, props] : scanned->peripherals) {
    const std::string id = platform::ble::address_text(props.address);
    // The adapter also lists devices heard long ago; a signal strength or an event during the
    // window shows that this one is present.
    const bool fresh = props.rssi.has_value() || scanned->seen_ids.contains(id);
    auto parsed = parse_advertisement(*peripheral, props);
    // Serials 0xF1000000 to 0xF1FFFFFF decode but do not count as sensors: 0xF1000005 >> 24 is
    // 0xF1. Such a device can still be listed in update mode, with its serial marked unknown.
    const bool sensor = parsed && (parsed->serial_number >> 24) != 0xF1;
    std::optional<std::string_view> name;
    if (props.local_name) name = *props.local_name;
    // Passes whether the advertisement decoded at all, not the narrower sensor flag, so a device
    // in the 0xF1 range cannot qualify by name alone.
    if (is_update_mode_advertisement(name, props.services, parsed.has_value(), fresh)) {
      UpdateModeDevice d;
      d.serial_known = sensor;
      d.serial = sensor ? static_cast<std::uint32_t>(parsed->serial_number) : 0;
      d.peripheral_id = id;
      d.rssi = props.rssi;
      round.update_mode.push_back(std::move(d));
    }
    // The first entry for a serial wins. A device may land in both lists when it decodes as a
    // sensor and also offers the OTA service.
    if (sensor && std::none_of(round.sensors.begin(), round.sensors.end(), [&](const AppModeSensor& s) {
          return s.device.serial_number == parsed->serial_number;
        }))
      round.sensors.push_back(AppModeSensor{*parsed, props.rssi});
  }
  co_return round;
}

void remember_update_peripheral(std::uint32_t serial, const std::string& peripheral_id) {
  // An empty id must not overwrite an address already known; a non-empty one replaces the earlier
  // entry.
  if (peripheral_id.empty()) return;
  auto& r = remembered();
  std::lock_guard lk(r.mutex);
  r.by_serial[serial] = peripheral_id;
}

std::optional<std::string> remembered_update_peripheral(std::uint32_t serial) {
  auto& r = remembered();
  std::lock_guard lk(r.mutex);
  // Returns a copy, which stays valid once the lock is released and the map changes.
  if (auto it = r.by_serial.find(serial); it != r.by_serial.end()) return it->second;
  return std::nullopt;
}

std::optional<std::uint32_t> remembered_update_serial(std::string_view peripheral_id) {
  auto& r = remembered();
  std::lock_guard lk(r.mutex);
  // The map is keyed by serial, so this walks it. If two serials share an address, the lower
  // serial is answered.
  for (const auto& [serial, id] : r.by_serial)
    if (id == peripheral_id) return serial;
  return std::nullopt;
}

std::optional<std::size_t> choose_update_mode_candidate(const std::vector<UpdateModeCandidate>& candidates,
                                                        const std::vector<std::string>& own_ids,
                                                        const std::vector<std::string>& skip_ids) {
  // Known addresses come first, in the order of own_ids, and win even when they are also in
  // skip_ids or have a weaker signal.
  for (const auto& own : own_ids)
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].peripheral_id == own) return i;
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!contains(skip_ids, candidates[i].peripheral_id)) left.push_back(i);
  if (left.empty()) return std::nullopt;
  // A lone remaining candidate is taken without looking at its signal.
  if (left.size() == 1) return left.front();
  // A missing strength sorts last, below real readings.
  const auto strength = [&](std::size_t i) -> int { return candidates[i].rssi.value_or(-32768); };
  std::stable_sort(left.begin(), left.end(), [&](std::size_t a, std::size_t b) { return strength(a) > strength(b); });
  const auto& first = candidates[left[0]];
  const auto& second = candidates[left[1]];
  // The strongest must lead by more than the margin: -50 against -70 is a lead of 20 and wins only
  // if 20 exceeds it. If either strength is missing there is no choice, since a wrong guess would
  // put the image on another sensor.
  if (first.rssi && second.rssi && int(*first.rssi) - int(*second.rssi) > kUpdateModeRssiLead) return left[0];
  return std::nullopt;
}

async::Task<Result<PeripheralHandle, CoreError>> find_update_mode_sensor(AdapterHandle central,
                                                                         const std::vector<std::string>& own_ids,
                                                                         const std::vector<std::string>& skip_ids,
                                                                         std::chrono::nanoseconds limit) {
  // Checked only after a window that found no candidate, so at least one scan runs and the last
  // may end past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    auto scanned = co_await scan_window(central, scaled(kUpdateModeScanWindow));
    if (!scanned) co_return fail(std::move(scanned).error());
    std::vector<UpdateModeCandidate> candidates;
    std::vector<PeripheralHandle> handles;
    for (const auto& [peripheral, props] : scanned->peripherals) {
      const std::string id = platform::ble::address_text(props.address);
      const bool fresh = props.rssi.has_value() || scanned->seen_ids.contains(id);
      const bool parsed = parse_advertisement(*peripheral, props).has_value();
      std::optional<std::string_view> name;
      if (props.local_name) name = *props.local_name;
      // A known address may qualify by name even if its advertisement still decodes as a sensor's.
      // The address alone is not enough, because the sensor may still be advertising from its
      // application.
      const bool candidate = (fresh && contains(own_ids, id) && is_update_mode_name(name)) ||
                             is_update_mode_advertisement(name, props.services, parsed, fresh);
      if (!candidate) continue;
      candidates.push_back(UpdateModeCandidate{id, props.rssi});
      // Kept in step with candidates: the chosen index is used on both lists.
      handles.push_back(peripheral);
    }
    if (candidates.empty()) {
      if (std::chrono::steady_clock::now() >= deadline)
        co_return fail(ble_failure("no device advertising SiLabs OTA service within " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                   "s"));
      continue;
    }
    auto chosen = choose_update_mode_candidate(candidates, own_ids, skip_ids);
    if (!chosen) co_return fail(ble_failure(kAmbiguousText));
    co_return handles[*chosen];
  }
}

async::Task<SensorOtaAttempt> run_sensor_ota_transfer(AdapterHandle central, std::uint32_t serial,
                                                      std::span<const std::uint8_t> image, proto::OtaPlan plan,
                                                      std::vector<std::string> own_ids,
                                                      std::vector<std::string> skip_ids, SensorOtaProgress progress) {
  auto log = ble_log(kSensorOtaTarget);
  SensorOtaAttempt out;
  // The size test guards the four reads. The tag is little-endian, so bytes 01 02 03 04 give
  // 0x04030201; the cast keeps a top byte of 0x80 or more from being shifted into the sign bit.
  // All this happens before the radio is used.
  if (image.size() < 4 ||
      (image[0] | image[1] << 8 | image[2] << 16 | static_cast<std::uint32_t>(image[3]) << 24) != kSensorGblHeaderTag) {
    out.error = CoreError(CoreError::Config{"image is not a GBL (bad magic)"});
    co_return out;
  }
  auto created = proto::OtaPacer::create(static_cast<std::uint32_t>(image.size()), plan);
  if (!created) {
    out.error = ble_failure(pacer_failure_text(proto::OtaErrorCode::BadArg));
    co_return out;
  }
  proto::OtaPacer pacer = *created;
  out.requested_update_mode = plan.recover;
  // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
  if (!progress) progress = [](std::uint32_t, std::uint32_t) {};

  PeripheralHandle link;
  bool connected = false;
  // Every failure leaves the link down: a sensor kept connected stops advertising, and the next
  // attempt could not find it.
  auto failed = [&](CoreError e) -> async::Task<SensorOtaAttempt> {
    // Skipped when connected is false: the paths where connecting failed have already disconnected
    // by themselves.
    if (link && connected) co_await disconnect_peripheral(link);
    out.error = std::move(e);
    co_return out;
  };

  if (!plan.recover) {
    auto found = co_await find_target_device(central, serial, scaled(kAppModeFindWindow), kAppModeFindWindows);
    if (!found) co_return co_await failed(std::move(found).error());
    auto peripheral = co_await lookup_peripheral(central, found->peripheral_id);
    if (!peripheral) co_return co_await failed(std::move(peripheral).error());
    link = std::move(peripheral).value();
    std::string app_id = found->peripheral_id;
    // Runs before our sensor is told to reboot, so others found in update mode now cannot be ours.
    // It is skipped when the caller brought its own list, and a failed scan is ignored because it
    // only helps the later choice.
    if (skip_ids.empty()) {
      auto pre = co_await scan_update_mode_step(central, scaled(kPreScanWindow));
      if (pre) {
        for (const auto& d : pre->update_mode)
          if (d.peripheral_id != app_id) add_once(skip_ids, d.peripheral_id);
        if (!skip_ids.empty())
          log->info("sensor OTA: skipping devices already in update mode{}", field("count", static_cast<long long>(skip_ids.size())));
      }
    }
    // Each round makes its own connect attempts. Between rounds the sensor is searched for again,
    // which renews both the handle and app_id; after the last round the connect error is returned.
    for (std::uint32_t round = 1;; ++round) {
      auto e = co_await connect_peripheral(link, kSensorOtaConnectAttempts);
      if (!e) break;
      co_await disconnect_peripheral(link);
      if (round >= kSensorOtaConnectRounds) co_return co_await failed(*e);
      log->warn("sensor OTA: connect failed, scanning again: {}{}{}", e->message(), field("serial", serial),
                field("round", round));
      auto again = co_await find_target_device(central, serial, scaled(kAppModeFindWindow), kAppModeFindWindows);
      if (!again) co_return co_await failed(std::move(again).error());
      auto p = co_await lookup_peripheral(central, again->peripheral_id);
      if (!p) co_return co_await failed(std::move(p).error());
      link = std::move(p).value();
      app_id = again->peripheral_id;
    }
    connected = true;
    log->info("sensor OTA: connected in app mode{}", field("serial", serial));
    // The sensor may keep its address in update mode, in which case this makes it a certain match.
    add_once(own_ids, app_id);
    pacer.state = 1;
    // Set before the write, whose outcome is ignored: an error does not tell whether the sensor
    // has begun to reboot, so the caller must assume it has.
    out.requested_update_mode = true;
    (void)co_await write_ota_control(link, kSensorOtaBegin, 1);  // the sensor may drop the link as it reboots
    pacer.next_step();                                            // 1 -> 2: leave application mode
    co_await disconnect_peripheral(link);
    connected = false;
    // Gives the sensor time to restart before the search for it begins.
    co_await async::sleep_for(scaled(std::chrono::milliseconds(pacer.settle_ms)));
    pacer.state = 3;
    log->info("sensor OTA: scanning for AppLoader / OTA advertise");
  }

  auto boot = co_await find_update_mode_sensor(central, own_ids, skip_ids, kUpdateModeSearchLimit);
  if (!boot) co_return co_await failed(std::move(boot).error());
  link = std::move(boot).value();
  // Recorded before connecting, so the caller learns the address even when the rest fails.
  out.update_mode_id = platform::ble::address_text(link->address());
  add_once(own_ids, *out.update_mode_id);
  if (auto e = co_await connect_peripheral(link, kSensorOtaConnectAttempts)) {
    co_await disconnect_peripheral(link);
    co_return co_await failed(*e);
  }
  connected = true;
  if (plan.recover) log->info("sensor OTA: connected to AppLoader (recover)");
  // The next step from state 4 yields the first chunk, so both paths must arrive here with it set.
  pacer.state = 4;

  // Unlike the first begin command, this one is retried and its failure ends the run: the sensor
  // is now expected to stay connected. The write's own error goes to the log; the result carries
  // the pacer's text.
  if (auto e = co_await write_ota_control(link, kSensorOtaBegin, kBeginAttempts)) {
    pacer.state = 9;
    pacer.error_code = static_cast<std::uint8_t>(proto::OtaErrorCode::WriteFailed);
    co_return co_await failed(ble_failure(pacer_failure_text(proto::OtaErrorCode::WriteFailed)));
  }
  co_await async::sleep_for(scaled(kAfterBeginPause));

  const auto total = static_cast<std::uint32_t>(image.size());
  proto::OtaStep step = pacer.next_step();  // 4 -> 5, the first chunk
  for (;;) {
    if (step.step_kind() == proto::OtaStepKind::Chunk) {
      const std::uint32_t offset = step.offset();
      const std::uint32_t len = step.chunk_length();
      // Added in 64 bits, since a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would become 0x10 and
      // pass.
      if (std::uint64_t(offset) + len > image.size())
        co_return co_await failed(ble_failure("sensor OTA data range out of bounds"));
      std::vector<std::uint8_t> chunk(image.begin() + offset, image.begin() + offset + len);
      // The pacer chooses per chunk whether the write waits for an acknowledgement. A failed data
      // write is not retried; it ends the attempt.
      if (auto e = co_await ota_gatt_write(link, kSilabsOtaData, std::move(chunk), step.ack_requested()))
        co_return co_await failed(*e);
      // Reported only after the write succeeded, as bytes done so far: offset 200 with length 50
      // reports 250.
      progress(offset + len, total);
      step = pacer.next_step();
    } else if (step.step_kind() == proto::OtaStepKind::Pause) {
      co_await async::sleep_for(scaled(std::chrono::milliseconds(step.value)));
      step = pacer.next_chunk();
    } else if (step.step_kind() == proto::OtaStepKind::EndOfData) {
      break;
    } else {
      // The remaining step kinds count as failure, explained by the pacer's error code.
      co_return co_await failed(ble_failure(pacer_failure_text(proto::OtaErrorCode(pacer.error_code))));
    }
  }
  (void)co_await write_ota_control(link, kSensorOtaEnd, 1);  // the bootloader may reset at once
  pacer.next_step();                                         // 6 -> 7: applying
  co_await disconnect_peripheral(link);
  connected = false;
  // Waits with the link already down while the sensor applies the image.
  co_await async::sleep_for(scaled(std::chrono::milliseconds(pacer.apply_wait_ms)));
  pacer.state = 8;
  log->info("sensor OTA: transfer complete (device applying image){}{}", field("serial", serial),
            field("bytes", static_cast<long long>(image.size())));
  // No error here means the image was sent in full. Whether the sensor started it is not checked
  // in this function.
  co_return out;
}

}  // namespace halvora::core::ble
