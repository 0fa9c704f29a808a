// The pending-mutation journal: its stored form, the rules that keep the stored entry and the mirror
// equal, and the check of a stored entry when a process first loads it.
#include <gtest/gtest.h>

#include <map>

#include "core/wired/pending_journal.hpp"
#include "core/wired/wired_commands.hpp"

using namespace halvora;
using namespace halvora::core::wired;
namespace secrets = halvora::platform::secrets;

namespace {

// An in-memory credential store that can refuse each operation.
class MemoryKeychain : public JournalKeychain {
 public:
  // No value means that no entry exists. An empty string is an entry without content, which the
  // load tests treat as invalid.
  std::optional<std::string> secret;
  // Refused calls are not counted. A removal that finds no entry is counted, since the counter
  // goes up before that check.
  int writes = 0, removes = 0;
  bool fail_open = false, fail_read = false, fail_write = false, fail_remove = false;

  // Opening just names the entry and says nothing about whether it exists; a missing one shows up
  // as NotFound on read or remove.
  Result<secrets::Entry, secrets::StoreError> open() override {
    if (fail_open) return fail(secrets::StoreError{secrets::StoreError::Kind::Failure, "no store"});
    return secrets::Entry{std::string(kPendingMutationService), std::string(kPendingMutationAccount)};
  }
  Result<SecretBytes, secrets::StoreError> read(const secrets::Entry&) override {
    // The refusal is checked before the missing entry, so a locked store reports Failure even when
    // it is empty. The journal treats the two differently: NotFound means nothing is pending,
    // Failure stops the load.
    if (fail_read) return fail(secrets::StoreError{secrets::StoreError::Kind::Failure, "locked"});
    if (!secret) return fail(secrets::StoreError{secrets::StoreError::Kind::NotFound, "none"});
    return SecretBytes(reinterpret_cast<const unsigned char*>(secret->data()), secret->size());
  }
  Result<void, secrets::StoreError> write(const secrets::Entry&, std::span<const std::uint8_t> bytes) override {
    // Returns before the secret is touched, so a failed write leaves the earlier entry as it was.
    if (fail_write) return fail(secrets::StoreError{secrets::StoreError::Kind::Failure, "disk full"});
    ++writes;
    secret = std::string(bytes.begin(), bytes.end());
    return {};
  }
  Result<void, secrets::StoreError> remove(const secrets::Entry&) override {
    if (fail_remove) return fail(secrets::StoreError{secrets::StoreError::Kind::Failure, "locked"});
    ++removes;
    // Reports NotFound like a real store would, so the tests can check that the journal accepts an
    // entry that is already gone as cleared.
    if (!secret) return fail(secrets::StoreError{secrets::StoreError::Kind::NotFound, "none"});
    secret.reset();
    return {};
  }
};

struct Journal {
  // Shared with the mirror's keychain, so a test can inspect the stored text or switch on a
  // failure between two journal calls.
  std::shared_ptr<MemoryKeychain> store = std::make_shared<MemoryKeychain>();
  PendingMirror mirror;
  Journal() { mirror.keychain = store; }
};

// The last four hex digits match the end of kDevice. Loading checks that the two belong together,
// so they must be changed as a pair. The value, 4043313716, also lies above the signed 32-bit
// range.
constexpr std::int64_t kSerial = 0xF1001234;
const std::string kDevice = "HALVORA-QEL-1234";

OJson output_on(int ch = 1) { return OJson::parse(R"({"type":"output_on","payload":{"ch":)" + std::to_string(ch) + "}}"); }

// The version changes the payload alone. Callers pass the body and requested version separately,
// which lets a test vary one and hold the others.
OJson sensor_links(int version) {
  return OJson::parse(R"({"type":"sensor_links_set","payload":{"links":{"version":)" + std::to_string(version) +
                      R"(,"updated_at":999,"links":[{"zone_id":"z","sensor_device_id":"A1b2C3d4","ch":0}]}}})");
}

// A different label gives a different encoded body under the same command type, which the body
// check on load relies on.
OJson config_set(const char* label = "Pump") {
  return OJson::parse(std::string(R"({"type":"config_set","payload":{"ch":1,"device_type":"relay","load_kind":"large_pump",)"
                                  R"("accessory_type":"","label":")") + label +
                      R"(","capabilities":{"can_level":false,"can_onoff":true,"can_pulse":true,"transport":"direct"}}})");
}

