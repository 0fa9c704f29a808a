// Wired controller command execution under the pending-mutation journal.
#include "core/wired/wired_commands.hpp"

#include <exception>

#include "proto/device/identity.hpp"
#include "protocol/controller_config_body.hpp"
#include "protocol/controller_downlink.hpp"
#include "protocol/controller_transfer.hpp"

namespace halvora::core::wired {

namespace {

// Turns a JSON command into frames for the wired link and brackets the sending with a journal
// entry, so that an interrupted change stays on record. Planning sorts a command into an
// execution, matched by a token, or a transfer, matched by a transfer id, and refuses the rest
// before anything goes out. run_execute_command opens the session, loads the journal if needed,
// begins an entry, sends the frames and resolves the entry with the outcome. The same planner
// checks a stored record again, so a journal is accepted only while planning still agrees with it.
constexpr std::string_view kTransport = "usb_rs485";
constexpr std::uint8_t kSetTimeOpcode = 0x13;

// Kinds whose terminal reply is a result record carrying a token, not a transfer acknowledgement.
// Planning and reply decoding both ask here, so a kind added to the list gets its token and the
// matching decoder together.
bool is_execution_kind(std::uint8_t kind) {
  using namespace protocol::wire_kind;
  return kind == kOutput || kind == kMode || kind == kTime || kind == 9;
}

// Expects "type" to be present and a string; run_execute_command has that checked by the planner
// first.
std::string quoted_type(const OJson& command) { return "'" + command["type"].get<std::string>() + "'"; }

// The protocol layer reads the unordered JSON form; key order means nothing to it.
nlohmann::json plain(const OJson& value) { return nlohmann::json(value); }

// The lock over the journal's mirror. A holder that ends by an exception leaves the mirror in an
// unknown state, so the lock counts as broken from then on.
class JournalGuard {
 public:
  // The count is taken on entry because the guard may be created while another exception is
  // already unwinding. Only a rise means that this scope ends by a throw: 1 on entry and 1 on exit
  // is a normal end, 1 and then 2 is not.
  JournalGuard(std::mutex& m, PendingMirror& mirror)
      : lock_(m), mirror_(mirror), exceptions_(std::uncaught_exceptions()) {}
  // This body runs before lock_ is destroyed, so the flag is written with the mutex still held. An
  // error returned as a value is no exception and leaves the mirror usable.
  ~JournalGuard() {
    if (std::uncaught_exceptions() > exceptions_) mirror_.broken = true;
  }
  bool broken() const { return mirror_.broken; }

