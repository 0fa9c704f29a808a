/*
 * Gives a controller a fresh LoRaWAN join key and reports whether it then joined.
 * provision_qel_lora does everything that needs no radio first (checks, daemon lookup, the
 * person's consent, radio frames), then takes the radio lease, finds and connects the controller,
 * and hands the link to provision_on_link. That step proves the controller's identity, registers a
 * new key with the Edge daemon, writes the same key to the controller and switches its radio. The
 * order matters: once the daemon has accepted the key, a failed write leaves the two sides holding
 * different keys until another run. After the disconnect the daemon is polled for the join, and
 * the outcome becomes JSON.
 */
#include "core/controller/lora_provisioning.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "base/crash.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/controller_request.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/config_commands.hpp"
#include "core/controller/config_transfer.hpp"
#include "core/controller/device_records.hpp"
#include "core/controller/link_auth.hpp"
#include "proto/crc.hpp"
#include "proto/device/identity.hpp"
#include "protocol/controller_downlink.hpp"
#include "protocol/controller_transfer.hpp"

namespace halvora::core::controller {

namespace asio = boost::asio;

namespace {

using ble::field;
constexpr std::uint8_t kLoraKeysOpcode = 0x25;
// Must equal kLoraJoinEui.size() + kAppKeyBytes, 8 + 16 = 24. It sizes the body buffer that both
// copies in lora_keys_set_frames fill, and it is the length announced in BEGIN and repeated in
// COMMIT.
constexpr std::uint16_t kLoraKeysBodyLength = 24;

// The UUIDs are built once, on first use, and the returned references stay valid from then on. An
// index without its own case, such as the 0 callers pass, yields the service UUID, so a further
// characteristic needs a case here or it would silently be addressed as the service.
const ble::Uuid& vendor(std::uint16_t index) {
  static const ble::Uuid service = ble::vendor_uuid(ble::kVendorServiceIndex);
  static const ble::Uuid info = ble::vendor_uuid(ble::kDeviceInfoIndex);
  static const ble::Uuid frames = ble::vendor_uuid(ble::kCommandFramesIndex);
  switch (index) {
    case ble::kDeviceInfoIndex: return info;
    case ble::kCommandFramesIndex: return frames;
    default: return service;
  }
}

CoreError ble_error(std::string text) { return CoreError(CoreError::Ble{std::move(text)}); }

// Overwrites the frame contents in place; the list keeps its length. Needed for frames that carry
// the AppKey, whose bytes would otherwise linger in freed memory.
void wipe_frames(protocol::FrameList& frames) {
  for (auto& f : frames) secure_wipe(f.data(), f.size());
}

// Suspends only the calling coroutine; the timer runs on that coroutine's executor, so no thread
// is blocked during the wait.
async::Task<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The fields of one transfer event, never the frame bytes (the DATA frame carries the AppKey).
std::string event_fields(const TransferEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, transfer_event::PassStarted>) {
          return field("event", "pass_started") + field("pass", e.pass) + field("max_passes", e.max_passes) +
                 field("transfer_id", e.transfer_id) + field("resume", e.plan.resume ? "true" : "false") +
                 field("frames", static_cast<long long>(e.frames));
        } else if constexpr (std::is_same_v<E, transfer_event::FrameSent>) {
          return field("event", "frame_sent") + field("index", static_cast<long long>(e.index)) +
                 field("frames_total", static_cast<long long>(e.frames_total)) +
                 field("delivered_bytes", e.delivered_bytes) + field("total_len", e.total_len);
        } else if constexpr (std::is_same_v<E, transfer_event::WriteFailed>) {
          return field("event", "write_failed") + field("index", static_cast<long long>(e.index)) +
                 field("elapsed_ms", static_cast<long long>(e.elapsed_ms)) + field("reason", e.reason);
        } else if constexpr (std::is_same_v<E, transfer_event::DeviceDroppedTransfer>) {
          return field("event", "device_dropped_transfer") + field("idle_ms", static_cast<long long>(e.idle_ms)) +
                 field("delivered_bytes", e.delivered_bytes);
        } else if constexpr (std::is_same_v<E, transfer_event::Recovering>) {
          return field("event", "recovering") + field("delay_ms", static_cast<long long>(e.delay.count())) +
                 field("remaining_passes", e.remaining_passes) + field("action", static_cast<long long>(e.action));
        } else {
          // Every alternative not named above lands here. A new event kind with a transfer_id
          // would compile and be logged as "committed", so give it a branch of its own.
          return field("event", "committed") + field("transfer_id", e.transfer_id);
        }
      },
      event);
}

