/*
 * Links a sensor to an Edge Server over Bluetooth, either in two calls from the page or in one
 * run. sensor_read_identity asks the person, reads the factory DevEUI and leaves a short-lived
 * confirmation; sensor_write_network must find that confirmation before it writes the network
 * settings it is given. run_commission_device does the whole job: it reads the DevEUI, registers
 * it with a new key through the Edge daemon and writes that key to the sensor, using up a fresh
 * confirmation in place of its own question. Each holds the radio lease during its Bluetooth work
 * and disconnects before it answers.
 */
#include "desktop/edge_sensor_link.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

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
#include "core/controller/lora_provisioning.hpp"
#include "core/edge_link/daemon_commission.hpp"
#include "core/net/session_refusals.hpp"
#include "desktop/confirm.hpp"
#include "desktop/daemon_failure.hpp"
#include "desktop/history_guard.hpp"
#include "desktop/sensor_maintenance.hpp"
#include "desktop/session_check.hpp"
#include "desktop/tray.hpp"
#include "proto/device/identity.hpp"

namespace halvora::desktop {

namespace ble = core::ble;

namespace {

// Records that a person agreed to link this sensor and which DevEUI it reported at that moment.
struct LinkConfirmation {
  std::uint32_t serial = 0;
  ble::Eui dev_eui{};
  std::chrono::steady_clock::time_point read_at;
};

std::mutex g_confirmation_mutex;
// A single slot for the whole program: reading a second sensor replaces the first one's
// confirmation, so only the latest link can be completed.
std::optional<LinkConfirmation> g_confirmation;

std::shared_ptr<spdlog::logger> link_log() { return ble::ble_log(kEdgeSensorLinkTarget); }

async::Executor blocking_of(App& app) { return app.runtime->blocking_pool().get_executor(); }

constexpr const char* kUnusableSettings = "The Edge Server returned network settings this app cannot use";

// What a linking command holds while it talks to the sensor: the lease first (released last).
struct SensorSession {
  // Members are destroyed in reverse order, so the peripheral handle goes before the lease.
  // Swapping them would give the radio to other work while this handle still exists.
  ble::RadioLease lease;
  ble::PeripheralHandle peripheral;
};

// Finds, connects and wakes the sensor: the connected peripheral, or the text the command answers.
async::Task<Result<ble::PeripheralHandle>> read_live_environment(std::int64_t serial) {
  auto peripheral = co_await find_and_connect_sensor(serial, ble::scaled(kSensorLinkScanWindow),
                                                    kSensorLinkScanWindows, "not found for commission");
  if (!peripheral) co_return fail(peripheral.error());
  // The value read is not used. A read that succeeds shows that the sensor answers, and the fixed
  // wait below can be skipped.
  auto live = co_await ble::read_characteristic(peripheral.value(), ble::kSensorService, ble::kSensorLive);
  if (!live) {
    // A failed live read does not end the command: the sensor gets a fixed time to settle, and the
    // caller's next read or write shows whether it is reachable.
    link_log()->warn("edge sensor link: live read failed ({}); waiting for LIVE instead{}", live.error().message(),
                     ble::field("serial", serial));
    co_await async::sleep_for(ble::scaled(kLiveSettle));
  }
  co_return std::move(peripheral).value();
}

// Lease, history guard, the milestone log line and the live sensor.
async::Task<Result<SensorSession>> open_session(App& app, std::int64_t serial, const char* milestone) {
  // The order matters: the lease comes first, so the history check and the scan happen while this
  // command holds the radio. Each early return below destroys the lease with the frame, and other
  // Bluetooth work can go on.
  auto lease =
      co_await ble::acquire_ble_radio_lease(app.state.radio_permits, ble::scaled(ble::kRadioLeaseWait), blocking_of(app));
  if (!lease) co_return fail(lease.error());
  // Here a value means a refusal: the text to answer with while the sensor's history is still
  // being stored.
  if (auto busy = co_await ensure_history_not_persisting(app.state, static_cast<std::uint64_t>(serial)))
    co_return fail(*busy);
  link_log()->info("{}{}", milestone, ble::field("serial", serial));
  auto peripheral = co_await read_live_environment(serial);
  if (!peripheral) co_return fail(peripheral.error());
  // The lease moves into the session, so the caller keeps the radio for as long as it keeps this
  // object.
  co_return SensorSession{std::move(lease).value(), std::move(peripheral).value()};
}

// Runs `op` until it succeeds or the next try would start less than 500 ms before the deadline.
template <class Op>
async::Task<ble::CoreStatus> retry_within_deadline(Op op) {
  // The deadline is set once, before the first try, and covers all tries and pauses together. It
  // does not interrupt a try that is already running.
  const auto deadline = std::chrono::steady_clock::now() + ble::scaled(kLinkRetryDeadline);
  for (;;) {
    auto e = co_await op();
    // CoreStatus is empty on success and holds the error otherwise, so the test reads the other
    // way round from a Result.
    if (!e) co_return std::nullopt;
    // The operation runs at least once, and when time is up the caller gets the error of the last
    // try. Checking before the sleep avoids a pause after which no try would follow.
    if (std::chrono::steady_clock::now() + ble::scaled(kLinkRetryPause) >= deadline) co_return e;
    co_await async::sleep_for(ble::scaled(kLinkRetryPause));
  }
}

}  // namespace

// Replaces whatever was there, even an unused confirmation for another sensor.
void remember_link_confirmation(std::uint32_t serial, const ble::Eui& dev_eui, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(g_confirmation_mutex);
  g_confirmation = LinkConfirmation{serial, dev_eui, now};
}

std::optional<ble::Eui> take_recent_link_confirmation(std::uint32_t serial, std::chrono::steady_clock::time_point now) {
  std::optional<LinkConfirmation> record;
  {
    std::lock_guard lk(g_confirmation_mutex);
    // The slot is emptied before anything is checked, so a confirmation serves once at most.
    // Asking with the wrong serial, or too late, uses it up as well.
    record = std::exchange(g_confirmation, std::nullopt);
  }
  if (!record || record->serial != serial) return std::nullopt;
  // A time before the reading counts as age zero instead of giving a negative duration.
  const auto age = now < record->read_at ? std::chrono::steady_clock::duration::zero() : now - record->read_at;
  // A confirmation exactly as old as the lifetime still counts; only an older one is dropped.
  if (age > kLinkConfirmationLifetime) return std::nullopt;
  return record->dev_eui;
}

Status ensure_sensor_device(std::int64_t serial) {
  // The range check has to come before the cast below. Without it 4294967297, which is 2^32 + 1,
  // would be cut to 1 and judged as another device.
  if (serial <= 0 || serial > 0xFFFFFFFFLL) return fail("Sensor serial number is invalid");
  if (core::device_kind_from_serial(static_cast<std::uint32_t>(serial)) == core::kControllerKind)
    return fail("Selected Bluetooth device is not a sensor");
  return Status{};
}

// Blank means that all bytes are 00 or all are FF. A mix of the two, or a single differing byte,
// counts as a real identity.
bool blank_dev_eui(const ble::Eui& eui) {
  return std::all_of(eui.begin(), eui.end(), [](std::uint8_t b) { return b == 0x00; }) ||
         std::all_of(eui.begin(), eui.end(), [](std::uint8_t b) { return b == 0xFF; });
}

async::Task<Result<Json>> sensor_read_identity(App& app, std::int64_t serial) {
  if (auto ok = ensure_sensor_device(serial); !ok) co_return fail(ok.error());
  const std::string text = sensor_serial_text(serial);
  // The person is asked before the lease is taken, so an open dialog does not keep other work off
  // the radio.
  auto confirmed = co_await confirm_radio_work(
      app, "Link sensor to this Edge Server?",
      "Halvora-" + text + " will join this Edge Server. The sensor leaves any other network it was on. Continue?",
      "Link sensor");
  if (!confirmed) co_return fail(confirmed.error());

  auto session = co_await open_session(app, serial, "edge sensor link: reading identity");
  if (!session) co_return fail(session.error());
  auto peripheral = session->peripheral;

  const auto deadline = std::chrono::steady_clock::now() + ble::scaled(kLinkRetryDeadline);
  // Read once before the loop, so there is one try whatever the time. The loop then repeats only
  // while a full pause still fits before the deadline, the same rule as retry_within_deadline,
  // which cannot be used here because it returns a status and not the value read.
  Result<ble::Eui, core::CoreError> eui = co_await ble::read_factory_dev_eui(peripheral);
  while (!eui && std::chrono::steady_clock::now() + ble::scaled(kLinkRetryPause) < deadline) {
    co_await async::sleep_for(ble::scaled(kLinkRetryPause));
    eui = co_await ble::read_factory_dev_eui(peripheral);
  }
  // Disconnects before looking at the result, so the failure paths below need no cleanup of their
  // own.
  co_await ble::disconnect_peripheral(peripheral);

  if (!eui) co_return fail("Could not read factory DevEUI from the sensor: " + eui.error().message());
  // Has to come before the confirmation is stored; otherwise a blank identity could be confirmed
  // for the write that follows.
  if (blank_dev_eui(*eui)) co_return fail("Could not read factory DevEUI from the sensor: it reported a blank identity");
  // Stored only after the person agreed and a usable DevEUI was read. sensor_write_network or
  // run_commission_device takes it later.
  remember_link_confirmation(static_cast<std::uint32_t>(serial), *eui);
  Json answer;
  answer["serialNumber"] = serial;
  answer["devEui"] = core::hex_lower(*eui);
  co_return answer;
}

async::Task<Result<Json>> sensor_write_network(App& app, WriteNetworkArgs args) {
  if (auto ok = ensure_sensor_device(args.serial); !ok) co_return fail(ok.error());
  auto dev_eui = parse_eui_hex("DevEUI", args.dev_eui);
  auto join_eui = parse_eui_hex("JoinEUI", args.join_eui);
  auto key = parse_app_key_hex(args.app_key.view());
  // The key's text is cleared as soon as it is parsed, before any wait; from here on only the
  // parsed key is used.
  args.app_key.clear();
  // All the settings are checked before the confirmation is taken, so malformed ones do not use it
  // up, and the page can call again with good ones while it lasts.
  if (!dev_eui || !join_eui || !key || blank_dev_eui(*dev_eui) || key->blank()) co_return fail(kUnusableSettings);

  // From here the confirmation is gone whatever happens. If the connection or the write fails, the
  // identity has to be read again before another try.
  auto confirmed = take_recent_link_confirmation(static_cast<std::uint32_t>(args.serial));
  if (!confirmed) co_return fail("Sensor link was not confirmed. Start the link again.");
  // The settings must be for the DevEUI that was read from this sensor. A difference stops here,
  // before the radio is used, so the sensor keeps its present network.
  if (*confirmed != *dev_eui) co_return fail("The Edge Server registered a different sensor identity. Start the link again.");

  auto session = co_await open_session(app, args.serial, "edge sensor link: writing network settings");
  if (!session) co_return fail(session.error());
  auto peripheral = session->peripheral;

  const ble::Eui join = *join_eui;
  const ble::AppKey& app_key = key.value();
  // The lambda refers to locals of this coroutine, which stay alive because the retry is awaited
  // right here. Each try writes the whole profile again with the same key.
  auto written = co_await retry_within_deadline([&]() {
    return ble::write_lora_profile(peripheral, ble::kChirpstackProfile, join, app_key);
  });
  // Despite its name, written holds an error, and empty means success. The subband is therefore
  // set only after the profile went through.
  if (!written) {
    co_await async::sleep_for(ble::scaled(kSettingPause));
    // Tried once, without the retry loop. A failure here fails the command although the profile is
    // already on the sensor.
    written = co_await ble::write_lora_subband(peripheral, 1);
    // Leaves the sensor a pause after the last write before the link is dropped below.
    if (!written) co_await async::sleep_for(ble::scaled(kSettingPause));
  }
  co_await ble::disconnect_peripheral(peripheral);
  if (written) co_return fail("Sensor network write failed: " + written->message());

  link_log()->info("edge sensor link: network settings written{}", ble::field("serial", args.serial));
  Json answer;
  answer["serialNumber"] = args.serial;
  answer["devEui"] = core::hex_lower(*dev_eui);
  answer["networkWritten"] = true;
  co_return answer;
}

namespace {

constexpr std::chrono::seconds kCommissionLiveSettle{5};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Apart from deviceKeysWritten, the members come from the daemon's answer. That one is passed in,
// because only this side knows whether the Bluetooth write took place. linkedUserId is null when
// the daemon names no user.
Json commission_result_json(const core::edge_link::DaemonCommissionBody& b, bool keys_written) {
  Json out;
  out["serialNumber"] = b.serial_number;
  out["devEui"] = b.dev_eui;
  out["applicationId"] = b.application_id;
  out["deviceProfileId"] = b.device_profile_id;
  out["chirpstackProvisioned"] = b.chirpstack_provisioned;
  out["deviceKeysWritten"] = keys_written;
  out["keysAlreadyPresent"] = b.keys_already_present;
  out["joinEui"] = b.join_eui;
  out["linkedUserId"] = b.linked_user_id ? Json(*b.linked_user_id) : Json(nullptr);
  return out;
}

}  // namespace

async::Task<Result<Json, Json>> run_commission_device(App& app, CommissionArgs args) {
  namespace el = core::edge_link;
  auto log = ble::ble_log(kEdgeSensorLinkTarget);
  const std::int64_t serial = args.serial;
  if (serial < 1) co_return fail("serial_number must be greater than 0");
  const std::string label = sensor_serial_text(serial);
  std::string display = args.name ? trim_ascii_space(*args.name) : std::string();
  // A missing name and one made only of spaces both fall back to "Halvora-" and the serial. This
  // name is used in the question to the person; the registration uses "hv-" and the serial.
  if (display.empty()) display = "Halvora-" + label;
  std::optional<SecretString> link_token;
  if (args.access_token) {
    std::string trimmed = trim_ascii_space(args.access_token->view());
    // A token of nothing but spaces counts as none, so the run becomes a plain commissioning
    // without a link to a user.
    if (!trimmed.empty()) link_token = SecretString(trimmed);
    // trimmed is an ordinary string that would leave the token behind in memory, so it is
    // overwritten once the SecretString has its own copy.
    secure_wipe(trimmed.data(), trimmed.size());
  }

  // The Edge daemon that registers the sensor is found before the person is asked.
  auto endpoint = el::resolve_daemon_api();
  if (!endpoint) co_return fail(daemon_failure_json(endpoint.error()));
  auto client = el::daemon_client_for(*endpoint);
  if (!client) co_return fail("Cannot initialize commission client: " + client.error());
  if (link_token)
    if (auto refused = co_await commission_session_refused(app.state, std::string(args.access_token->view()),
                                                           endpoint->base_url))
      co_return fail(std::move(*refused));

  // A link confirmed in the identity read moments ago stands for this dialog; the record is taken
  // either way.
  const bool fits = serial <= 0xFFFFFFFFLL;
  // A serial beyond 32 bits is looked up as 0. That empties the slot like any other lookup but
  // finds nothing, since ensure_sensor_device turns serial 0 away before a confirmation can be
  // stored.
  auto confirmed_link = take_recent_link_confirmation(fits ? static_cast<std::uint32_t>(serial) : 0);
  // Only the presence of the confirmation counts here; the DevEUI that gets registered is read
  // from the sensor again below.
  if (confirmed_link) {
    (void)emit_ble_status(app, core::BleStatus{"busy", std::nullopt});
  } else {
    const bool linking = link_token.has_value();
    auto confirmed = co_await confirm_radio_work(
        app, linking ? "Link sensor to this Edge Server?" : "Commission sensor on Edge LoRaWAN?",
        "Desktop will read the factory DevEUI from " + display +
            ", register it on the Edge Server's LoRaWAN network, and write new network keys to the sensor over "
            "Bluetooth. The sensor leaves any other network it was on. Continue?",
        linking ? "Link sensor" : "Commission sensor");
    if (!confirmed) co_return fail(confirmed.error());
  }

  // Lease, history check and connection follow the same order as in open_session. They are written
  // out because this run replaces the live read with a fixed wait after connecting.
  auto lease =
      co_await ble::acquire_ble_radio_lease(app.state.radio_permits, ble::scaled(ble::kRadioLeaseWait), blocking_of(app));
  if (!lease) co_return fail(lease.error());
  if (auto busy = co_await ensure_history_not_persisting(app.state, static_cast<std::uint64_t>(serial)))
    co_return fail(*busy);
  log->info("commission_device: scanning for sensor");
  auto connected = co_await find_and_connect_sensor(serial, ble::scaled(kSensorLinkScanWindow), kSensorLinkScanWindows,
                                                    "not found for commission");
  if (!connected) co_return fail(connected.error());
  auto peripheral = connected.value();

  // From here on every end disconnects first.
  auto connected_part = [&]() -> async::Task<Result<Json, Json>> {
    log->info("commission_device: waiting for LIVE");
    co_await async::sleep_for(ble::scaled(kCommissionLiveSettle));
    auto eui = co_await ble::read_factory_dev_eui(peripheral);
    if (!eui)
      co_return fail("Could not read factory DevEUI from the sensor: " + eui.error().message() +
                     ". Commission requires the physical factory EUI \u2014 it will not invent one.");
    const std::string dev_eui = core::hex_lower(*eui);
    log->info("commission_device: read factory DevEUI{}", ble::field("dev_eui", dev_eui));

    // One key serves both ends: its hex form goes to the daemon for registration, and the same key
    // is written to the sensor below. Making a second key for either side would keep the sensor
    // from joining.
    auto key = ble::generate_app_key();
    if (!key) co_return fail(std::string("Could not generate a LoRaWAN AppKey"));
    el::DaemonCommissionRequest request;
    request.serial_number = static_cast<std::uint64_t>(serial);
    request.dev_eui = dev_eui;
    request.app_key = key->hex_lower();
    request.name = "hv-" + label;
    request.force_rotate = args.force_rotate;
    // Kept as a flag because the next line moves the token into the request, while the checks of
    // the answer still need to know whether one was sent.
    const bool sent_link_token = link_token.has_value();
    request.variant = el::SensorCommission{std::move(link_token)};

    auto answer = co_await el::post_commission_request(client.value(), endpoint.value(), request);
    if (!answer)
      co_return fail(daemon_failure_json(
          el::daemon_problem_at(*endpoint, el::DaemonProblemKind::not_answering, std::move(answer).error())));
    // The Edge refused the session's token that the link carried.
    if (el::commission_refused_session(*answer, sent_link_token))
      net::note_session_refusal(args.access_token->view(), {401, {}});
    // A 401 has two readings. If the session's token was refused, that was noted above under
    // args.access_token, not the trimmed copy, because run_async looks refusals up by the token as
    // the page sent it. Any other 401 concerns the daemon's own token and is reported as a daemon
    // problem.
    auto body = el::sensor_commission_outcome(*answer, sent_link_token);
    if (!body && answer->status == 401 && !el::commission_refused_session(*answer, sent_link_token))
      co_return fail(daemon_failure_json(
          el::daemon_problem_at(*endpoint, el::DaemonProblemKind::token_refused, std::move(body).error())));
    if (!body) co_return fail(body.error());
    // hex_lower gave dev_eui in lower case, so the answer is lowered too and a difference in case
    // alone does not count. A real mismatch stops before any key is written to the sensor.
    if (lower_ascii(body->dev_eui) != dev_eui)
      co_return fail("ChirpStack registered DevEUI " + body->dev_eui + " which does not match factory DevEUI " +
                     dev_eui);

    // Decides whether the key made above is the one in force. If the network server kept an older
    // key and no rotation was asked for, writing the new one would cut off a sensor that can join
    // now. For example, keys_created, keys_rotated and force_rotate all false leave the sensor
    // untouched, and the answer has deviceKeysWritten false.
    const bool new_key = body->keys_created || body->keys_rotated || args.force_rotate;
    if (!new_key) {
      log->info("commission_device: ChirpStack keys already present; left sensor OTAA keys unchanged");
      co_return commission_result_json(*body, false);
    }
    log->info("commission_device: writing CHIRPSTACK_EXT profile over BLE");
    // Written once, with no retry, and with the JoinEUI constant that controller provisioning
    // uses, not the one in the daemon's answer.
    auto written = co_await ble::write_lora_profile(peripheral, ble::kChirpstackProfile,
                                                    core::controller::kLoraJoinEui, *key);
    // As above, an empty written means success, so the subband follows only a profile that was
    // written; an error from either step ends in the message below.
    if (!written) written = co_await ble::write_lora_subband(peripheral, 1);
    if (written)
      // The network server already holds the new key, so the sensor cannot join with its old one
      // until a run writes it: say so, as controller provisioning does. A plain re-run would find the
      // key present and leave the sensor alone, hence the rotation.
      co_return fail("BLE LoRa profile write failed: " + written->message() +
                     ". ChirpStack now holds a new key for this sensor, so it cannot join until the key is "
                     "written: commission it again with key rotation to converge.");
    log->info("commission_device: sensor profile written");
    co_return commission_result_json(*body, true);
  };
  // The lambda is a coroutine that reads its captures by reference, so it has to stay a named
  // local and be awaited here while this frame is alive. Its co_returns all lead to the disconnect
  // on the next line.
  auto result = co_await connected_part();
  co_await ble::disconnect_peripheral(peripheral);
  co_return result;
}

}  // namespace halvora::desktop
