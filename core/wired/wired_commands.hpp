// Controller commands sent over the wire: planning (which changes are journaled), the frames under
// the command or transfer opcode, the terminal answer checked against its request, and the whole
// execution with the pending-mutation journal around it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/wired/pending_journal.hpp"
#include "core/wired/wired_reads.hpp"

namespace halvora::core::wired {

inline constexpr std::string_view kModbusRefusal =
    "Modbus configuration ships through the durable service queue, not this direct USB command";

// How a command is journaled: managed commands get a command token, typed configuration bodies a
// transfer id. Every command that passes planning has one of the two (the others have no terminal
// answer that could end a journal entry, so they are refused).
struct PlanExecution {};
struct PlanTransfer {
  std::vector<std::uint8_t> canonical_body;
  std::uint32_t requested_version = 0;  // 0: the command names none
};
using WiredMutationPlan = std::variant<PlanExecution, PlanTransfer>;

WiredResult<WiredMutationPlan> plan_wired_mutation(const OJson& command);

// Sends the command's frames over the cached session (the caller holds the cache's lock) and decodes
// the terminal reply. `token` is given exactly for the managed kinds.
WiredResult<WiredCommandOutcome> execute_wired_command(Cache& cache, const WiredTarget& target, const OJson& command,
                                                       std::uint8_t transfer_id, std::optional<std::uint32_t> token);

// The acknowledgement that ends a transfer, for the transfer id that was sent.
WiredResult<TransferOutcome> decode_transfer_result(std::span<const std::uint8_t> reply, std::uint8_t expected_id);

// Reads, checks and mirrors the stored journal (the caller holds the mirror's lock).
WiredStatus load_pending_journal(PendingMirror& mirror);

// Where a failed execution ended. Before sending, nothing of the command went out: the session did
// not open, the plan refused the command, or the journal could not take it (another change is
// pending). In the exchange the controller may have carried it out although no final answer came
// back; the journal then keeps it for the exact retry.
enum class ExecuteStep { before_sending, exchange };

struct ExecuteFailure {
  CoreError error;
  ExecuteStep step;
};

// The blocking work of one command execution: session, plan, journal, frames, resolve. The two locks
// are never held together.
Result<WiredCommandOutcome, ExecuteFailure> run_execute_command(const WiredTarget& target, const OJson& command,
                                                     std::mutex& session_lock, Cache& cache,
                                                     std::mutex& journal_lock, PendingMirror& journal);

}  // namespace halvora::core::wired