// A failed check and an absent token both become nullopt. The caller has already returned on a
// failed check, so there nullopt means that no token was given.
std::optional<std::string> token_of(const Result<std::optional<SecretString>>& checked) {
  if (!checked || !*checked) return std::nullopt;
  return std::string((*checked)->view());
}

// The cast keeps the low 32 bits. Nothing is lost because provision_qel_lora rejects serials above
// 0xFFFFFFFF before calling this.
std::string serial_text(std::uint64_t serial) { return serial_hex(static_cast<std::uint32_t>(serial)); }

// 16 bytes from the system's secure random source, and their lower-case hex text.
struct AppKey {
  SecretBytes bytes{kAppKeyBytes};
  SecretString text;
};

// Both forms come from one draw and must stay a pair: the daemon receives the text, the controller
// the bytes. RAND_bytes reports success only with 1; any other result yields nullopt rather than a
// key from a lesser source.
std::optional<AppKey> generate_app_key() {
  AppKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return std::nullopt;
  std::string hex = hex_lower(std::span<const std::uint8_t>(key.bytes.data(), key.bytes.size()));
  key.text.assign(hex);
  // The plain string's destructor would free the key's hex digits without clearing them.
  secure_wipe(hex.data(), hex.size());
  return key;
}

// Unlike the key, the transfer id may come from another source: when the secure draw fails,
// draw_transfer_id supplies it and the run goes on. Of the four bytes drawn only the first is
// used, so any value from 0 to 255 can result.
std::uint8_t draw_lora_transfer_id() {
  std::array<std::uint8_t, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return draw_transfer_id();
  return bytes[0];
}

// What the connected, authorized phase of the run produced.
struct ProvisionedDevice {
  // 16 lower-case hex digits, already checked against the address block and the serial.
  std::string dev_eui;
  edge_link::DaemonBody daemon;
};

// The client, endpoint and frames are references to locals of provision_qel_lora. They hold
// because that coroutine stays suspended, with its locals alive, while it awaits
// provision_on_link; a context kept longer or handed to a detached task would dangle.
struct RunContext {
  ProvisionLoraArgs args;
  std::optional<std::string> session_token;
  const edge_link::DaemonClient& client;
  const edge_link::DaemonEndpoint& endpoint;
  const protocol::FrameList& radio_frames;
};

