// The error of all BLE and wired device code, with the sentence each failure shows to the person.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace halvora::core {

// The HTTP client's error as carried by CoreError; only its text is ever shown.
struct HttpError {
  std::string text;
};

struct CoreError {
  struct Ble { std::string text; };
  struct AdapterUnavailable { std::string text; };
  struct ScanTimeout {};
  struct ConnectionFailed { std::uint32_t attempts; std::string error; };
  struct DeviceNotFound { std::uint64_t serial; };
  struct SyncStalled { std::uint64_t seconds; };
  struct SyncCancelled {};
  struct Pairing { std::string text; };
  struct Storage { std::string text; };
  struct Http { HttpError error; };
  struct InvalidPacket { std::string text; };
  struct Config { std::string text; };
  struct OtaVerification { std::string text; };

  using Kind = std::variant<Ble, AdapterUnavailable, ScanTimeout, ConnectionFailed, DeviceNotFound,
                            SyncStalled, SyncCancelled, Pairing, Storage, Http, InvalidPacket, Config,
                            OtaVerification>;
  Kind kind;

  template <class K>
  CoreError(K k) : kind(std::move(k)) {}

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }

  std::string message() const;
};

// A step's own words and the failure under it as one text: "prefix: cause", except that a cause
// which starts by restating the prefix (after an optional "BLE ") says it once:
//   with_cause("connection failed", "BLE connection failed after 3 attempts: x")
//     -> "connection failed after 3 attempts: x"
//   with_cause("pairing failed", "BLE pairing failed: x")  ->  "pairing failed: x"
std::string with_cause(std::string_view prefix, std::string_view cause);

}  // namespace halvora::core
