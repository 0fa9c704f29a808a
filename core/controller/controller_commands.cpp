/*
 * Pairs a controller with an account, switches its output and reads its status, all over
 * Bluetooth. Each public coroutine first rejects bad arguments, then takes the radio lease, finds
 * the device by serial number, connects, authorizes the link and does its exchange. It disconnects
 * before it looks at the outcome, so a failed exchange also closes the connection. The output
 * command and the status read share one connect helper, while pairing connects by itself because
 * its authorization needs a claim context. Failures travel as Result values with a text, and
 * successes as JSON strings.
 */
#include "core/controller/controller_commands.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "base/crash.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/controller_request.hpp"
#include "core/ble/live_reading.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/link_auth.hpp"
#include "core/edge_link/unicode_space.hpp"
#include "proto/device/identity.hpp"
#include "protocol/controller_downlink.hpp"

namespace halvora::core::controller {

namespace asio = boost::asio;

namespace {

using ble::field;
// Serials arrive as signed 64-bit numbers, but the code narrows them to 32 bits later; this bound
// is what makes those casts lossless.
constexpr std::int64_t kMaxSerial = 0xFFFFFFFFll;

// The UUIDs are built on the first call and live as function statics, so the returned references
// stay valid while a coroutine is suspended. An index without a case of its own, such as the 0
// that callers pass, gives the service UUID.
const ble::Uuid& vendor(std::uint16_t index) {
  static const ble::Uuid service = ble::vendor_uuid(ble::kVendorServiceIndex);
  static const ble::Uuid info = ble::vendor_uuid(ble::kDeviceInfoIndex);
  static const ble::Uuid status = ble::vendor_uuid(ble::kOutputStatusIndex);
  static const ble::Uuid frames = ble::vendor_uuid(ble::kCommandFramesIndex);
  switch (index) {
    case ble::kDeviceInfoIndex: return info;
    case ble::kOutputStatusIndex: return status;
    case ble::kCommandFramesIndex: return frames;
    default: return service;
  }
}

// What a command holds while it talks to the controller; members go in reverse order.
struct ControllerLink {
  // Declared first so that it is destroyed last: the adapter handle is still held while the
  // peripheral handle goes away.
  ble::AdapterHandle central;
  ble::PeripheralHandle peripheral;
};

// A failed check and a passed check without a token both give nullopt, so a caller must test
// `checked` for failure itself before it relies on this. The returned string owns its characters
// and does not depend on the lifetime of `checked`.
std::optional<std::string> token_of(const Result<std::optional<SecretString>>& checked) {
  if (!checked || !*checked) return std::nullopt;
  return std::string((*checked)->view());
}

Result<std::uint64_t> check_serial_and_kind(std::int64_t serial) {
  // The range test has to precede the narrowing below: 4294967297 would become 1 as a 32-bit
  // value, and the kind would be judged for another serial.
  if (serial < 0 || serial > kMaxSerial) return fail("Controller serial number is invalid");
  if (device_kind_from_serial(static_cast<std::uint32_t>(serial)) != kControllerKind)
    return fail("Selected Bluetooth device is not a Controller");
  return static_cast<std::uint64_t>(serial);
}

// On a connected link: the authorization, then the Device Info compared with the selection.
async::Task<Status> authorize_and_identify(ConfigSlot config, ble::PeripheralHandle link, std::int64_t serial,
                                           const std::optional<std::string>& access_token,
                                           std::optional<std::uint8_t> bond_gen) {
  // The null claim context marks an ordinary command link, where pairing passes a real one. The
  // path that was taken does not matter here, only whether authorization succeeded.
  auto path = co_await authorize_controller_link(config, link, serial, access_token, nullptr, bond_gen, false);
  if (!path) co_return fail(std::move(path).error());
  auto bytes = co_await ble::read_characteristic(link, vendor(0), vendor(ble::kDeviceInfoIndex));
  if (!bytes) co_return fail("Controller device info read failed: " + bytes.error().message());
  auto info = decode_controller_device_info(*bytes);
  if (!info) co_return fail(std::move(info).error());
  // The serial in the Device Info must agree with the selected one before the link is handed out,
  // so no command frame is written to a controller that reports another identity.
  if (auto ok = protocol::check_controller_identity(static_cast<std::uint64_t>(serial), *info, std::nullopt); !ok)
    co_return fail(std::move(ok).error());
  co_return Status{};
}

// Adapter, search, lookup, connection, authorization and the identity check. Nothing stays
// connected after a failure.
async::Task<Result<ControllerLink>> connect_authorized_controller(ConfigSlot config, std::int64_t serial,
                                                                  const std::optional<std::string>& access_token) {
  // Asked before the adapter is touched, so a refused session costs no scan.
  if (auto allowed = co_await check_cloud_session(config, access_token); !allowed)
    co_return fail(std::move(allowed).error());
  auto central = co_await ble::shared_central();
  if (!central) co_return fail("BLE adapter error: " + central.error().message());
  auto found = co_await ble::find_target_device(*central, static_cast<std::uint64_t>(serial),
                                                ble::scaled(kCommandScanWindow), kScanWindows);
  if (!found) co_return fail(ble::search_failure_text("Controller not found over Bluetooth", found.error()));
  auto peripheral = co_await ble::lookup_peripheral(*central, found->peripheral_id);
  if (!peripheral) co_return fail("peripheral resolve error: " + peripheral.error().message());
  // Both handles are moved into `link` here; `central` and `peripheral` must not be used below
  // this line. `found` stays intact, because the bond generation is still read from it.
  ControllerLink link{std::move(central).value(), std::move(peripheral).value()};
  if (auto e = co_await ble::connect_peripheral(link.peripheral, kConnectAttempts)) {
    co_await ble::disconnect_peripheral(link.peripheral);
    co_return fail(core::with_cause("connection failed", e->message()));
  }
  auto checked = co_await authorize_and_identify(config, link.peripheral, serial, access_token,
                                                 ble::controller_bond_generation(*found));
  if (!checked) {
    co_await ble::disconnect_peripheral(link.peripheral);
    co_return fail(std::move(checked).error());
  }
  // The link is handed over still connected, and nothing here closes it later: each caller has to
  // call disconnect_peripheral on every path after this.
  co_return link;
}

// Waits for the result record of `token` on the subscribed command characteristic.
async::Task<std::optional<std::int8_t>> wait_for_command_result(platform::ble::NotificationStream& stream,
                                                                std::uint32_t token) {
  // One deadline covers the whole wait, so records for other tokens cannot prolong it. With a wait
  // of 5 s, a foreign record after 2 s would leave 3 s for the next one.
  const auto deadline = std::chrono::steady_clock::now() + kCommandResultWait;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto next = co_await async::with_timeout(stream.next(), left);
    if (!next || !*next) co_return std::nullopt;  // time is up, or the link ended
    // A notification that yields no code for this token is skipped and the loop goes on. An empty
    // return therefore means that no result was seen, which differs from a code that reports a
    // refusal.
    if (auto code = command_result_for_token(**next, token)) co_return code;
  }
}

// Pairing on the connected link: authorization with the claim context, the claim after a remembered
// bond, the identity. Its result is answered after the link is down.
async::Task<Result<std::string>> linking_phase(const ControllerDeps& deps, const PairArgs& args,
                                             ble::PeripheralHandle link,
                                             const std::optional<std::string>& access_token,
                                             std::optional<std::uint8_t> bond_gen) {
  auto auth_log = ble::ble_log(kAuthTarget);
  const auto challenge = decode_claim_challenge(args.claim_challenge);
  const CloudTarget target = co_await read_cloud_target(deps.config);
  // The client starts out as a refusal and is replaced only when both an access token and a
  // project id exist. Pairing does not stop here without them; the error travels into the context
  // instead.
  Result<CloudProofClient, ClaimError> claim_client =
      fail(ClaimError{ClaimError::Refused{"sign in to Halvora Cloud to link this Controller"}});
  if (access_token && target.project_id) {
    claim_client = build_claim_client(*target.project_id, target.region, edge_link::trim_unicode_space(*access_token));
  }
  // `claim_client` is moved into the context, so later steps have to reach it through
  // context.claim_client().
  PairingClaimContext context(challenge, std::move(claim_client), args.timezone, link, args.serial);
  auto path = co_await authorize_controller_link(deps.config, link, args.serial, access_token, &context,
                                                 bond_gen, args.bond_only);
  if (!path) co_return fail(std::move(path).error());
  // A separate claim is made only for a link authorized by a remembered bond, and only with a
  // usable client. In the other cases the code goes straight to the claim state held by the
  // context.
  if (*path == AuthPath::AuthorizedBond && context.claim_client()) {
    auto identity = co_await read_controller_device_info(link, args.serial);
    if (!identity) co_return fail(describe_link_error(identity.error(), true));
    const ClaimRequest request{identity->device_id, identity->serial, context.timezone(), identity->dev_eui,
                               std::nullopt};
    auto claimed = co_await claim_controller(*context.claim_client(), request);
    if (claimed) {
      // No claim token is recorded for this path, so the answer carries a null claimToken with
      // claimed set to true. The identity is moved out here, after the request built from it has
      // been used.
      context.record_claim_state(ClaimState{std::nullopt, std::move(identity).value(), true});
    } else if (std::holds_alternative<ClaimError::PairingButtonRequired>(claimed.error().kind) ||
               std::holds_alternative<ClaimError::Denied>(claimed.error().kind)) {
      auth_log->info("remembered bond is no longer a member; attesting on the same link");
      auto attested = co_await context.attest_claim();
      if (!attested) co_return fail(describe_link_error(attested.error(), true));
      // A successful attestation call is not enough: the state must also say claimed, otherwise
      // pairing ends with the coded error.
      if (!read_claim_attestation_state(context).claimed)
        co_return fail(coded_link_text("claim-window-required",
                                       "this account is not a member and no claim attestation was available"));
    } else {
      // Other claim errors are only logged. Pairing can still succeed, and the answer then reports
      // whatever claimed value the context holds.
      auth_log->warn("no-token claim after 'S' failed ({}); the web link retries", claimed.error().message());
    }
  }
  ClaimState state = read_claim_attestation_state(context);
  // Without a recorded identity it is read and checked now, since the answer below dereferences it
  // unconditionally.
  if (!state.identity) {
    auto bytes = co_await ble::read_characteristic(link, vendor(0), vendor(ble::kDeviceInfoIndex));
    if (!bytes) co_return fail("Controller Device Info read failed: " + bytes.error().message());
    auto info = decode_controller_device_info(*bytes);
    if (!info) co_return fail(std::move(info).error());
    if (auto ok = protocol::check_controller_identity(static_cast<std::uint64_t>(args.serial), *info, std::nullopt); !ok)
      co_return fail(std::move(ok).error());
    state.identity = std::move(info).value();
  }
  nlohmann::ordered_json answer;
  answer["success"] = true;
  // The identity comes as JSON text and is parsed again so that it nests as an object; assigned
  // directly, it would become a quoted string.
  answer["identity"] = nlohmann::ordered_json::parse(controller_device_info_json(*state.identity));
  answer["claimToken"] = state.claim_token ? nlohmann::ordered_json(*state.claim_token) : nlohmann::ordered_json(nullptr);
  answer["claimed"] = state.claimed;
  co_return answer.dump();
}

// Writes the frames, waits for the result record (when subscribed) and reads the status value.
async::Task<Result<std::vector<std::uint8_t>>> output_exchange(ble::PeripheralHandle peripheral,
                                                             protocol::FrameList frames,
                                                             platform::ble::NotificationStream* stream,
                                                             std::uint32_t token, std::int64_t serial,
                                                             const std::string& type) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  // Frames go out one after another in list order, and the first failed write ends the exchange
  // without sending the rest. The list is this coroutine's own copy, so each frame can be moved
  // out.
  for (auto& frame : frames) {
    if (auto e = co_await ble::write_characteristic(peripheral, std::move(frame), vendor(0),
                                                    vendor(ble::kCommandFramesIndex)))
      co_return fail("Controller command write failed: " + e->message());
  }
  std::optional<std::int8_t> code;
  if (stream) code = co_await wait_for_command_result(*stream, token);
  // `code` has three outcomes: 0 means delivered, another value is a refusal and fails the
  // command, and empty means no result came. The last is not an error, because the status is still
  // read and returned.
  if (code && *code != 0) co_return fail(output_command_refusal_text(*code));
  if (code) {
    log->info("ble_qel_output_command: command delivered{}{}", field("serial", serial), field("command", type));
  } else {
    // With no subscription nothing has waited yet, so a pause gives the controller time to act
    // before its status is read. With a stream, wait_for_command_result has already done the
    // waiting.
    if (!stream) {
      asio::steady_timer pause(co_await asio::this_coro::executor, ble::scaled(kStatusSettleDelay));
      co_await pause.async_wait(asio::use_awaitable);
    }
    log->warn("ble_qel_output_command: command written; no result{}{}", field("serial", serial),
              field("command", type));
  }
  auto value = co_await ble::read_characteristic(peripheral, vendor(0), vendor(ble::kOutputStatusIndex));
  if (!value) co_return fail("Controller status read failed: " + value.error().message());
  co_return std::move(value).value();
}

}  // namespace

