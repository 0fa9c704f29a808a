#include "proto/device/core_error.hpp"

#include <cctype>
#include <cstdio>

namespace halvora::core {

namespace {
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

std::string with_cause(std::string_view prefix, std::string_view cause) {
  std::string_view rest = cause;
  if (rest.substr(0, 4) == "BLE ") rest.remove_prefix(4);
  bool restates = rest.size() > prefix.size() && (rest[prefix.size()] == ' ' || rest[prefix.size()] == ':');
  for (std::size_t i = 0; restates && i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(rest[i]), b = static_cast<unsigned char>(prefix[i]);
    restates = std::tolower(a) == std::tolower(b);
  }
  std::string out(prefix);
  if (restates) return out.append(rest.substr(prefix.size()));
  return out.append(": ").append(cause);
}

}  // namespace halvora::core
