// The error of all BLE and wired device code, with the sentence each failure shows to the person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvora::core {

// The HTTP client's error as carried by CoreError; only its text is ever shown.
struct HttpError {
  std::string text;
};

// What the Bluetooth stack itself reported under a failure, kept beside the words that tell it to the
// person, so that callers decide on the kind of failure and never on those words: the D-Bus error
// name ("org.bluez.Error.NotPermitted"), bluetoothd's reason as it gave it (the error's message:
// "Not Paired", "le-connection-abort-by-local", "Insufficient Authentication") and the ATT error code
// when the reason carries one ("Operation failed with ATT error: 0x05").
struct StackCause {
  std::string name;
  std::string reason;
  std::optional<std::uint8_t> att;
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
  // Set when the failure came from the Bluetooth stack; never part of the display text.
  std::optional<StackCause> stack;

  template <class K>
  CoreError(K k) : kind(std::move(k)) {}
  template <class K>
  CoreError(K k, StackCause cause) : kind(std::move(k)), stack(std::move(cause)) {}

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }

  std::string message() const;
};

// A step's own words and the failure under it as one text: "prefix: cause", except that a cause
// which starts by restating the prefix (after an optional "BLE ") says it once:
//   with_cause("connection failed", "BLE connection failed after 3 attempts: x")
//     -> "connection failed after 3 attempts: x"
//   with_cause("pairing failed", "BLE pairing failed: x")  ->  "pairing failed: x"
// and a `Ble` error whose first words end the prefix drops them and its own prefix:
//   with_cause("live read failed", "BLE error: read failed: x")  ->  "live read failed: x"
std::string with_cause(std::string_view prefix, std::string_view cause);

}  // namespace halvora::core
