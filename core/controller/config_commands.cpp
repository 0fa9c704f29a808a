/*
 * Carries out three Bluetooth requests against a controller: push a command, read the channel
 * configuration back, and replace the schedule. Each checks its arguments before it touches the
 * radio, gets a connected and authorized peripheral from open_authorized_link, does its reads or
 * writes, disconnects, and returns JSON text or an error. The link owns the radio lease, so the
 * disconnect has to come before the link is destroyed. A push also picks one of three delivery
 * routes, depending on whether the command is a typed body, carries a token, or needs several
 * frames.
 */
#include "core/controller/config_commands.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "core/ble/connection.hpp"
#include "core/ble/controller_request.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/command_refusal.hpp"
#include "core/controller/config_snapshot.hpp"
#include "core/controller/config_transfer.hpp"
#include "core/controller/link_auth.hpp"
#include "core/controller/schedule_sync.hpp"
#include "proto/device/identity.hpp"
#include "protocol/controller_downlink.hpp"

namespace halvora::core::controller {

namespace asio = boost::asio;

namespace {

using ble::field;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// An index other than the two characteristics gives the service UUID, which is what the calls with
// 0 rely on. The UUIDs are built on the first call and live until the program ends, so the
// returned references stay valid across suspensions.
const ble::Uuid& vendor(std::uint16_t index) {
  static const ble::Uuid service = ble::vendor_uuid(ble::kVendorServiceIndex);
  static const ble::Uuid frames = ble::vendor_uuid(ble::kCommandFramesIndex);
  static const ble::Uuid transfer = ble::vendor_uuid(ble::kConfigTransferIndex);
  switch (index) {
    case ble::kCommandFramesIndex: return frames;
    case ble::kConfigTransferIndex: return transfer;
    default: return service;
  }
}

Status check_serial(std::uint64_t serial) {
  // The range is checked before the cast below, which would otherwise drop the high bits:
  // 0x100000001 would be judged as serial 1.
  if (serial > 0xFFFFFFFFull) return fail("Controller serial number is invalid");
  if (device_kind_from_serial(static_cast<std::uint32_t>(serial)) != kControllerKind)
    return fail("Selected Bluetooth device is not a Controller");
  return {};
}

// Suspends the coroutine without blocking its thread. The nominal time goes through ble::scaled,
// so the pauses shrink together with the other Bluetooth timings under a test clock.
async::Task<void> pause(std::chrono::nanoseconds nominal) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ble::scaled(nominal));
  co_await timer.async_wait(asio::use_awaitable);
}

// The lease and the connected, authorized peripheral of one command; the lease goes last.
struct AuthorizedLink {
  // Declared first because members are destroyed in reverse order. Moved below the handles, it
  // would give up the radio while they still exist.
  ble::RadioLease lease;
  ble::AdapterHandle central;
  ble::PeripheralHandle peripheral;
};

// Lease, adapter, search, lookup, connection, settle wait and authorization. Nothing stays
// connected after a failure.
async::Task<Result<AuthorizedLink>> open_authorized_link(const ControllerDeps& deps, std::uint64_t serial,
                                                         const std::optional<std::string>& token) {
  // The session is checked before the lease is requested, so a refused caller does not occupy the
  // radio or make others wait for it.
  if (auto allowed = co_await check_cloud_session(deps.config, token); !allowed) co_return fail(std::move(allowed).error());
  auto lease = co_await ble::acquire_ble_radio_lease(deps.radio_permits, ble::kRadioLeaseWait, deps.blocking);
  if (!lease) co_return fail(std::move(lease).error());
  auto central = co_await ble::shared_central();
  if (!central) co_return fail("BLE adapter error: " + central.error().message());
  auto found = co_await ble::find_target_device(*central, serial, ble::scaled(kConfigScanWindow), kConfigScanWindows);
  if (!found) co_return fail(ble::search_failure_text("Controller not found", found.error()));
  auto peripheral = co_await ble::lookup_peripheral(*central, found->peripheral_id);
  if (!peripheral) co_return fail("peripheral resolve error: " + peripheral.error().message());
  // From here the lease belongs to the link, and an early return destroys both. The returns above
  // release it through the local result instead.
  AuthorizedLink link{std::move(lease).value(), std::move(central).value(), std::move(peripheral).value()};
  // The disconnect runs although connecting failed, so that a partly made connection does not
  // outlive the lease.
  if (auto e = co_await ble::connect_peripheral(link.peripheral, kConfigConnectAttempts)) {
    co_await ble::disconnect_peripheral(link.peripheral);
    co_return fail(core::with_cause("connection failed", e->message()));
  }
  co_await pause(kLinkSettleDelay);
  // Needs the connection and the settle delay above. The bond generation comes from the search
  // result, which is why `found` is kept until this point.
  auto authorized = co_await authorize_controller_link(deps.config, link.peripheral, static_cast<std::int64_t>(serial),
                                                       token, nullptr, ble::controller_bond_generation(*found), false);
  // The peripheral is connected by now, and destroying the handle is not relied on to end that, so
  // the failure path disconnects explicitly.
  if (!authorized) {
    co_await ble::disconnect_peripheral(link.peripheral);
    co_return fail(std::move(authorized).error());
  }
  co_return link;
}

