// The pending-mutation journal: a controller change sent over the wire whose answer may be lost is
// recorded in the credential store before its first frame, so that only the identical command (with
// the same command token or transfer id) can be sent until the controller has answered it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"
#include "core/wired/wired_link.hpp"
#include "platform/secrets/secret_store.hpp"

namespace halvora::core::wired {

using OJson = nlohmann::ordered_json;

inline constexpr std::string_view kPendingMutationService = "app.halvora.desktop.qel-pending-mutation";
inline constexpr std::string_view kPendingMutationAccount = "active";
inline constexpr std::size_t kJournalMaxBytes = 65536;
inline constexpr std::string_view kUnknownOutcomeText =
    "A previous controller command has an unknown outcome. Retry that exact command before sending a different "
    "mutation.";

// A managed command (output, time, role) sent with a command token.
struct PendingExecution {
  std::string device_id;
  std::int64_t serial_number = 0;
  OJson command;  // exactly as the page sent it
  std::uint32_t command_token = 0;
};

// A typed configuration body sent as a BEGIN/DATA/COMMIT transfer.
struct PendingTransfer {
  std::string device_id;
  std::int64_t serial_number = 0;
  OJson command;
  std::vector<std::uint8_t> canonical_body;
  std::uint8_t transfer_id = 0;
  std::optional<std::uint32_t> requested_version;
};

using PendingSemanticMutation = std::variant<PendingExecution, PendingTransfer>;

// The controller's terminal answer to one wired command.
struct ExecutionOutcome {
  bool accepted = false;
  std::uint32_t command_token = 0;
  std::uint8_t command_op = 0;
  std::uint8_t channel = 0;
  std::optional<std::string> reason;  // the result code's name; none for success
};

struct TransferOutcome {
  bool accepted = false;
  bool recovered = false;
  std::uint8_t transfer_id = 0;
  std::string status;
  std::uint8_t detail = 0;
  std::uint32_t applied_version = 0;
};

using WiredCommandOutcome = std::variant<ExecutionOutcome, TransferOutcome>;

// {"kind":"execution",...} or {"kind":"transfer",...}, keys in the order the page reads them.
OJson outcome_json(const WiredCommandOutcome& outcome);

// The credential-store entry behind the journal. The program uses the system store; tests put in
// their own to play store failures.
class JournalKeychain {
 public:
  virtual ~JournalKeychain() = default;
  virtual Result<platform::secrets::Entry, platform::secrets::StoreError> open();
  virtual Result<SecretBytes, platform::secrets::StoreError> read(const platform::secrets::Entry& entry);
  virtual Result<void, platform::secrets::StoreError> write(const platform::secrets::Entry& entry,
                                                            std::span<const std::uint8_t> secret);
  virtual Result<void, platform::secrets::StoreError> remove(const platform::secrets::Entry& entry);
};

// The in-memory mirror of the journal. Once `loaded`, it equals the stored entry: the entry is written
// before the mirror takes a record and deleted before the mirror drops it. `broken` is set when a
// holder of its lock ended abnormally; the journal is then unusable until the program restarts.
struct PendingMirror {
  std::optional<PendingSemanticMutation> record;
  bool loaded = false;
  bool broken = false;
  std::shared_ptr<JournalKeychain> keychain = std::make_shared<JournalKeychain>();
};

// What a transfer needs from the journal for its resolve.
struct TransferContext {
  std::optional<std::uint32_t> requested_version;
  bool reused = false;
  std::uint8_t transfer_id = 0;
};

// Any value in 1..0xFFFFFFFD from the secure random source.
std::uint32_t draw_command_token();
// Any byte from the secure random source, 0 included.
std::uint8_t draw_transfer_id();

// JSON equality with numbers compared by kind and value (1 and 1.0 differ) and objects as key sets.
bool same_json(const OJson& a, const OJson& b);

// The stored form, keys in their fixed order, without white space.
Result<SecretString> journal_stored_form(const PendingSemanticMutation& record);
// Parses the stored form: keys in any order, unknown keys ignored, a repeated key refused; nothing
// but white space may follow the object. The error is the reader's own words.
Result<PendingSemanticMutation> journal_load(std::span<const std::uint8_t> bytes);

WiredResult<platform::secrets::Entry> open_journal_entry(JournalKeychain& keychain);
WiredStatus journal_store(JournalKeychain& keychain, const PendingSemanticMutation& record);
// An entry that is already gone counts as cleared.
WiredStatus journal_clear(JournalKeychain& keychain);

// The caller holds the mirror's lock for each of these.
WiredResult<std::uint32_t> journal_begin_execution(PendingMirror& mirror, const std::string& device_id,
                                                   std::int64_t serial, const OJson& command);
WiredResult<TransferContext> journal_begin_transfer(PendingMirror& mirror, const std::string& device_id,
                                                    std::int64_t serial, const OJson& command,
                                                    std::span<const std::uint8_t> canonical_body,
                                                    std::optional<std::uint32_t> requested_version);
// A failure outcome keeps the entry (the controller may or may not have acted); "COMMAND_BUSY" keeps it
// for the retry; every other result ends it. The error is a failed delete.
WiredStatus journal_resolve_execution(PendingMirror& mirror, std::uint32_t command_token,
                                      const WiredResult<WiredCommandOutcome>& outcome);
// May mark the outcome accepted and recovered (the requested version was applied by the attempt whose
// answer was lost); every acknowledgement of this transfer ends the entry.
WiredStatus journal_resolve_transfer(PendingMirror& mirror, const TransferContext& context,
                                     WiredResult<WiredCommandOutcome>& outcome);

}  // namespace halvora::core::wired
