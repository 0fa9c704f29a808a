/*
 * Turns a device error into the sentence shown to a person, and joins such a sentence to the words
 * of the step that failed. message() picks the wording from the alternative held in kind.
 * with_cause() works on finished text and recognises the "BLE " and "BLE error: " openings that
 * message() writes, so changing those openings also changes what gets shortened.
 */
#include "proto/device/core_error.hpp"

#include <cctype>
#include <cstdio>

namespace halvora::core {

namespace {
// Merges the lambdas into one overload set, so std::visit picks by type. With no catch-all lambda,
// a new alternative in Kind without its own line fails to compile.
template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string CoreError::message() const {
  return std::visit(
      Overload{
          [](const Ble& e) { return "BLE error: " + e.text; },
          [](const AdapterUnavailable& e) { return "BLE adapter unavailable: " + e.text; },
          [](const ScanTimeout&) { return std::string("BLE scan timeout"); },
          [](const ConnectionFailed& e) {
            return "BLE connection failed after " + std::to_string(e.attempts) + " attempts: " + e.error;
          },
          [](const DeviceNotFound& e) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(e.serial));
            return "BLE device not found: serial " + std::string(buf);
          },
          [](const SyncStalled& e) { return "BLE sync stalled after " + std::to_string(e.seconds) + "s"; },
          [](const SyncCancelled&) { return std::string("BLE sync cancelled"); },
          [](const Pairing& e) { return "BLE pairing failed: " + e.text; },
          [](const Storage& e) { return "storage error: " + e.text; },
          [](const Http& e) { return "HTTP request failed: " + e.error.text; },
          [](const InvalidPacket& e) { return "invalid packet: " + e.text; },
          [](const Config& e) { return "configuration error: " + e.text; },
          [](const OtaVerification& e) { return "OTA verification failed: " + e.text; },
      },
      kind);
}

namespace {

// Whether `text` starts with the words `words` (in any capitals), followed by a blank or a colon.
bool starts_with_words(std::string_view text, std::string_view words) {
  // The size test comes first, so text[words.size()] is in range. Text that ends right after the
  // words does not match.
  if (text.size() <= words.size() || (text[words.size()] != ' ' && text[words.size()] != ':')) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(words[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

}  // namespace

std::string with_cause(std::string_view prefix, std::string_view cause) {
  std::string out(prefix);
  std::string_view rest = cause;
  if (rest.substr(0, 4) == "BLE ") rest.remove_prefix(4);
  // The remainder keeps its blank or colon and the prefix keeps its own capitals: "Storage error"
  // over "storage error: full" gives "Storage error: full".
  if (starts_with_words(rest, prefix)) return out.append(rest.substr(prefix.size()));
  // A `Ble` error whose own first words end the prefix: "live read failed" over "BLE error: read
  // failed: x" reads "live read failed: x". Only a tail of two words or more counts.
  if (constexpr std::string_view ble = "BLE error: "; cause.substr(0, ble.size()) == ble) {
    const std::string_view inner = cause.substr(ble.size());
    // Tries the tails from longest to shortest: "live read failed" yields "read failed", then the
    // loop stops at the single word "failed".
    for (std::size_t space = prefix.find(' '); space != std::string_view::npos; space = prefix.find(' ', space + 1)) {
      const std::string_view tail = prefix.substr(space + 1);
      if (tail.find(' ') == std::string_view::npos) break;
      if (starts_with_words(inner, tail)) return out.append(inner.substr(tail.size()));
    }
  }
  return out.append(": ").append(cause);
}

}  // namespace halvora::core
