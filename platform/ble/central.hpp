// The BLE central as the rest of the program sees it: adapters, peripherals, GATT characteristics and
// notifications, all asynchronous. One implementation talks to BlueZ over D-Bus (bluez_central.hpp).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace halvora::platform::ble {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// A failure reported by the Bluetooth stack. `name` keeps the D-Bus error name (for example
// "org.bluez.Error.NotConnected") so that callers can act on the kind of failure.
struct BleError {
  std::string name;
  std::string message;
  // What failed and what to try, in a person's words (ble_error_words): the form that ends up in
  // error texts. Never carries the D-Bus name.
  std::string text() const;
  // "name: message" as the stack gave them, for logs.
  std::string detail() const;
  // The ATT error code that bluetoothd put in the message ("Operation failed with ATT error: 0x0e").
  std::optional<std::uint8_t> att_code() const;
};

// The sentence for a D-Bus error name and its message: BlueZ's and the bus's errors and BlueZ's
// reason texts are told in plain words; a reason nobody listed keeps its own words, and an error
// without a name is its message.
std::string ble_error_words(std::string_view name, std::string_view message);

template <class T>
using BleResult = Result<T, BleError>;
using BleStatus = Result<void, BleError>;

// 48-bit Bluetooth address, most significant byte first (the order in which it is written).
using Address = std::array<std::uint8_t, 6>;

// "C0:12:34:56:78:9A": upper-case, colon-separated.
std::string address_text(const Address& a);
std::optional<Address> parse_address(std::string_view text);

// 128-bit UUID, bytes in the order of the text form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated, 36 characters.
  std::string text() const;
  // Accepts the 36-character form in either case, and 16-bit short forms ("180a").
  static std::optional<Uuid> parse(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// What the stack knows about an advertising peripheral.
struct PeripheralProperties {
  Address address{};
  std::optional<std::string> local_name;
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_data;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;
};

// One GATT characteristic found by service discovery. `handle` addresses it inside the
// implementation (for BlueZ its object path).
struct Characteristic {
  Uuid service;
  Uuid uuid;
  std::vector<std::string> flags;
  std::string handle;
};

enum class WriteType { WithResponse, WithoutResponse };

// While scanning, every advertisement heard is a DeviceDiscovered (a device new to the adapter) or a
// DeviceUpdated (one it knows, heard again: its signal strength, manufacturer or service data).
struct AdapterEvent {
  enum class Kind { DeviceDiscovered, DeviceUpdated, DeviceConnected, DeviceDisconnected };
  Kind kind;
  Address address;
};

// A stream of values pushed by the stack. next() gives nothing once the stream has ended.
template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Task<std::optional<T>> next() = 0;
};

using EventStream = Stream<AdapterEvent>;
using NotificationStream = Stream<std::vector<std::uint8_t>>;

// Every operation below may be abandoned by cancelling the awaiting task; the stack's reply, if it
// comes later, is then dropped.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual Address address() const = 0;
  // Nothing when the stack no longer knows the peripheral. A handle fresh from Adapter::peripherals()
  // may answer its first call with what the listing carried, without asking the stack again.
  virtual Task<BleResult<std::optional<PeripheralProperties>>> properties() = 0;
  // What the listing carried, taken at once without asking the stack: the answer that the first
  // properties() call would give. Nothing when the handle carries none (or it was taken already).
  virtual std::optional<PeripheralProperties> take_listed_properties() { return std::nullopt; }
  virtual Task<BleResult<bool>> is_connected() = 0;
  virtual Task<BleStatus> connect() = 0;
  virtual Task<BleStatus> disconnect() = 0;
  // Waits until the stack has resolved the GATT services, then records the characteristics.
  virtual Task<BleStatus> discover_services() = 0;
  // The characteristics recorded by the last discover_services() of this object.
  virtual std::vector<Characteristic> characteristics() const = 0;
  virtual Task<BleResult<std::vector<std::uint8_t>>> read(const Characteristic& c) = 0;
  virtual Task<BleStatus> write(const Characteristic& c, std::vector<std::uint8_t> value, WriteType type) = 0;
  // Turns notifications on; they stop when the stream is dropped.
  virtual Task<BleResult<std::unique_ptr<NotificationStream>>> subscribe(const Characteristic& c) = 0;
};

struct ScanFilter {
  std::vector<Uuid> services;  // empty: every advertiser
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string id() const = 0;
  virtual Task<BleResult<std::unique_ptr<EventStream>>> events() = 0;
  virtual Task<BleStatus> start_scan(const ScanFilter& filter) = 0;
  virtual Task<BleStatus> stop_scan() = 0;
  // Every peripheral the adapter knows, also those remembered from earlier scans.
  virtual Task<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Task<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

}  // namespace halvora::platform::ble