// Steps on the connected link, from the authorization to the radio switch. The caller disconnects.
async::Task<Result<ProvisionedDevice, ProvisionFailure>> provision_on_link(
    const ControllerDeps& deps, const RunContext& run, ble::PeripheralHandle link,
    std::optional<std::uint8_t> bond_generation) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  const std::uint64_t serial = run.args.serial;
  auto authorized = co_await authorize_controller_link(deps.config, link, static_cast<std::int64_t>(serial),
                                                       run.session_token, nullptr, bond_generation, false);
  if (!authorized) co_return fail(std::move(authorized).error());

  // Identity: the controller behind the link is the selected one.
  auto info_bytes = co_await ble::read_characteristic(link, vendor(0), vendor(ble::kDeviceInfoIndex));
  if (!info_bytes) co_return fail("Controller Device Info read failed: " + info_bytes.error().message());
  auto info = decode_controller_device_info(*info_bytes);
  if (!info) co_return fail(std::move(info).error());
  // Until the commission request below is sent, a co_return leaves the daemon's registration and
  // the controller's stored keys as they were. New checks therefore belong above the key
  // generation.
  if (auto ok = protocol::check_controller_identity(serial, *info, std::nullopt); !ok)
    co_return fail(std::move(ok).error());

  // The factory DevEUI, read afresh.
  auto eui_bytes = co_await ble::read_characteristic(link, vendor(0), vendor(ble::kDeviceInfoIndex));
  // The same characteristic as above is read a second time, and the DevEUI is taken from this
  // second answer.
  if (!eui_bytes) co_return fail("Controller DevEUI read failed: " + eui_bytes.error().message());
  auto dev_eui = controller_dev_eui_from_device_info(*eui_bytes);
  // The parser's error is plain text; wrapping it as a Ble error gives it the same wording as a
  // failed read.
  if (!dev_eui) co_return fail("Controller DevEUI read failed: " + ble_error(dev_eui.error()).message());
  if (auto ok = check_controller_dev_eui(*dev_eui); !ok) co_return fail(std::move(ok).error());
  if (auto matched = ensure_dev_eui_matches_serial(static_cast<std::int64_t>(serial), *dev_eui); !matched)
    co_return fail(matched.error().message());
  log->info("provision_qel_lora: verified controller identity + DevEUI{}{}", field("serial", serial_text(serial)),
            field("dev_eui", *dev_eui));

  // A fresh key, registered with the daemon before the controller hears of it.
  auto key = generate_app_key();
  if (!key)
    co_return fail("Cannot generate a LoRaWAN key: the system's secure random source failed. Nothing was registered "
                   "or written.");
  edge_link::DaemonCommissionRequest request{serial, *dev_eui, key->text, serial_text(serial), true,
                                             edge_link::ControllerCommission{std::string(kControllerDeviceProfile)}};
  auto answer = co_await edge_link::post_commission_request(run.client, run.endpoint, request);
  // No answer at all is kept apart from an answer that refuses: this branch has no HTTP status to
  // look at, the ones below do.
  if (!answer)
    co_return fail(edge_link::daemon_problem_at(run.endpoint, edge_link::DaemonProblemKind::not_answering,
                                                std::move(answer).error()));
  auto daemon = edge_link::controller_commission_outcome(*answer);
  // The controller's request carries no session: a 401 is the daemon refusing its API token.
  if (!daemon && answer->status == 401)
    co_return fail(edge_link::daemon_problem_at(run.endpoint, edge_link::DaemonProblemKind::token_refused,
                                                std::move(daemon).error()));
  // Has to follow the 401 test, which would otherwise never be reached and the token problem would
  // lose its own kind.
  if (!daemon) co_return fail(std::move(daemon).error());
  log->info("provision_qel_lora: Edge ChirpStack registered the controller{}{}{}", field("serial", serial_text(serial)),
            field("application_id", daemon->application_id),
            field("keys_rotated", daemon->keys_rotated ? "true" : "false"));

  // The keys, as one acknowledged transfer.
  auto converge = [](const CoreError& e) {
    // Used for each failure from the registration until the transfer is acknowledged. Running
    // again does not resend this key: it draws another, registers it with the daemon and writes
    // it, which brings both sides back to one key.
    return "ChirpStack now holds a new key but the controller write failed: " + e.message() +
           ". Run Provision LoRa again to converge.";
  };
  // The fixed-extent span requires at least kAppKeyBytes bytes behind the pointer, which AppKey's
  // buffer provides by its size.
  auto frames = lora_keys_set_frames(draw_lora_transfer_id(),
                                     std::span<const std::uint8_t, kAppKeyBytes>(key->bytes.data(), kAppKeyBytes));
  if (!frames) co_return fail(converge(frames.error()));
  auto plan = transfer_frames_check(*frames);
  // Wiped before the plan is examined, so the key bytes go on the failure path too. The plan is
  // used after this point, so it must own its bytes and not point into these frames.
  wipe_frames(*frames);
  if (!plan) co_return fail(converge(plan.error()));
  auto transfer_log = ble::ble_log(ble::kCommandsTarget);
  TransferSink sink = [transfer_log](const TransferEvent& event) {
    transfer_log->debug("lora_keys_set transfer{}", event_fields(event));
  };
  auto transferred = co_await transfer_controller_config(link, std::move(plan).value(), kLoraKeysTuning, sink);
  if (!transferred) co_return fail(converge(transferred.error()));
  log->info("controller persisted new LoRa join identity{}{}", field("serial", serial_text(serial)),
            field("passes", transferred->passes));

  // The radio, without waiting for an answer.
  for (const auto& frame : run.radio_frames) {
    // A returned value is an error; an empty one means the write went through. The first failure
    // stops the remaining frames but undoes nothing: daemon and controller already share the new
    // key, hence a message that offers a manual switch. The loop comes after the key transfer so
    // that the radio is not sent to LoRaWAN before its keys are stored.
    if (auto e = co_await ble::write_characteristic(link, frame, vendor(0), vendor(ble::kCommandFramesIndex)))
      co_return fail("Keys are registered and persisted, but the LORAWAN radio-mode switch failed: " + e->message() +
                     ". Switch the radio manually (radio lorawan) or re-run provisioning.");
  }
  co_return ProvisionedDevice{*dev_eui, std::move(daemon).value()};
}