// Gives nothing both for a failed check and for a request without a token; callers handle the
// failed check first, so for them nothing means no token. The result is an ordinary string copy of
// the secret, which then lives as long as the caller keeps it.
std::optional<std::string> token_of(const Result<std::optional<SecretString>>& checked) {
  if (!checked || !*checked) return std::nullopt;
  return std::string((*checked)->view());
}

// `accepted` is the verdict and `status` the word or sentence behind it, so a refused command is
// still a successful result with accepted false. The ordered JSON type keeps the keys in the order
// they are set here. Commands that are not transfers report version 0.
std::string push_result(std::uint64_t serial, const char* kind, bool accepted, std::uint32_t frames,
                        const std::string& status, std::uint32_t applied_version) {
  OJson out;
  out["serialNumber"] = serial;
  out["kind"] = kind;
  out["accepted"] = accepted;
  out["framesWritten"] = frames;
  out["status"] = status;
  out["appliedVersion"] = applied_version;
  return out.dump();
}

// What the delivery functions need for their logs, error texts and results. The coroutines take it
// by reference, so the caller must keep it alive until they finish.
struct Delivery {
  std::uint64_t serial;
  std::string type;
};

// A single token-less frame: the controller may refuse it on the command characteristic.
async::Task<Result<std::string>> deliver_single_frame(ble::PeripheralHandle peripheral, protocol::Frame frame,
                                                      const Delivery& d) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  if (frame.empty()) co_return fail("'" + d.type + "' write failed: BLE error: empty command frame");
  // Taken before the frame is moved into the write, since the refusal is later matched by this
  // byte. The check above guarantees that it exists.
  const std::uint8_t opcode = frame[0];
  std::unique_ptr<platform::ble::NotificationStream> stream;
  // Subscribing comes before the write, or a quick refusal could arrive with nobody listening. A
  // failed subscription does not stop the command: it is still written, the wait is skipped and
  // the status can be no better than "delivered".
  auto subscribed = co_await ble::subscribe_characteristic(peripheral, vendor(0), vendor(ble::kCommandFramesIndex));
  if (subscribed) stream = std::move(subscribed).value();
  if (auto e = co_await ble::write_characteristic(peripheral, std::move(frame), vendor(0),
                                                  vendor(ble::kCommandFramesIndex)))
    co_return fail("'" + d.type + "' write failed: " + e->message());
  std::optional<protocol::CommandResultRecord> refusal;
  if (stream) refusal = co_await next_command_refusal(*stream, opcode, ble::scaled(kRefusalWait));
  stream.reset();
  const auto serial = static_cast<long long>(d.serial);
  // Silence counts as accepted. No record within the wait gives "delivered", a record with code 0
  // gives "confirmed", and another code gives accepted false with the code's name as the status.
  if (!refusal || refusal->result_code == 0) {
    log->info("ble_qel_config_push: command delivered{}{}{}", field("serial", serial), field("command", d.type),
              field("confirmed", refusal ? "true" : "false"));
    co_return push_result(d.serial, "execution", true, 1, refusal ? "confirmed" : "delivered", 0);
  }
  // The code is not 0 here, so result_code_name returns a value and the dereference holds.
  const std::string reason = *result_code_name(refusal->result_code);
  log->warn("ble_qel_config_push: controller refused the command{}{}{}", field("serial", serial),
            field("command", d.type), field("reason", reason));
  co_return push_result(d.serial, "execution", false, 1, reason, 0);
}

// A token-carrying command, or a token-less one split into several frames: written, not answered.
async::Task<Result<std::string>> deliver_frames(ble::PeripheralHandle peripheral, protocol::FrameList frames,
                                                const Delivery& d) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  std::uint32_t written = 0;
  for (auto& frame : frames) {
    // A failed write ends the command at once. Frames already written stay with the controller: if
    // the third of five fails, two have gone out and the caller gets an error instead of a count.
    if (auto e = co_await ble::write_characteristic(peripheral, std::move(frame), vendor(0),
                                                    vendor(ble::kCommandFramesIndex)))
      co_return fail("'" + d.type + "' write failed: " + e->message());
    ++written;
    // The pause also follows the last frame, which keeps the caller's disconnect from coming right
    // behind the final write.
    co_await pause(kFramePause);
  }
  log->info("ble_qel_config_push: command delivered{}{}{}", field("serial", static_cast<long long>(d.serial)),
            field("command", d.type), field("frames", written));
  co_return push_result(d.serial, "execution", true, written, "delivered", 0);
}