 private:
  std::unique_lock<std::mutex> lock_;
  PendingMirror& mirror_;
  int exceptions_;
};

constexpr std::string_view kJournalUnavailable = "USB-RS485 pending command state is unavailable";

WiredResult<WiredCommandOutcome> decode_execution_result(std::span<const std::uint8_t> reply,
                                                         std::span<const std::uint8_t> request,
                                                         std::uint32_t token) {
  auto record = protocol::decode_command_result(reply);
  if (!record) return fail(invalid_packet("Controller command result: " + record.error().debug()));
  const std::uint8_t op = request.empty() ? 0 : request[0];
  // The channel is the request's second byte, except that opcode 0x13 and requests shorter than
  // two bytes count as channel 0. So {0x13, 5} must be answered with channel 0, and another opcode
  // followed by 5 with channel 5.
  const std::uint8_t channel = op == kSetTimeOpcode || request.size() < 2 ? 0 : request[1];
  if (record->token != token || record->opcode != op || record->channel != channel)
    return fail(invalid_packet("wired execution result does not match token/op/channel of its request"));
  ExecutionOutcome out;
  // A refusal by the controller is still a decoded outcome, not an error: accepted is false and
  // reason names the code.
  out.accepted = record->result_code == 0;
  out.command_token = record->token;
  out.command_op = record->opcode;
  out.channel = record->channel;
  if (record->result_code != 0) {
    auto name = protocol::command_result_code_name(record->result_code);
    out.reason = std::string(name ? *name : "UNKNOWN");
  }
  return WiredCommandOutcome(out);
}

// The four-iterator form also compares lengths, so a body that is only a prefix of the other is
// unequal.
bool same_body(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Checks a stored record against its command planned again; any difference makes the journal invalid.
WiredStatus check_loaded_record(const PendingSemanticMutation& record) {
  const CoreError invalid = config_error("the controller pending-mutation journal is invalid");
  // Both record types have these three fields. The id and the command are references into record,
  // so it must outlive them.
  const auto& [device_id, serial, command] = std::visit(
      [](const auto& r) { return std::tuple<const std::string&, std::int64_t, const OJson&>(r.device_id,
                                                                                            r.serial_number,
                                                                                            r.command); },
      record);
  if (auto refused = protocol::parse_controller_identity(device_id, std::uint64_t(serial))) return fail(*refused);
  // The stored id must be exactly the text derived from the stored serial number, so the two
  // cannot name different controllers.
  if (device_id != controller_identity_text(std::uint32_t(serial))) return fail(invalid);
  auto plan = plan_wired_mutation(command);
  if (!plan) return fail(std::move(plan).error());
  if (const auto* e = std::get_if<PendingExecution>(&record)) {
    if (!std::holds_alternative<PlanExecution>(*plan) || e->command_token == 0) return fail(invalid);
    return std::monostate{};
  }
  const auto& t = std::get<PendingTransfer>(record);
  const auto* p = std::get_if<PlanTransfer>(&*plan);
  // The body is encoded afresh from the stored command and compared byte for byte; if the encoding
  // has changed since, the record no longer describes what was sent.
  if (!p || !same_body(t.canonical_body, p->canonical_body)) return fail(invalid);
  // The plan writes "no version" as 0, the record as an empty optional. A planned 0 therefore
  // matches only an empty field, and a planned 7 only a stored 7.
  const std::optional<std::uint32_t> planned =
      p->requested_version == 0 ? std::nullopt : std::optional(p->requested_version);
  if (t.requested_version != planned) return fail(invalid);
  return std::monostate{};
}

}  // namespace

// Works on the command alone, without port or journal, so it can serve both a new command and the
// check of a stored one. A returned plan also means that the command was encoded once without
// error.
WiredResult<WiredMutationPlan> plan_wired_mutation(const OJson& command) {
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    return fail(invalid_packet("Controller command has no type"));
  const std::string type = command["type"].get<std::string>();
  const protocol::CommandSpec* row = protocol::find_command_spec(type);
  if (!row) return fail(invalid_packet("'" + type + "' is not a Controller command"));
  const nlohmann::json doc = plain(command);
  std::optional<WiredMutationPlan> plan;
  if (is_execution_kind(row->wire_kind)) {
    plan = PlanExecution{};
  } else if (row->wire_kind == protocol::wire_kind::kTypedBody) {
    auto version = protocol::requested_config_version(doc);
    if (!version) return fail(invalid_packet(version.error()));
    auto body = protocol::encode_config_body(doc, std::nullopt);
    if (!body) return fail(invalid_packet(body.error()));
    plan = PlanTransfer{std::move(*body), *version};
  }
  // A command that the wire carries but that is neither journaled nor decodable would be delivered
  // and then always answered as failed, with nothing recorded: refuse it before anything is sent.
  // (The managed kinds without a plan go on to the dry run, which refuses them for want of a token.)
  if (!plan && !protocol::is_managed_wire_kind(row->wire_kind)) {
    // Asked first so that a command the wire does not carry is refused for that reason and not for
    // its missing decoder.
    if (auto carried = protocol::check_command_transport(type, kTransport); !carried)
      return fail(invalid_packet(carried.error()));
    return fail(invalid_packet("wired '" + type + "' has no typed terminal result decoder"));
  }
  const bool execution = plan && std::holds_alternative<PlanExecution>(*plan);
  // The real transfer id and token come from the journal later, so 1 stands in for them and the
  // frames are dropped. An encoding error thus shows before a journal entry exists.
  auto dry_run = protocol::encode_downlink_command(doc, kTransport, 1, execution ? std::optional<std::uint32_t>(1)
                                                                                 : std::nullopt);
  if (!dry_run) return fail(invalid_packet(dry_run.error()));
  if (!plan) return fail(invalid_packet("wired '" + type + "' has no typed terminal result decoder"));
  return std::move(*plan);
}

WiredResult<TransferOutcome> decode_transfer_result(std::span<const std::uint8_t> reply, std::uint8_t expected_id) {
  auto ack = protocol::decode_transfer_ack(reply);
  if (!ack) return fail(invalid_packet("invalid wired config ACK: " + ack.error().message()));
  if (ack->transfer_id != expected_id)
    return fail(invalid_packet("wired ACK transfer " + std::to_string(ack->transfer_id) + " does not match request " +
                               std::to_string(expected_id)));
  TransferOutcome out;
  // A status other than Ok is returned as an outcome with accepted false; only an unreadable
  // acknowledgement or a foreign transfer id is an error.
  out.accepted = ack->status == protocol::AckStatus::Ok;
  out.recovered = false;
  out.transfer_id = ack->transfer_id;
  out.status = std::string(protocol::ack_status_name(ack->status));
  out.detail = ack->detail;
  out.applied_version = ack->version;
  return out;
}

WiredResult<WiredCommandOutcome> execute_wired_command(Cache& cache, const WiredTarget& target, const OJson& command,
                                                       std::uint8_t transfer_id, std::optional<std::uint32_t> token) {
  return with_cached_link(cache, target, [&](WiredLink& link) -> WiredResult<WiredCommandOutcome> {
    const std::string type = command["type"].get<std::string>();
    const protocol::CommandSpec* row = protocol::find_command_spec(type);
    if (!row) return fail(invalid_packet("'" + type + "' is not a Controller command"));
    auto frames = protocol::encode_downlink_command(plain(command), kTransport, transfer_id, token);
    if (!frames) return fail(invalid_packet(frames.error()));
    if (frames->empty()) return fail(invalid_packet("wired '" + type + "' has no frames to send"));
    const bool transfer = row->wire_kind == protocol::wire_kind::kTypedBody;
    const std::uint8_t opcode = transfer ? proto::wired_opcode::kTransferFrame : proto::wired_opcode::kCommand;
    std::vector<std::uint8_t> terminal;
    // Each frame waits for its reply before the next goes out, and the first error leaves the
    // remaining frames unsent. Of three frames, the first two must be answered with empty bodies
    // and the third brings the terminal reply.
    for (std::size_t i = 0; i < frames->size(); ++i) {
      auto reply = wired_exchange(link, opcode, (*frames)[i]);
      if (!reply) return fail(std::move(reply).error());
      if (i + 1 < frames->size()) {
        if (!reply->empty())
          return fail(invalid_packet("wired " + quoted_type(command) + " returned data before its terminal frame"));
      } else {
        terminal = std::move(*reply);
      }
    }
    // The first frame is the one compared, since its leading bytes hold the opcode and channel
    // that the record must repeat.
    if (is_execution_kind(row->wire_kind))
      return decode_execution_result(terminal, frames->front(), token.value_or(0));
    if (transfer) {
      auto result = decode_transfer_result(terminal, transfer_id);
      if (!result) return fail(std::move(result).error());
      return WiredCommandOutcome(std::move(*result));
    }
    return fail(invalid_packet("wired " + quoted_type(command) + " has no typed terminal result decoder"));
  });
}

WiredStatus load_pending_journal(PendingMirror& mirror) {
  const CoreError invalid = config_error("the controller pending-mutation journal is invalid");
  auto entry = open_journal_entry(*mirror.keychain);
  if (!entry) return fail(std::move(entry).error());
  auto secret = mirror.keychain->read(*entry);
  if (!secret) {
    // A missing entry is the normal state with nothing pending and counts as loaded. Any other
    // failure leaves loaded false, so the next command tries again and none is sent until a load
    // succeeds.
    if (secret.error().not_found()) {
      mirror.record.reset();
      mirror.loaded = true;
      return std::monostate{};
    }
    return fail(config_error("cannot load the controller pending-mutation journal: " + secret.error().text));
  }
  // SecretBytes wipes the text when it goes out of scope, whatever the outcome.
  if (secret->size() == 0 || secret->size() > kJournalMaxBytes) return fail(invalid);
  auto record = journal_load(std::span(secret->data(), secret->size()));
  if (!record) return fail(invalid);
  // The mirror is changed only after this check, so a refused record never reaches it.
  if (auto checked = check_loaded_record(*record); !checked) return checked;
  mirror.record = std::move(*record);
  mirror.loaded = true;
  return std::monostate{};
}

Result<WiredCommandOutcome, ExecuteFailure> run_execute_command(const WiredTarget& target, const OJson& command,
                                                              std::mutex& session_lock, Cache& cache,
                                                              std::mutex& journal_lock, PendingMirror& journal) {
  const auto before_sending = [](CoreError e) { return fail(ExecuteFailure{std::move(e), ExecuteStep::before_sending}); };
  const auto in_exchange = [](CoreError e) { return fail(ExecuteFailure{std::move(e), ExecuteStep::exchange}); };
  {
    // The session is opened before the journal is touched, so a port that cannot be used leaves no
    // pending entry. The block ends the lock before the journal's is taken.
    std::lock_guard lock(session_lock);
    auto session = cached_session(cache, target);
    if (!session) return before_sending(std::move(session).error());
  }
  auto plan = plan_wired_mutation(command);
  if (!plan) return before_sending(std::move(plan).error());

  const auto serial = std::int64_t(target.serial);
  std::optional<std::uint32_t> token;
  TransferContext transfer;
  {
    JournalGuard guard(journal_lock, journal);
    if (guard.broken()) return before_sending(invalid_packet(std::string(kJournalUnavailable)));
    if (!journal.loaded) {
      if (auto loaded = load_pending_journal(journal); !loaded) return before_sending(std::move(loaded).error());
    }
    // From here on, a set token marks an execution and an empty one a transfer; the later steps
    // choose by it.
    if (std::holds_alternative<PlanExecution>(*plan)) {
      auto begun = journal_begin_execution(journal, target.device_id, serial, command);
      if (!begun) return before_sending(std::move(begun).error());
      token = *begun;
    } else {
      const auto& t = std::get<PlanTransfer>(*plan);
      auto begun = journal_begin_transfer(journal, target.device_id, serial, command, t.canonical_body,
                                          t.requested_version == 0 ? std::nullopt
                                                                   : std::optional(t.requested_version));
      if (!begun) return before_sending(std::move(begun).error());
      transfer = *begun;
    }
  }

  // From here on the journal holds the command: whatever fails may have reached the controller.
  WiredResult<WiredCommandOutcome> outcome = [&] {
    // The session lock was free in between, so the link is looked up in the cache again instead of
    // being kept from the first block.
    std::lock_guard lock(session_lock);
    return execute_wired_command(cache, target, command, token ? 0 : transfer.transfer_id, token);
  }();

  JournalGuard guard(journal_lock, journal);
  // Another holder may have broken the mirror while the frames were under way, so it is asked
  // again.
  if (guard.broken()) return in_exchange(invalid_packet(std::string(kJournalUnavailable)));
  // The journal sees the outcome whether it succeeded or failed, and must do so before the lines
  // below move from it.
  WiredStatus resolved = token ? journal_resolve_execution(journal, *token, outcome)
                               : journal_resolve_transfer(journal, transfer, outcome);
  // A journal failure is reported ahead of the exchange's own result, even if the controller
  // accepted the command.
  if (!resolved) return in_exchange(std::move(resolved).error());
  if (!outcome) return in_exchange(std::move(outcome).error());
  return std::move(*outcome);
}

}  // namespace halvora::core::wired