// The ordered JSON type keeps the fields in the order they are set here. "devAddr" is written as
// null when unknown, so the key is present in every result.
std::string provision_result_json(std::uint64_t serial, const ProvisionedDevice& device, const JoinOutcome& join) {
  nlohmann::ordered_json out;
  out["serialNumber"] = serial;
  out["devEui"] = device.dev_eui;
  out["joinEui"] = kLoraJoinEuiText;
  out["applicationId"] = device.daemon.application_id;
  out["deviceProfileId"] = device.daemon.device_profile_id;
  out["keysRotated"] = device.daemon.keys_rotated;
  out["joined"] = join.joined;
  if (join.dev_addr) out["devAddr"] = *join.dev_addr;
  else out["devAddr"] = nullptr;
  out["joinMessage"] = join.message;
  // Means that the keys were registered and written, not that the controller joined: a run whose
  // join wait expires gives "success" true with "joined" false.
  out["success"] = true;
  return out.dump();
}

}  // namespace

// Takes the JSON text up to the first zero byte, or the whole input when there is none, and
// returns its dev_eui as 16 lower-case hex digits. For example, a dev_eui of "0A1B2C3D40000001"
// followed by zero padding comes back as "0a1b2c3d40000001".
Result<std::string> controller_dev_eui_from_device_info(std::span<const std::uint8_t> bytes) {
  std::size_t end = 0;
  while (end < bytes.size() && bytes[end] != 0) ++end;
  nlohmann::json doc;
  try {
    // The padding must be cut off first, since the parser rejects trailing bytes after the
    // document. Empty input, or input starting with a zero byte, is a parse error as well and gets
    // the invalid-JSON text.
    doc = nlohmann::json::parse(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(kDeviceInfoInvalidJson));
  }
  // The tests run left to right and guard each other: the member is looked up only in an object
  // that has it. The string test also keeps get<std::string>() below from throwing outside the try
  // block.
  if (!doc.is_object() || !doc.contains("dev_eui") || !doc["dev_eui"].is_string())
    return fail("Controller Device Info has no dev_eui field — the controller firmware is too old for LoRa "
                "provisioning");
  std::string digits = hex_digits_only(doc["dev_eui"].get<std::string>());
  for (auto& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Counted after the filtering, so 15 or 17 remaining digits fail alike and the message gives the
  // filtered count.
  if (digits.size() != 16)
    return fail("Controller Device Info dev_eui is not 16 hex chars (got " + std::to_string(digits.size()) + ")");
  return digits;
}

Status check_controller_dev_eui(std::string_view dev_eui) {
  // Also true for an empty text. Tested before the block check, which an all-zero value would fail
  // too but with a message about a foreign identity.
  if (dev_eui.find_first_not_of('0') == std::string_view::npos)
    return fail(
        "Controller reports an all-zero DevEUI; its factory identity is missing. Re-run factory provisioning before "
        "LoRa provisioning.");
  std::string lower(dev_eui);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // rfind from position 0 is a prefix test. With the block named in the message,
  // "0a1b2c3d40000001" passes and "0a1b2c3d50000001" is refused. Only the input is lower-cased, so
  // the constant itself must be in lower case.
  if (lower.size() < kHalvoraDevEuiBlock.size() || lower.rfind(kHalvoraDevEuiBlock, 0) != 0)
    return fail("Controller DevEUI " + std::string(dev_eui) +
                " is outside the Halvora OUI-36 block (0A1B2C3D4); refusing to provision a foreign identity");
  return {};
}

// Builds one transfer of three frames, BEGIN, DATA and COMMIT, that share the transfer id. The
// body is the join EUI in bytes 0 to 7 and the AppKey in bytes 8 to 23. The result contains the
// key in clear, so the caller has to wipe it.
Result<protocol::FrameList, CoreError> lora_keys_set_frames(std::uint8_t transfer_id,
                                                            std::span<const std::uint8_t, kAppKeyBytes> app_key) {
  SecretBytes body(kLoraKeysBodyLength);
  std::copy(kLoraJoinEui.begin(), kLoraJoinEui.end(), body.data());
  std::copy(app_key.begin(), app_key.end(), body.data() + kLoraJoinEui.size());
  const std::span<const std::uint8_t> body_view(body.data(), body.size());

  auto begin = protocol::encode_transfer_begin(transfer_id, kLoraKeysOpcode, 0, kLoraKeysBodyLength);
  if (!begin) return fail(ble_error("BEGIN encode failed: " + begin.error().message()));
  // Room for 4 + 24 = 28 bytes; the encoder reports how many it wrote and the resize below trims
  // the frame to that.
  protocol::Frame data(4 + body.size());
  auto written = protocol::encode_transfer_data(transfer_id, 0, body_view, data);
  if (!written) {
    // The encoder may have copied part of the key before it failed.
    secure_wipe(data.data(), data.size());
    return fail(ble_error("DATA encode failed: " + written.error().message()));
  }
  data.resize(*written);
  // The checksum covers the 24 body bytes, not the DATA frame around them.
  auto commit = protocol::encode_transfer_commit(transfer_id, kLoraKeysBodyLength, proto::crc32_ieee(body_view));
  if (!commit) {
    secure_wipe(data.data(), data.size());
    return fail(ble_error("COMMIT encode failed: " + commit.error().message()));
  }
  protocol::FrameList frames;
  frames.emplace_back(begin->begin(), begin->end());
  // Moved, not copied, so that no second buffer with the key is left behind unwiped.
  frames.push_back(std::move(data));
  frames.emplace_back(commit->begin(), commit->end());
  return frames;
}

// Asks until the controller has joined or the wait is over, and always ends in a JoinOutcome: by
// now the keys are written, so a failed poll is reported in the message and does not fail the run.
// The reference parameters must outlive the coroutine, so await it directly.
async::Task<JoinOutcome> poll_lora_join_status(const edge_link::DaemonClient& client,
                                               const edge_link::DaemonEndpoint& endpoint, const std::string& dev_eui) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  const auto deadline = std::chrono::steady_clock::now() + ble::scaled(kJoinWait);
  std::optional<std::string> last_failure;
  for (;;) {
    auto status = co_await edge_link::fetch_lora_join_status(client, endpoint, dev_eui);
    if (!status) {
      log->warn("lora-join-status poll failed{}{}", field("dev_eui", dev_eui), field("error", status.error()));
      last_failure = status.error();
    } else if (status->joined) {
      // A join counts even when the daemon gives no address or an empty one; polling ends either
      // way and only the message and dev_addr differ.
      if (status->dev_addr && !status->dev_addr->empty())
        co_return JoinOutcome{true, *status->dev_addr, "Joined (DevAddr " + *status->dev_addr + ")"};
      log->warn("lora-join-status reported joined without a DevAddr{}", field("dev_eui", dev_eui));
      co_return JoinOutcome{true, std::nullopt, "Joined"};
    } else {
      // Only the latest poll decides the final message. A failure followed by "not joined yet"
      // ends as waiting for join; the reverse order ends as status unavailable.
      last_failure.reset();
    }
    // Checked after the query, so at least one query is made even with a zero wait, and no pause
    // follows the last one.
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await pause(ble::scaled(kJoinPollPause));
  }
  if (last_failure)
    co_return JoinOutcome{false, std::nullopt, "Keys written, join status unavailable: " + *last_failure +
                                                   " — retry status"};
  co_return JoinOutcome{false, std::nullopt, "Keys written, waiting for join — retry status"};
}