// The span covers exactly the text's length, so a view without a terminating zero works too.
Result<PendingSemanticMutation> load_text(std::string_view t) {
  return journal_load(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

// No reason means the command was accepted; a reason makes it a refusal with that code.
WiredResult<WiredCommandOutcome> execution(std::uint32_t token, std::optional<std::string> reason) {
  ExecutionOutcome e;
  e.accepted = !reason;
  e.command_token = token;
  e.reason = std::move(reason);
  return WiredCommandOutcome(e);
}

// Accepted is set for "ok" alone. A stale_version answer thus starts as not accepted, and turning
// it into a recovery is left to journal_resolve_transfer.
WiredResult<WiredCommandOutcome> transfer_ack(std::uint8_t id, std::string status, std::uint32_t version) {
  TransferOutcome t;
  t.accepted = status == "ok";
  t.transfer_id = id;
  t.status = std::move(status);
  t.applied_version = version;
  return WiredCommandOutcome(t);
}

}  // namespace

TEST(JournalStoredForm, KeysInOrderAndReadBack) {
  // The token 0xDEADBEEF has its top bit set and must be stored as the unsigned decimal
  // 3735928559.
  PendingSemanticMutation exec = PendingExecution{kDevice, kSerial, output_on(), 0xDEADBEEF};
  auto stored = journal_stored_form(exec);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->view(),
            R"({"kind":"execution","device_id":"HALVORA-QEL-1234","serial_number":4043313716,)"
            R"("command":{"type":"output_on","payload":{"ch":1}},"command_token":3735928559})");

  // Covers the edge values: a negative serial, a float payload, an empty body and no requested
  // version, which is written as null. The stored form and its reader accept such a serial; the
  // range is checked later, in load_pending_journal.
  PendingSemanticMutation transfer = PendingTransfer{kDevice, -5, OJson::parse(R"({"type":"x","payload":1.0})"),
                                                     {}, 0, std::nullopt};
  stored = journal_stored_form(transfer);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->view(),
            R"({"kind":"transfer","device_id":"HALVORA-QEL-1234","serial_number":-5,)"
            R"("command":{"type":"x","payload":1.0},"canonical_body":[],"transfer_id":0,"requested_version":null})");
  auto back = load_text(stored->view());
  ASSERT_TRUE(back.ok()) << back.error();
  const auto& t = std::get<PendingTransfer>(*back);
  EXPECT_EQ(t.serial_number, -5);
  EXPECT_TRUE(t.command["payload"].is_number_float());  // 1.0 stays a float
  EXPECT_FALSE(t.requested_version);
}