async::Task<Result<std::string>> deliver_transfer(ble::PeripheralHandle peripheral, const protocol::FrameList& frames,
                                                  const Delivery& d, const PushProgress& progress) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  // Checks the whole session before its first write, so a malformed one fails without the
  // controller seeing a BEGIN.
  auto plan = transfer_frames_check(frames);
  if (!plan) co_return fail("'" + d.type + "' encodes an invalid session: " + plan.error().message());
  // The lambda captures locals and parameters by reference. That holds because the transfer is
  // awaited below and stops using the sink before this coroutine ends. Of the engine's events,
  // just the sent frames are turned into progress.
  TransferSink sink = [&](const TransferEvent& event) {
    const auto* sent = std::get_if<transfer_event::FrameSent>(&event);
    if (!sent || !progress) return;
    OJson p;
    p["serialNumber"] = d.serial;
    p["commandType"] = d.type;
    // This can go down as well as up: when the engine restarts the session it clears its delivery
    // marks, and the next BEGIN reports 0 bytes again.
    p["deliveredBytes"] = sent->delivered_bytes;
    p["totalBytes"] = sent->total_len;
    p["transport"] = "ble";
    progress(p);
  };
  auto outcome = co_await transfer_controller_config(peripheral, std::move(plan).value(), kConfigPushTuning, sink);
  if (!outcome) co_return fail("'" + d.type + "' over Bluetooth failed: " + outcome.error().message());
  log->info("ble_qel_config_push: transfer applied{}{}{}{}", field("serial", static_cast<long long>(d.serial)),
            field("command", d.type), field("frames", outcome->frames_written),
            field("applied_version", outcome->ack.version));
  // The engine returns an outcome just for an Ok acknowledgement and reports other endings as
  // errors, so a result built here normally reads accepted true and "applied".
  co_return push_result(d.serial, "transfer", outcome->ack.status == protocol::AckStatus::Ok,
                        outcome->frames_written, transfer_ack_text(outcome->ack.status, outcome->ack.detail),
                        outcome->ack.version);
}

}  // namespace

std::uint8_t draw_transfer_id() {
  for (;;) {
    std::uint8_t b = 0;
    // Drawing again on 0, instead of mapping it to some other id, keeps the 255 remaining values
    // equally likely.
    if (RAND_bytes(&b, 1) == 1 && b != 0) return b;
  }
}

// The type, transport, encoding and request checks need no radio and run first, so a bad command
// fails without waiting for the lease or a scan. The coroutine takes its arguments by value
// because they must survive its suspensions.
async::Task<Result<std::string>> ble_qel_config_push(ControllerDeps deps, ConfigArgs args, nlohmann::json command,
                                                     PushProgress progress) {
  if (auto ok = check_serial(args.serial); !ok) co_return fail(std::move(ok).error());
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    co_return fail("Controller command has no type");
  const std::string type = command["type"].get<std::string>();
  const protocol::CommandSpec* spec = protocol::find_command_spec(type);
  if (!spec) co_return fail("'" + type + "' is not a controller command");
  if (auto ok = protocol::check_command_transport(type, "ble"); !ok)
    co_return fail("'" + type + "' cannot ride Bluetooth: " + ok.error());
  // Every kind whose encoder requires a command token gets one; a typed body gets a transfer id.
  std::optional<std::uint32_t> token;
  if (protocol::is_managed_wire_kind(spec->wire_kind)) token = draw_command_token();
  const bool is_transfer = spec->wire_kind == protocol::wire_kind::kTypedBody;
  // Commands that are not transfers pass 0, which a drawn id cannot be.
  const std::uint8_t transfer_id = is_transfer ? draw_transfer_id() : 0;
  auto frames = protocol::encode_downlink_command(command, "ble", transfer_id, token);
  if (!frames) co_return fail("Could not encode '" + type + "': " + frames.error());
  auto checked = ble::check_controller_request(args.device_id, static_cast<std::int64_t>(args.serial),
                                               args.access_token);
  if (!checked) co_return fail(std::move(checked).error());

  auto link = co_await open_authorized_link(deps, args.serial, token_of(checked));
  if (!link) co_return fail(std::move(link).error());
  const Delivery d{args.serial, type};
  // Gives the variable a value before the branches; whichever one runs overwrites it. Holding the
  // result here lets the disconnect below run for success and failure alike.
  Result<std::string> result = fail(std::string());
  // A typed body goes as a transfer whatever its frame count. Of the rest, a lone frame without a
  // token waits for a refusal, because refusal records carry the fixed no-token value and can be
  // matched by opcode. A token, or two or more frames, means writing without waiting for an
  // answer.
  if (is_transfer) {
    result = co_await deliver_transfer(link->peripheral, *frames, d, progress);
  } else if (!token && frames->size() == 1) {
    result = co_await deliver_single_frame(link->peripheral, std::move(frames->front()), d);
  } else {
    result = co_await deliver_frames(link->peripheral, std::move(frames).value(), d);
  }
  co_await ble::disconnect_peripheral(link->peripheral);
  co_return result;
}

