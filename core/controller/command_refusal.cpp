/*
 * Turns a controller's answers into records and readable text. refusal_of reduces one notification
 * to the refusal of a given opcode, and next_command_refusal runs it over a stream until a match,
 * the end of the stream or the deadline. The text functions hold no state: transfer_ack_text
 * combines the words for a status and a detail byte, and result_code_name covers the result codes
 * of single frames.
 */
#include "core/controller/command_refusal.hpp"

#include "core/async/timeout.hpp"

namespace halvora::core::controller {

namespace {

std::string_view status_text(protocol::AckStatus status) {
  using S = protocol::AckStatus;
  switch (status) {
    case S::Ok: return "applied";
    case S::Busy: return "another transfer session is already open";
    case S::StaleVersion: return "payload version is not newer than the stored one";
    case S::Crc: return "body CRC-32 did not match the COMMIT";
    case S::Incomplete: return "the device is missing body bytes";
    case S::Length: return "a frame or total_len broke the bounds";
    case S::Opcode: return "the firmware does not support this opcode";
    case S::TransferId: return "the device is not holding this transfer id — the session timed out or never began";
    case S::Apply: return "the body decoded but the apply module refused it";
  }
  return "unknown status";
}

std::optional<std::string_view> detail_text(std::uint8_t detail) {
  switch (detail) {
    case 10: return "out of scratch memory";
    case 11: return "too many distinct register maps";
    case 12: return "too many registers";
    case 13: return "applied but not saved — the change is lost on reboot";
    case 14:
      return "DC_CONTINUOUS_ACK_REQUIRED — the Controller refused a continuous-drive type on the DC rail. Continuous "
             "current burns a DC latching solenoid. Confirm the DC continuous warning in the app and send the setup "
             "again";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<protocol::CommandResultRecord> refusal_of(std::span<const std::uint8_t> notification,
                                                        std::uint8_t opcode) {
  auto record = protocol::decode_command_result(notification);
  if (!record) return std::nullopt;
  // A record with another token or opcode answers a different frame, so it is passed over and the
  // caller keeps waiting.
  if (record->token != kRefusalToken || record->opcode != opcode) return std::nullopt;
  return *record;
}

async::Task<std::optional<protocol::CommandResultRecord>> next_command_refusal(
    platform::ble::NotificationStream& stream, std::uint8_t opcode, std::chrono::steady_clock::duration limit) {
  // The deadline is fixed once, so unrelated notifications use up the limit instead of restarting
  // it: with 1500 ms and a stray record after 400 ms, the next wait gets at most 1100 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto next = co_await async::with_timeout(stream.next(), left);
    if (!next || !*next) co_return std::nullopt;  // the limit passed, or the stream ended
    if (auto record = refusal_of(**next, opcode)) co_return record;
  }
}

std::optional<std::string> result_code_name(std::int8_t code) {
  if (code == 0) return std::nullopt;
  auto name = protocol::command_result_code_name(code);
  // A non-zero code without a known name still gives text, so a caller that has ruled out 0 can
  // dereference the result.
  return std::string(name.value_or("UNKNOWN"));
}

std::string transfer_ack_text(protocol::AckStatus status, std::uint8_t detail) {
  // This pair must be caught before the lookups, because the general words for Apply say the body
  // was refused while here it took effect.
  if (status == protocol::AckStatus::Apply && detail == 13)
    return "applied but not saved — the controller could not store the change; it is active until reboot. Retry, "
           "and service the unit if it persists";
  const std::string s(status_text(status));
  if (detail == 0) return s;
  // Detail 14 is a complete message and replaces the status words. Other known details are
  // appended in brackets, and an unlisted one such as 40 becomes "(detail 40)".
  if (detail == 14) return std::string(*detail_text(14));
  if (auto text = detail_text(detail)) return s + " (" + std::string(*text) + ")";
  return s + " (detail " + std::to_string(detail) + ")";
}

}  // namespace halvora::core::controller
