// The pending-mutation journal: its stored form, the credential-store entry and the begin and resolve
// rules that keep the stored entry and the in-memory mirror equal.
#include "core/wired/pending_journal.hpp"

#include <openssl/rand.h>

#include <limits>

#include "base/json.hpp"

namespace halvora::core::wired {

namespace secrets = platform::secrets;

namespace {

// The command object can nest as deep as an invocation's arguments; the stored form adds one level.
constexpr JsonLimits kJournalJsonLimits{.max_bytes = kJournalMaxBytes, .max_depth = kJsonMaxDepth + 1,
                                        .refuse_duplicate_keys = true};

// RAND_bytes fills the buffer only when it returns 1, so the loop repeats until then and no caller
// ever builds a token or id from the zeroed array.
std::array<std::uint8_t, 4> random_bytes() {
  std::array<std::uint8_t, 4> b{};
  while (RAND_bytes(b.data(), int(b.size())) != 1) {
  }
  return b;
}

// Overwrites a std::string's characters before it is released.
void wipe(std::string& text) {
  // clear() only sets the length to zero and leaves the characters in the buffer, so they have to
  // be overwritten first, while size() still covers them.
  if (!text.empty()) secure_wipe(text.data(), text.size());
  text.clear();
}

bool is_integer(const OJson& v) { return v.is_number_integer(); }

std::optional<std::int64_t> as_i64(const OJson& v) {
  // The unsigned form is tested first because is_number_integer() is also true for it, and reading
  // a large unsigned value as int64 would wrap to a negative number. 9223372036854775808 therefore
  // gives nullopt, while 9223372036854775807 passes.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Accepts whole numbers in 0..max, whichever integer form the JSON value has. With max 255, 255
// passes, while 256, -1 and 3.0 all give nullopt.
std::optional<std::uint64_t> as_u64_max(const OJson& v, std::uint64_t max) {
  if (!is_integer(v)) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u <= max ? std::optional(u) : std::nullopt;
  }
  auto i = v.get<std::int64_t>();
  // The sign is tested before the cast, since -1 cast to uint64 would become a huge positive
  // number.
  if (i < 0 || std::uint64_t(i) > max) return std::nullopt;
  return std::uint64_t(i);
}

// The pointer refers into `object` and is valid only while that object lives unchanged; null means
// the key is absent, whereas a JSON null value still gives a pointer.
const OJson* member(const OJson& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Rebuilds the record that journal_stored_form writes. Fields are checked one by one and the first
// problem ends the parse, so a partly filled record is never returned. `command` is taken with
// whatever JSON type it has.
Result<PendingSemanticMutation> parse_record(const OJson& doc) {
  if (!doc.is_object()) return fail("the journal is not a JSON object");
  const OJson* kind = member(doc, "kind");
  if (!kind) return fail("missing field `kind`");
  if (!kind->is_string() || (*kind != "execution" && *kind != "transfer"))
    return fail("unknown variant of `kind`, expected `execution` or `transfer`");
  const bool execution = *kind == "execution";
  // Checks presence only. A field holding null gets through here and is then refused by the type
  // check of the field concerned, except for `command`, which has none.
  auto required = [&](std::string_view key) -> Result<const OJson*> {
    const OJson* v = member(doc, key);
    if (!v) return fail("missing field `" + std::string(key) + "`");
    return v;
  };
  auto device = required("device_id");
  if (!device) return fail(device.error());
  if (!(*device)->is_string()) return fail("`device_id` is not a string");
  auto serial_field = required("serial_number");
  if (!serial_field) return fail(serial_field.error());
  auto serial = as_i64(**serial_field);
  if (!serial) return fail("`serial_number` is not a signed 64-bit integer");
  auto command = required("command");
  if (!command) return fail(command.error());
  if (execution) {
    auto token_field = required("command_token");
    if (!token_field) return fail(token_field.error());
    auto token = as_u64_max(**token_field, 0xFFFFFFFFu);
    if (!token) return fail("`command_token` is not a 32-bit unsigned integer");
    return PendingSemanticMutation(
        PendingExecution{(*device)->get<std::string>(), *serial, **command, std::uint32_t(*token)});
  }
  auto body_field = required("canonical_body");
  if (!body_field) return fail(body_field.error());
  if (!(*body_field)->is_array()) return fail("`canonical_body` is not an array");
  std::vector<std::uint8_t> body;
  body.reserve((*body_field)->size());
  // Each element is range-checked before it is narrowed, so 256 is refused instead of turning into
  // 0.
  for (const auto& b : **body_field) {
    auto v = as_u64_max(b, 255);
    if (!v) return fail("`canonical_body` holds a value outside 0..255");
    body.push_back(std::uint8_t(*v));
  }
  auto id_field = required("transfer_id");
  if (!id_field) return fail(id_field.error());
  auto id = as_u64_max(**id_field, 255);
  if (!id) return fail("`transfer_id` is outside 0..255");
  std::optional<std::uint32_t> version;
  // An absent key and an explicit null both mean that no version was requested; the writer uses
  // null.
  if (const OJson* v = member(doc, "requested_version"); v && !v->is_null()) {
    auto value = as_u64_max(*v, 0xFFFFFFFFu);
    if (!value) return fail("`requested_version` is not a 32-bit unsigned integer");
    version = std::uint32_t(*value);
  }
  return PendingSemanticMutation(PendingTransfer{(*device)->get<std::string>(), *serial, **command, std::move(body),
                                                 std::uint8_t(*id), version});
}

// The stored entry is written before the mirror takes the record: a failed write leaves both empty.
WiredStatus store_then_mirror(PendingMirror& mirror, PendingSemanticMutation record) {
  // `record` is passed on intact and moved only after the write succeeds. Callers that need its
  // token or id afterwards must copy it before calling.
  if (auto stored = journal_store(*mirror.keychain, record); !stored) return stored;
  mirror.record = std::move(record);
  return std::monostate{};
}

// The stored entry is deleted before the mirror drops the record: a failed delete keeps both.
WiredStatus clear_then_unmirror(PendingMirror& mirror) {
  // On failure the record stays in the mirror, so the begin functions go on admitting nothing but
  // the matching command.
  if (auto cleared = journal_clear(*mirror.keychain); !cleared) return cleared;
  mirror.record.reset();
  return std::monostate{};
}

}  // namespace

// Service and account are fixed, so there is one entry for all controllers and at most one
// mutation can be pending at a time, whatever its device or serial.
Result<secrets::Entry, secrets::StoreError> JournalKeychain::open() {
  return secrets::open_entry(kPendingMutationService, kPendingMutationAccount);
}

Result<SecretBytes, secrets::StoreError> JournalKeychain::read(const secrets::Entry& entry) {
  return secrets::read_secret(entry);
}

Result<void, secrets::StoreError> JournalKeychain::write(const secrets::Entry& entry,
                                                         std::span<const std::uint8_t> secret) {
  return secrets::write_secret(entry, "Halvora controller pending command", secret);
}

Result<void, secrets::StoreError> JournalKeychain::remove(const secrets::Entry& entry) {
  return secrets::delete_secret(entry);
}

// An outcome exists only when the controller has answered, which is why `confirmed` is true in
// both branches; `accepted` tells whether the change was taken. The ordered object keeps the keys
// in the order they are assigned here.
OJson outcome_json(const WiredCommandOutcome& outcome) {
  OJson out = OJson::object();
  if (const auto* e = std::get_if<ExecutionOutcome>(&outcome)) {
    out["kind"] = "execution";
    out["confirmed"] = true;
    out["accepted"] = e->accepted;
    out["commandToken"] = e->command_token;
    out["commandOp"] = e->command_op;
    out["channel"] = e->channel;
    // Success writes null instead of leaving the key out, so an execution object has the same keys
    // in either case.
    out["reason"] = e->reason ? OJson(*e->reason) : OJson(nullptr);
    return out;
  }
  const auto& t = std::get<TransferOutcome>(outcome);
  out["kind"] = "transfer";
  out["confirmed"] = true;
  out["accepted"] = t.accepted;
  out["recovered"] = t.recovered;
  out["transferId"] = t.transfer_id;
  out["status"] = t.status;
  out["detail"] = t.detail;
  out["appliedVersion"] = t.applied_version;
  return out;
}

std::uint32_t draw_command_token() {
  for (;;) {
    auto b = random_bytes();
    // The bytes are joined lowest first: 01 02 03 84 gives 0x84030201. The top byte is widened
    // before the shift because it would otherwise be promoted to a signed int and could reach the
    // sign bit.
    const std::uint32_t token = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    // An excluded value is drawn again instead of being mapped onto another, which keeps the
    // remaining tokens equally likely.
    if (token != 0 && token != 0xFFFFFFFEu && token != 0xFFFFFFFFu) return token;
  }
}

std::uint8_t draw_transfer_id() { return random_bytes()[0]; }

// Used to decide whether a retry is the same command. The library's own == on ordered objects
// depends on key order, so objects are walked here by key instead.
bool same_json(const OJson& a, const OJson& b) {
  if (a.is_number() || b.is_number()) {
    // Numbers are settled before the type comparison below, because the library gives signed and
    // unsigned integers different types. A number against a non-number, or an integer against a
    // float, ends here as unequal.
    if (a.is_number_float() != b.is_number_float() || !a.is_number() || !b.is_number()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Both integers: signed and unsigned forms of one value are the same number.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // At least one side is in signed form here. An unsigned value above the int64 maximum converts
    // to nullopt and counts as unequal, which is right because no signed value can match it.
    auto ai = as_i64(a), bi = as_i64(b);
    return ai && bi && *ai == *bi;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of `a` in `b` proves that the key sets
    // match, so the reverse search is not needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  // Element order counts in arrays: [1,2] and [2,1] differ.
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Key names and value forms must stay in step with parse_record, or an entry written before a
// restart can no longer be read back.
Result<SecretString> journal_stored_form(const PendingSemanticMutation& record) {
  OJson doc = OJson::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        doc["kind"] = std::is_same_v<T, PendingExecution> ? "execution" : "transfer";
        doc["device_id"] = r.device_id;
        doc["serial_number"] = r.serial_number;
        doc["command"] = r.command;
        // The branch is chosen at compile time because each record type lacks the other's fields.
        if constexpr (std::is_same_v<T, PendingExecution>) {
          doc["command_token"] = r.command_token;
        } else {
          OJson body = OJson::array();
          // Bytes are stored as decimal numbers, so {1, 255} becomes [1,255]. A byte can take up
          // to four characters with its comma, which counts against kJournalMaxBytes.
          for (auto b : r.canonical_body) body.push_back(b);
          doc["canonical_body"] = std::move(body);
          doc["transfer_id"] = r.transfer_id;
          doc["requested_version"] = r.requested_version ? OJson(*r.requested_version) : OJson(nullptr);
        }
      },
      record);
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8; the exception is turned into an error result
    // here, before anything reaches the store.
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("cannot encode the controller pending-mutation journal");
  }
  SecretString out(text);
  // `text` still holds the whole serialised command at this point, and a std::string does not
  // clear its memory when destroyed.
  wipe(text);
  return out;
}

// `text` is only a view, so `bytes` must stay alive during the call; the returned record owns its
// data.
Result<PendingSemanticMutation> journal_load(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto doc = parse_json_bounded<OJson>(text, kJournalJsonLimits);
  if (!doc) return fail("the journal " + doc.error().text);
  return parse_record(*doc);
}

WiredResult<secrets::Entry> open_journal_entry(JournalKeychain& keychain) {
  auto entry = keychain.open();
  if (!entry) return fail(config_error("cannot open the controller pending-mutation keychain: " + entry.error().text));
  return std::move(*entry);
}

// Encoding and the size check come before the entry is opened, so a record that cannot be stored
// leaves the existing entry untouched.
WiredStatus journal_store(JournalKeychain& keychain, const PendingSemanticMutation& record) {
  auto text = journal_stored_form(record);
  if (!text) return fail(config_error(text.error()));
  // Exactly 65536 bytes are still accepted. The reader is given the same limit, so a record is not
  // stored at a size that journal_load would refuse.
  if (text->size() > kJournalMaxBytes) return fail(config_error("the controller pending-mutation journal is too large"));
  auto entry = open_journal_entry(keychain);
  if (!entry) return fail(std::move(entry).error());
  // This span points into `text`, which has to outlive the write.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->view().data()), text->size());
  if (auto written = keychain.write(*entry, bytes); !written)
    return fail(config_error("cannot persist the controller pending-mutation journal: " + written.error().text));
  return std::monostate{};
}

WiredStatus journal_clear(JournalKeychain& keychain) {
  auto entry = open_journal_entry(keychain);
  if (!entry) return fail(std::move(entry).error());
  if (auto removed = keychain.remove(*entry); !removed && !removed.error().not_found())
    return fail(config_error("cannot clear the controller pending-mutation journal: " + removed.error().text));
  return std::monostate{};
}

// Call this before sending and journal_resolve_execution after the answer. Neither `loaded` nor
// `broken` is tested here, so the caller must have loaded the mirror: an unloaded one looks empty,
// and a new record would go to the entry that may still hold an old one.
WiredResult<std::uint32_t> journal_begin_execution(PendingMirror& mirror, const std::string& device_id,
                                                   std::int64_t serial, const OJson& command) {
  // While a record is pending, an identical command gets its original token back without another
  // store write. Any difference in device, serial or command is refused, as is a pending transfer,
  // for which `same` is null.
  if (mirror.record) {
    const auto* same = std::get_if<PendingExecution>(&*mirror.record);
    if (same && same->device_id == device_id && same->serial_number == serial && same_json(same->command, command))
      return same->command_token;
    return fail(invalid_packet(std::string(kUnknownOutcomeText)));
  }
  PendingExecution record{device_id, serial, command, draw_command_token()};
  // Copied now because `record` is moved from in the next step. If the store write fails, the
  // caller gets the error and no token to send with.
  const std::uint32_t token = record.command_token;
  if (auto ok = store_then_mirror(mirror, std::move(record)); !ok) return fail(std::move(ok).error());
  return token;
}

// Works like journal_begin_execution, but returns a context that also tells the resolve step
// whether this is a retry.
WiredResult<TransferContext> journal_begin_transfer(PendingMirror& mirror, const std::string& device_id,
                                                    std::int64_t serial, const OJson& command,
                                                    std::span<const std::uint8_t> canonical_body,
                                                    std::optional<std::uint32_t> requested_version) {
  if (mirror.record) {
    const auto* same = std::get_if<PendingTransfer>(&*mirror.record);
    // Only the `type` member of the two commands is compared; the canonical body and the requested
    // version stand for the rest. The contains() checks must come first, because operator[] on a
    // const object requires the key to exist. Commands without a `type` never match, even when
    // equal. Two absent versions are equal, but an absent one differs from 7.
    if (same && same->device_id == device_id && same->serial_number == serial && same->command.is_object() &&
        command.is_object() && same->command.contains("type") && command.contains("type") &&
        same_json(same->command["type"], command["type"]) &&
        std::equal(same->canonical_body.begin(), same->canonical_body.end(), canonical_body.begin(),
                   canonical_body.end()) &&
        same->requested_version == requested_version)
      return TransferContext{requested_version, true, same->transfer_id};
    return fail(invalid_packet(std::string(kUnknownOutcomeText)));
  }
  PendingTransfer record{device_id, serial, command, {canonical_body.begin(), canonical_body.end()},
                         draw_transfer_id(), requested_version};
  const std::uint8_t id = record.transfer_id;
  if (auto ok = store_then_mirror(mirror, std::move(record)); !ok) return fail(std::move(ok).error());
  // `reused` is false for a fresh transfer, which rules out the recovery path in
  // journal_resolve_transfer.
  return TransferContext{requested_version, false, id};
}

// Returning success does not mean that the entry was cleared: outcomes that settle nothing also
// return it and leave the record pending.
WiredStatus journal_resolve_execution(PendingMirror& mirror, std::uint32_t command_token,
                                      const WiredResult<WiredCommandOutcome>& outcome) {
  if (!outcome) return std::monostate{};
  const auto* result = std::get_if<ExecutionOutcome>(&*outcome);
  if (!result) return std::monostate{};
  if (result->reason && *result->reason == "COMMAND_BUSY") return std::monostate{};
  const auto* pending = mirror.record ? std::get_if<PendingExecution>(&*mirror.record) : nullptr;
  // The token ties the answer to the pending record, so a late resolve for an earlier command
  // cannot delete the record of a newer one. A refusal by the controller clears the entry just as
  // an acceptance does.
  if (!pending || pending->command_token != command_token) return std::monostate{};
  return clear_then_unmirror(mirror);
}

WiredStatus journal_resolve_transfer(PendingMirror& mirror, const TransferContext& context,
                                     WiredResult<WiredCommandOutcome>& outcome) {
  if (!outcome) return std::monostate{};
  auto* result = std::get_if<TransferOutcome>(&*outcome);
  // An acknowledgement carrying another transfer id says nothing about this transfer, so neither
  // the outcome nor the journal is changed.
  if (!result || result->transfer_id != context.transfer_id) return std::monostate{};
  // Suppose version 8 was requested, applied, and its answer lost. The retry then reports
  // "stale_version" with applied_version 8, which is counted as success. With applied_version 9 it
  // stays as reported, and so does a first attempt, because it has no earlier send that could have
  // applied version 8.
  if (context.reused && context.requested_version && result->status == "stale_version" &&
      result->applied_version == *context.requested_version) {
    result->accepted = true;
    result->recovered = true;
  }
  // The outcome has been adjusted by now, so the caller sees the recovery even if the mirror no
  // longer holds this transfer or the delete fails.
  const auto* pending = mirror.record ? std::get_if<PendingTransfer>(&*mirror.record) : nullptr;
  if (!pending || pending->transfer_id != context.transfer_id) return std::monostate{};
  return clear_then_unmirror(mirror);
}

}  // namespace halvora::core::wired