async::Task<Result<std::string>> ble_qel_config_read(ControllerDeps deps, ConfigArgs args) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  if (auto ok = check_serial(args.serial); !ok) co_return fail(std::move(ok).error());
  auto checked = ble::check_controller_request(args.device_id, static_cast<std::int64_t>(args.serial),
                                               args.access_token);
  if (!checked) co_return fail(std::move(checked).error());
  auto link = co_await open_authorized_link(deps, args.serial, token_of(checked));
  if (!link) co_return fail(std::move(link).error());
  auto bytes = co_await ble::read_characteristic(link->peripheral, vendor(0), vendor(ble::kConfigTransferIndex));
  // A failed read and a failed decode end up in the same result, so the single disconnect below
  // comes before either is reported.
  Result<ConfigSnapshot, CoreError> snapshot =
      bytes ? decode_config_snapshot(*bytes)
            : Result<ConfigSnapshot, CoreError>(fail(CoreError(CoreError::Ble{
                  "config read failed (firmware without the snapshot read rejects it): " + bytes.error().message()})));
  co_await ble::disconnect_peripheral(link->peripheral);
  const auto serial = static_cast<long long>(args.serial);
  if (!snapshot) {
    log->warn("ble_qel_config_read: read failed{}{}", field("serial", serial), field("error", snapshot.error().message()));
    co_return fail("The channel configuration could not be read: " + snapshot.error().message());
  }
  log->info("ble_qel_config_read: snapshot read{}", field("serial", serial));
  co_return config_snapshot_json(args.serial, *snapshot);
}

async::Task<Result<std::string>> ble_qel_push_schedule_sync(ControllerDeps deps, ConfigArgs args,
                                                            std::uint16_t version, nlohmann::json entries) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  if (auto ok = check_serial(args.serial); !ok) co_return fail(std::move(ok).error());
  // A trial build whose frames are dropped: it rejects unusable entries before the request check,
  // the lease and the connection.
  if (auto checked_build = build_schedule_sync(version, entries); !checked_build)
    co_return fail("Could not encode schedule sync: " + checked_build.error().message());
  auto checked = ble::check_controller_request(args.device_id, static_cast<std::int64_t>(args.serial),
                                               args.access_token);
  if (!checked) co_return fail(std::move(checked).error());
  auto link = co_await open_authorized_link(deps, args.serial, token_of(checked));
  if (!link) co_return fail(std::move(link).error());

  // Built again because the trial above kept just its verdict. An error is still handled, through
  // `failure`, since the link is open by now.
  auto frames = build_schedule_sync(version, entries);
  // Errors are noted here instead of returned at once, so that each path after the connection
  // reaches the disconnect.
  std::optional<std::string> failure;
  std::uint32_t written = 0;
  if (!frames) {
    failure = frames.error().message();
  } else {
    for (auto& frame : *frames) {
      if (auto e = co_await ble::write_characteristic(link->peripheral, std::move(frame), vendor(0),
                                                      vendor(ble::kCommandFramesIndex))) {
        failure = e->message();
        break;
      }
      ++written;
      co_await pause(kFramePause);
    }
  }
  co_await ble::disconnect_peripheral(link->peripheral);
  if (failure) co_return fail("Schedule sync over BLE failed: " + *failure);
  log->info("ble_qel_push_schedule_sync: burst delivered{}{}{}", field("serial", static_cast<long long>(args.serial)),
            field("version", version), field("frames", written));
  OJson out;
  out["serialNumber"] = args.serial;
  out["version"] = version;
  out["framesWritten"] = written;
  // Means that the writes went through. The controller's own verdict on the schedule is not
  // awaited.
  out["success"] = true;
  co_return out.dump();
}

}  // namespace halvora::core::controller