std::uint32_t draw_command_token() {
  for (;;) {
    std::uint8_t b[4];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    // The bytes are combined with the lowest first: 01 02 03 04 gives 0x04030201. The last byte is
    // cast before its shift, because shifting it as a plain int could reach the sign bit.
    const std::uint32_t token = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    // Zero and the two highest values are never handed out; drawing one of them repeats the loop.
    if (token != 0 && token != 0xFFFFFFFEu && token != 0xFFFFFFFFu) return token;
  }
}

async::Task<Result<std::string>> pair_qel_controller(ControllerDeps deps, PairArgs args) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  auto auth_log = ble::ble_log(kAuthTarget);
  auto checked_serial = check_serial_and_kind(args.serial);
  if (!checked_serial) co_return fail(std::move(checked_serial).error());
  const auto serial32 = static_cast<std::uint32_t>(args.serial);
  // The identity text is derived from the serial here, where the other commands pass the device id
  // they were given.
  auto checked = ble::check_controller_request(controller_identity_text(serial32), args.serial,
                                               args.access_token.value_or(""));
  if (!checked) co_return fail(std::move(checked).error());
  const std::optional<std::string> access_token = token_of(checked);
  if (auto allowed = co_await check_cloud_session(deps.config, access_token); !allowed)
    co_return fail(std::move(allowed).error());

  log->info("pair_qel_controller: starting link for serial {}", args.serial);
  // Taken only after the argument and session checks, so a request refused by them never waits for
  // the radio. The lease is a local of this coroutine and is held until after the disconnect.
  auto lease = co_await ble::acquire_ble_radio_lease(deps.radio_permits, ble::kRadioLeaseWait, deps.blocking);
  if (!lease) co_return fail(std::move(lease).error());
  auto central = co_await ble::shared_central();
  if (!central) co_return fail("BLE adapter error: " + central.error().message());
  auto found = co_await ble::find_target_device(*central, static_cast<std::uint64_t>(args.serial),
                                                ble::scaled(kPairScanWindow), kScanWindows);
  if (!found) co_return fail(ble::search_failure_text("Controller not found", found.error()));
  auto peripheral = co_await ble::lookup_peripheral(*central, found->peripheral_id);
  if (!peripheral) co_return fail("peripheral resolve error: " + peripheral.error().message());
  ble::PeripheralHandle link = std::move(peripheral).value();
  if (auto e = co_await ble::connect_peripheral(link, kConnectAttempts)) {
    co_await ble::disconnect_peripheral(link);
    crash::report_message("BLE connection failed: " + e->message());
    co_return fail(core::with_cause("connection failed", e->message()));
  }

  auto result = co_await linking_phase(deps, args, link, access_token, ble::controller_bond_generation(*found));
  // linking_phase reports its failures as values, so each of its early returns still comes through
  // this disconnect.
  co_await ble::disconnect_peripheral(link);
  if (result) log->info("pair_qel_controller: link handshake succeeded for {}", args.serial);
  else log->warn("pair_qel_controller: link handshake failed for {}: {}", args.serial, result.error());
  co_return result;
}