// The reader checks the shape of an entry: known kind, required keys, no repeats, number types and
// ranges. It does not ask whether the device id fits the serial or the command can be planned,
// which is why device "d" passes here.
TEST(JournalStoredForm, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Has no payload and is still accepted, since the reader does not interpret the command.
  const std::string cmd = R"("command":{"type":"output_on"})";
  // The numeric rows sit just past each limit: 4294967296 is one above the largest 32-bit token,
  // 9223372036854775808 one above the largest signed 64-bit serial, and 256 one above a byte. The
  // accepted transfer uses 255 for both a body element and the id.
  const Case cases[] = {
      {"keys in any order, unknown key ignored, white space after",
       R"({"command_token":7,"extra":[1],"serial_number":1,)" + cmd + R"(,"device_id":"d","kind":"execution"} )" "\n",
       true},
      {"transfer without requested_version",
       R"({"kind":"transfer","device_id":"d","serial_number":1,)" + cmd + R"(,"canonical_body":[0,255],"transfer_id":255})",
       true},
      {"repeated key", R"({"kind":"execution","kind":"execution","device_id":"d","serial_number":1,)" + cmd +
                           R"(,"command_token":7})", false},
      {"missing kind", R"({"device_id":"d","serial_number":1,)" + cmd + R"(,"command_token":7})", false},
      {"other kind", R"({"kind":"other","device_id":"d","serial_number":1,)" + cmd + R"(,"command_token":7})", false},
      {"missing token", R"({"kind":"execution","device_id":"d","serial_number":1,)" + cmd + "}", false},
      {"missing command", R"({"kind":"execution","device_id":"d","serial_number":1,"command_token":7})", false},
      {"token above 32 bits",
       R"({"kind":"execution","device_id":"d","serial_number":1,)" + cmd + R"(,"command_token":4294967296})", false},
      {"serial above signed 64 bits",
       R"({"kind":"execution","device_id":"d","serial_number":9223372036854775808,)" + cmd + R"(,"command_token":7})",
       false},
      {"body element 256", R"({"kind":"transfer","device_id":"d","serial_number":1,)" + cmd +
                               R"(,"canonical_body":[256],"transfer_id":1})", false},
      {"transfer id 256", R"({"kind":"transfer","device_id":"d","serial_number":1,)" + cmd +
                              R"(,"canonical_body":[],"transfer_id":256})", false},
      {"version as a float", R"({"kind":"transfer","device_id":"d","serial_number":1,)" + cmd +
                                 R"(,"canonical_body":[],"transfer_id":1,"requested_version":1.0})", false},
      {"text after the object", R"({"kind":"execution","device_id":"d","serial_number":1,)" + cmd +
                                    R"(,"command_token":7} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(load_text(c.text).ok(), c.ok) << c.name;
}

TEST(JournalJson, NumbersByKindObjectsAsKeySets) {
  EXPECT_TRUE(same_json(OJson::parse(R"({"a":1,"b":[1,2]})"), OJson::parse(R"({"b":[1,2],"a":1})")));
  EXPECT_FALSE(same_json(OJson::parse("1"), OJson::parse("1.0")));
  // Parsed positive numbers are held as unsigned, while values built from an int64 are signed. The
  // same integer must match either way, or a rebuilt command would look like a different one.
  EXPECT_TRUE(same_json(OJson(std::int64_t(5)), OJson(std::uint64_t(5))));
  EXPECT_FALSE(same_json(OJson::parse("[1,2]"), OJson::parse("[2,1]")));
  // A key holding null is not the same as an absent key.
  EXPECT_FALSE(same_json(OJson::parse(R"({"a":1})"), OJson::parse(R"({"a":1,"b":null})")));
}

TEST(JournalExecution, SameCommandSameTokenOtherCommandRefused) {
  Journal j;
  auto first = journal_begin_execution(j.mirror, kDevice, kSerial, output_on());
  ASSERT_TRUE(first.ok());
  EXPECT_NE(*first, 0u);
  EXPECT_EQ(j.store->writes, 1);
  // The same command with its keys in the other order still counts as a retry, so it gets the
  // first token back and nothing is written.
  auto again = journal_begin_execution(j.mirror, kDevice, kSerial, OJson::parse(R"({"payload":{"ch":1},"type":"output_on"})"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(j.store->writes, 1);  // written once

  const std::string refused = "invalid packet: " + std::string(kUnknownOutcomeText);
  EXPECT_EQ(journal_begin_execution(j.mirror, kDevice, kSerial, output_on(2)).error().message(), refused);
  // The channel as 1.0 is refused although the number is equal, because integers and floats count
  // as different.
  EXPECT_EQ(journal_begin_execution(j.mirror, kDevice, kSerial,
                                    OJson::parse(R"({"type":"output_on","payload":{"ch":1.0}})"))
                .error().message(),
            refused);
  // The journal holds one entry in total, not one per controller. A pending command therefore
  // blocks other devices as well, and transfers too, as the last check shows.
  EXPECT_EQ(journal_begin_execution(j.mirror, "HALVORA-QEL-5678", 0xF1005678, output_on()).error().message(), refused);
  std::vector<std::uint8_t> body{1, 2};
  EXPECT_EQ(journal_begin_transfer(j.mirror, kDevice, kSerial, config_set(), body, std::nullopt).error().message(),
            refused);
}

// An entry is dropped once the controller has given a definite answer, even a refusal. Busy and a
// failed exchange leave the entry in place, so that a retry goes out with the same token.
TEST(JournalExecution, ResolveByResult) {
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    bool failure;
    bool kept;
  };
  const Case cases[] = {
      {"accepted", std::nullopt, false, false},
      {"refusal ends it", "INVALID_CHANNEL", false, false},
      {"unknown code ends it", "UNKNOWN", false, false},
      {"busy keeps it", "COMMAND_BUSY", false, true},
      {"a failure keeps it", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    Journal j;
    auto token = journal_begin_execution(j.mirror, kDevice, kSerial, output_on());
    ASSERT_TRUE(token.ok());
    WiredResult<WiredCommandOutcome> outcome =
        c.failure ? WiredResult<WiredCommandOutcome>(fail(invalid_packet("lost"))) : execution(*token, c.reason);
    ASSERT_TRUE(journal_resolve_execution(j.mirror, *token, outcome).ok()) << c.name;
    // Mirror and store are checked together, since both must be cleared or both kept.
    EXPECT_EQ(j.mirror.record.has_value(), c.kept) << c.name;
    EXPECT_EQ(j.store->secret.has_value(), c.kept) << c.name;
  }
}

TEST(JournalExecution, StoreFailures) {
  Journal j;
  // If the entry cannot be stored, no token is given out and the mirror stays empty. Sending a
  // command without a record would leave its outcome untraceable after a restart.
  j.store->fail_write = true;
  auto refused = journal_begin_execution(j.mirror, kDevice, kSerial, output_on());
  EXPECT_EQ(refused.error().message(),
            "configuration error: cannot persist the controller pending-mutation journal: disk full");
  EXPECT_FALSE(j.mirror.record);

  j.store->fail_write = false;
  auto token = journal_begin_execution(j.mirror, kDevice, kSerial, output_on());
  ASSERT_TRUE(token.ok());
  // The command itself succeeded, but its entry cannot be removed. The resolve call reports that
  // error, and the same command still gets its old token.
  j.store->fail_remove = true;
  auto kept = journal_resolve_execution(j.mirror, *token, execution(*token, std::nullopt));
  EXPECT_EQ(kept.error().message(),
            "configuration error: cannot clear the controller pending-mutation journal: locked");
  EXPECT_TRUE(j.mirror.record);  // the mirror follows the store
  EXPECT_EQ(*journal_begin_execution(j.mirror, kDevice, kSerial, output_on()), *token);

  // An entry that is already gone counts as cleared.
  j.store->fail_remove = false;
  // Emptied behind the journal's back: the mirror still holds its record, and the store answers
  // NotFound to the removal.
  j.store->secret.reset();
  EXPECT_TRUE(journal_resolve_execution(j.mirror, *token, execution(*token, std::nullopt)).ok());
  EXPECT_FALSE(j.mirror.record);

  j.store->fail_open = true;
  EXPECT_EQ(journal_begin_execution(j.mirror, kDevice, kSerial, output_on()).error().message(),
            "configuration error: cannot open the controller pending-mutation keychain: no store");
}

TEST(JournalExecution, TooLargeIsRefusedBeforeAnythingIsWritten) {
  Journal j;
  OJson big = output_on();
  // The note alone fills the limit, so the keys and quotes around it push the stored form over it.
  big["payload"]["note"] = std::string(kJournalMaxBytes, 'x');
  EXPECT_EQ(journal_begin_execution(j.mirror, kDevice, kSerial, big).error().message(),
            "configuration error: the controller pending-mutation journal is too large");
  EXPECT_EQ(j.store->writes, 0);
  EXPECT_FALSE(j.mirror.record);
}

TEST(JournalTransfer, ReuseAndRecovery) {
  Journal j;
  // The body is passed in as given and is not derived from the command here, so the test can keep
  // it equal while the payload changes.
  std::vector<std::uint8_t> body{3, 0, 0, 0};
  auto first = journal_begin_transfer(j.mirror, kDevice, kSerial, sensor_links(3), body, 3u);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->reused);

  // The payload is compared through the body only; another version or body is a different change.
  auto again = journal_begin_transfer(j.mirror, kDevice, kSerial, sensor_links(4), body, 3u);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->transfer_id, first->transfer_id);
  // Each of these three calls changes one thing against the pending entry: the version, the
  // absence of a version, and the command type. Each is enough to make it a different change,
  // which is refused.
  EXPECT_FALSE(journal_begin_transfer(j.mirror, kDevice, kSerial, sensor_links(3), body, 4u).ok());
  EXPECT_FALSE(journal_begin_transfer(j.mirror, kDevice, kSerial, sensor_links(3), body, std::nullopt).ok());
  EXPECT_FALSE(journal_begin_transfer(j.mirror, kDevice, kSerial, config_set(), body, 3u).ok());

  // A lost answer keeps the entry; the retry answered stale_version at the requested version recovers.
  WiredResult<WiredCommandOutcome> lost = fail(invalid_packet("timeout"));
  ASSERT_TRUE(journal_resolve_transfer(j.mirror, *first, lost).ok());
  EXPECT_TRUE(j.store->secret);
  // The controller already stands at version 3, the one requested, so the lost first attempt must
  // have been applied. The outcome is rewritten in place to accepted and recovered, while the
  // status text keeps the controller's own answer.
  auto outcome = transfer_ack(again->transfer_id, "stale_version", 3);
  ASSERT_TRUE(journal_resolve_transfer(j.mirror, *again, outcome).ok());
  EXPECT_EQ(outcome_json(*outcome).dump(),
            R"({"kind":"transfer","confirmed":true,"accepted":true,"recovered":true,"transferId":)" +
                std::to_string(again->transfer_id) + R"(,"status":"stale_version","detail":0,"appliedVersion":3})");
  EXPECT_FALSE(j.store->secret);
}

// Recovery needs all three: a retry, the stale_version status, and an applied version equal to the
// requested one. Each of the first four rows breaks one of them.
TEST(JournalTransfer, EveryAckEndsTheEntryRecoveryOnlyOnRetry) {
  struct Case {
    const char* name;
    bool reused;
    std::optional<std::uint32_t> version;
    std::string status;
    std::uint32_t applied;
    bool recovered;
  };
  const Case cases[] = {
      {"first attempt stale", false, 3u, "stale_version", 3, false},
      {"retry stale at another version", true, 3u, "stale_version", 4, false},
      {"retry without version", true, std::nullopt, "stale_version", 0, false},
      {"retry busy", true, 3u, "busy", 3, false},
      {"retry stale at the version", true, 3u, "stale_version", 3, true},
  };
  for (const auto& c : cases) {
    Journal j;
    std::vector<std::uint8_t> body{9};
    auto ctx = journal_begin_transfer(j.mirror, kDevice, kSerial, sensor_links(3), body, c.version);
    ASSERT_TRUE(ctx.ok());
    // Sets the retry flag by hand, which spares a second begin call with the same arguments.
    ctx->reused = c.reused;
    auto outcome = transfer_ack(ctx->transfer_id, c.status, c.applied);
    ASSERT_TRUE(journal_resolve_transfer(j.mirror, *ctx, outcome).ok());
    const auto& t = std::get<TransferOutcome>(*outcome);
    EXPECT_EQ(t.recovered, c.recovered) << c.name;
    // No row answers "ok", so accepted can be true just where recovery made it so.
    EXPECT_EQ(t.accepted, c.recovered) << c.name;
    // Even a busy answer ends a transfer's entry, unlike an execution's COMMAND_BUSY, which keeps
    // it.
    EXPECT_FALSE(j.store->secret) << c.name;
  }
}

TEST(JournalLoad, StoredEntryIsCheckedAgainstItsCommand) {
  const std::string cmd = R"("command":{"type":"output_on","payload":{"ch":1}})";
  struct Case {
    const char* name;
    // No value leaves the store without an entry, which loads as nothing pending. An empty string
    // is a damaged entry and is refused.
    std::optional<std::string> stored;
    std::string error;  // empty: loads
  };
  const std::string invalid = "configuration error: the controller pending-mutation journal is invalid";
  // The bad rows go from damaged text to entries that parse but contradict themselves. The serial
  // 4294967296 fits the reader's 64-bit field but not 32 bits, and has its own message. For a
  // command that can't be planned, the planner's error is passed on unchanged.
  const Case cases[] = {
      {"nothing stored", std::nullopt, ""},
      {"valid execution",
       R"({"kind":"execution","device_id":"HALVORA-QEL-1234","serial_number":4043313716,)" + cmd + R"(,"command_token":7})",
       ""},
      {"empty entry", std::string(), invalid},
      {"not JSON", std::string("{"), invalid},
      {"device id of another serial",
       R"({"kind":"execution","device_id":"HALVORA-QEL-5678","serial_number":4043313716,)" + cmd + R"(,"command_token":7})",
       invalid},
      {"serial above 32 bits",
       R"({"kind":"execution","device_id":"HALVORA-QEL-1234","serial_number":4294967296,)" + cmd + R"(,"command_token":7})",
       "configuration error: Controller serial is invalid"},
      {"token 0",
       R"({"kind":"execution","device_id":"HALVORA-QEL-1234","serial_number":4043313716,)" + cmd + R"(,"command_token":0})",
       invalid},
      {"execution stored as a transfer",
       R"({"kind":"transfer","device_id":"HALVORA-QEL-1234","serial_number":4043313716,)" + cmd +
           R"(,"canonical_body":[],"transfer_id":1})",
       invalid},
      {"command no longer planned",
       R"({"kind":"execution","device_id":"HALVORA-QEL-1234","serial_number":4043313716,"command":{"type":"nope"},)"
       R"("command_token":7})",
       "invalid packet: 'nope' is not a Controller command"},
  };
  for (const auto& c : cases) {
    Journal j;
    j.store->secret = c.stored;
    auto loaded = load_pending_journal(j.mirror);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
      EXPECT_TRUE(j.mirror.loaded) << c.name;
      // An empty store still sets loaded, with no record.
      EXPECT_EQ(j.mirror.record.has_value(), c.stored.has_value()) << c.name;
    } else {
      EXPECT_EQ(loaded.error().message(), c.error) << c.name;
      // After a failure loaded stays false, so the mirror does not pass for an empty journal while
      // an entry of unknown meaning is still stored.
      EXPECT_FALSE(j.mirror.loaded) << c.name;
      EXPECT_EQ(j.store->secret, c.stored) << c.name;  // left untouched
    }
  }
}

TEST(JournalLoad, TransferBodyMustStillMatchItsCommand) {
  auto plan = plan_wired_mutation(config_set());
  ASSERT_TRUE(plan.ok());
  // Taken from the planner itself, so the stored body is exactly what the command encodes to at
  // load time.
  const auto& body = std::get<PlanTransfer>(*plan).canonical_body;
  PendingTransfer stored{kDevice, kSerial, config_set(), body, 9, std::nullopt};
  for (bool changed : {false, true}) {
    Journal j;
    PendingTransfer record = stored;
    if (changed) record.command = config_set("Fan");  // encodes to another body now
    // In the changed round the entry is well formed but holds the "Fan" command with the body of
    // "Pump". Planning the command again exposes the mismatch.
    j.store->secret = std::string(journal_stored_form(record)->view());
    EXPECT_EQ(load_pending_journal(j.mirror).ok(), !changed);
  }
  Journal j;
  // A store that cannot be read is an error, not an empty journal; otherwise a pending change
  // could be overlooked and a new one started.
  j.store->fail_read = true;
  EXPECT_EQ(load_pending_journal(j.mirror).error().message(),
            "configuration error: cannot load the controller pending-mutation journal: locked");
}