// The parameters are taken by value because the coroutine must own them across its suspensions.
async::Task<Result<std::string, ProvisionFailure>> provision_qel_lora(ControllerDeps deps, ProvisionLoraArgs args,
                                                                      ConfirmStep confirm) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  // Must precede the 32-bit cast below: 0x100000001 would be cut to 1 and judged as another
  // device's serial.
  if (args.serial > 0xFFFFFFFFull) co_return fail("Controller serial number is invalid");
  if (device_kind_from_serial(static_cast<std::uint32_t>(args.serial)) != kControllerKind)
    co_return fail("Selected Bluetooth device is not a Controller");
  auto checked = ble::check_controller_request(args.device_id, static_cast<std::int64_t>(args.serial),
                                               args.access_token);
  if (!checked) co_return fail(std::move(checked).error());
  const std::string serial8 = serial_text(args.serial);
  // The Edge daemon that registers the controller is found before the person is asked.
  auto endpoint = edge_link::resolve_daemon_api();
  if (!endpoint) co_return fail(std::move(endpoint).error());
  auto client = edge_link::daemon_client_for(*endpoint);
  if (!client) co_return fail("Cannot initialize provisioning client: " + client.error());
  // A failed confirmation ends the run with its own error, before the radio lease is requested or
  // a key exists.
  if (auto ok = co_await confirm("Provision LoRa on the controller?",
                                 "Desktop will generate a new LoRaWAN key for " + serial8 +
                                     ", register the controller in Edge ChirpStack, and write the key to the "
                                     "controller over Bluetooth. Re-provisioning rotates the key. Continue?",
                                 "Provision LoRa");
      !ok)
    co_return fail(std::move(ok).error());

  const nlohmann::json radio_command = {{"type", "radio_mode_set"},
                                        {"payload", {{"owner", "lorawan"}, {"user_pinned", true}}}};
  // Encoded before the radio is used, so that an encoding error cannot surface after the key has
  // already been rotated.
  auto radio_frames = protocol::encode_downlink_command(radio_command, "ble", 0, std::nullopt);
  if (!radio_frames) co_return fail("radio_mode_set encode failed: " + radio_frames.error());

  // From here on the lease is held until the answer, the join wait included.
  auto lease = co_await ble::acquire_ble_radio_lease(deps.radio_permits, ble::kRadioLeaseWait, deps.blocking);
  if (!lease) co_return fail(std::move(lease).error());
  auto central = co_await ble::shared_central();
  if (!central) co_return fail("BLE adapter error: " + central.error().message());
  auto found = co_await ble::find_target_device(*central, args.serial, ble::scaled(kLoraScanWindow), kLoraScanWindows);
  if (!found) co_return fail(ble::search_failure_text("Controller not found", found.error()));
  auto peripheral = co_await ble::lookup_peripheral(*central, found->peripheral_id);
  if (!peripheral) co_return fail("peripheral resolve error: " + peripheral.error().message());
  ble::PeripheralHandle link = std::move(peripheral).value();
  if (auto e = co_await ble::connect_peripheral(link, kLoraConnectAttempts)) {
    // This path returns before the common disconnect below, so it has to release the link itself.
    co_await ble::disconnect_peripheral(link);
    crash::report_message("BLE connection failed: " + e->message());
    co_return fail(core::with_cause("connection failed", e->message()));
  }

  const RunContext run{args, token_of(checked), *client, *endpoint, *radio_frames};
  auto provisioned = co_await provision_on_link(deps, run, link, ble::controller_bond_generation(*found));
  // Runs before the result is examined, because provision_on_link leaves the link connected on
  // success and on each of its error returns. The join wait that follows talks only to the daemon
  // and does not need the link.
  co_await ble::disconnect_peripheral(link);
  if (!provisioned) {
    log->warn("provision_qel_lora failed for {}: {}", args.serial, provisioned.error().message);
    co_return fail(std::move(provisioned).error());
  }

  auto join = co_await poll_lora_join_status(*client, *endpoint, provisioned->dev_eui);
  log->info("provision_qel_lora: controller provisioned{}{}{}", field("serial", serial8),
            field("dev_eui", provisioned->dev_eui), field("joined", join.joined ? "true" : "false"));
  co_return provision_result_json(args.serial, *provisioned, join);
}

}  // namespace halvora::core::controller