async::Task<Result<std::string>> ble_qel_output_command(ControllerDeps deps, ControllerArgs args,
                                                        nlohmann::json command) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  auto checked_serial = check_serial_and_kind(args.serial);
  if (!checked_serial) co_return fail(std::move(checked_serial).error());
  // The order of the tests matters: the type is looked up only in an object that has the key, and
  // read as a string only once it is known to be one.
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    co_return fail("command has no 'type'");
  const std::string type = command["type"].get<std::string>();
  if (type != "output_on" && type != "output_off" && type != "output_pulse")
    co_return fail("'" + type + "' is not an output control command; this door carries output on/off/pulse only");
  const std::uint32_t token = draw_command_token();
  // Encoded before the lease is taken, so a command that cannot be encoded never occupies the
  // radio. The low byte of the token is passed separately as well: token 0x04030201 gives 0x01.
  auto frames = protocol::encode_downlink_command(command, "ble", static_cast<std::uint8_t>(token & 0xFF), token);
  if (!frames) co_return fail("command encode failed: " + frames.error());
  auto checked = ble::check_controller_request(args.device_id, args.serial, args.access_token);
  if (!checked) co_return fail(std::move(checked).error());

  auto lease = co_await ble::acquire_ble_radio_lease(deps.radio_permits, ble::kRadioLeaseWait, deps.blocking);
  if (!lease) co_return fail(std::move(lease).error());
  auto link = co_await connect_authorized_controller(deps.config, args.serial, token_of(checked));
  if (!link) co_return fail(std::move(link).error());

  // The result record arrives as a notification: subscribe before the first frame goes out.
  auto stream = co_await ble::subscribe_characteristic(link->peripheral, vendor(0), vendor(ble::kCommandFramesIndex));
  // A failed subscription does not stop the command. output_exchange then gets a null stream,
  // pauses for a fixed time instead of waiting for a result, and logs that none came.
  if (!stream) log->warn("ble_qel_output_command: no result notifications: {}", stream.error().message());

  // Only a raw pointer to the stream is passed; `stream` keeps ownership here and outlives the
  // exchange.
  auto value = co_await output_exchange(link->peripheral, *frames, stream ? stream->get() : nullptr, token,
                                       static_cast<std::int64_t>(*checked_serial), type);
  // The stream is released while the peripheral is still connected, and only then is the link
  // taken down.
  if (stream) stream.value().reset();
  co_await ble::disconnect_peripheral(link->peripheral);
  if (!value) co_return fail(std::move(value).error());
  // The decoder also gets the host's current time in milliseconds, taken after the exchange and
  // the disconnect.
  auto status = decode_controller_status(*checked_serial, *value, static_cast<std::uint64_t>(ble::unix_millis_now()));
  if (!status) co_return fail(std::move(status).error());
  co_return write_controller_status_json(*status);
}

// Works like the output command without its write half: no token, no frames and no subscription,
// just one read of the status characteristic on an authorized link.
async::Task<Result<std::string>> ble_qel_read_status(ControllerDeps deps, ControllerArgs args) {
  auto checked_serial = check_serial_and_kind(args.serial);
  if (!checked_serial) co_return fail(std::move(checked_serial).error());
  auto checked = ble::check_controller_request(args.device_id, args.serial, args.access_token);
  if (!checked) co_return fail(std::move(checked).error());
  auto lease = co_await ble::acquire_ble_radio_lease(deps.radio_permits, ble::kRadioLeaseWait, deps.blocking);
  if (!lease) co_return fail(std::move(lease).error());
  auto link = co_await connect_authorized_controller(deps.config, args.serial, token_of(checked));
  if (!link) co_return fail(std::move(link).error());
  auto value = co_await ble::read_characteristic(link->peripheral, vendor(0), vendor(ble::kOutputStatusIndex));
  // Disconnects before the read result is examined, so a failed read does not leave the controller
  // connected.
  co_await ble::disconnect_peripheral(link->peripheral);
  if (!value) co_return fail("Controller status read failed: " + value.error().message());
  auto status = decode_controller_status(*checked_serial, *value, static_cast<std::uint64_t>(ble::unix_millis_now()));
  if (!status) co_return fail(std::move(status).error());
  co_return write_controller_status_json(*status);
}

}  // namespace halvora::core::controller
