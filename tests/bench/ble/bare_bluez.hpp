// The floor of the BLE benchmarks: a bare, single-threaded BlueZ client on sdbus-c++, the D-Bus
// library of the program, with nothing of the program's own. Each benchmark's floor is a small
// executable on it that makes the D-Bus calls the program makes, in the same order, against the same
// BlueZ look-alike, so that what separates the two is the program's own cost.
//
// Method calls are synchronous (the library's sd_bus_call); signals that arrive meanwhile are queued by
// the bus and handed to the listeners by the event loop (run_for, run_until, drain). Values are read
// straight from the messages, without a Variant per value. Every call throws sdbus::Error or
// std::runtime_error on failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace halvora::bench::bare {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

inline constexpr const char* kAdapterPath = "/org/bluez/hci0";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

// A property value. Integers of every width become int64; object paths strings; a{qv} of byte arrays
// (manufacturer data) a map; other types are left out when read.
using Value = std::variant<bool, std::int64_t, std::string, std::vector<std::string>, Bytes, std::map<std::uint16_t, Bytes>>;

// The properties of one interface, in the order the message holds them (a dozen or so: a flat list).
struct Props {
  std::vector<std::pair<std::string, Value>> items;

  const Value* find(std::string_view name) const {
    for (auto& [k, v] : items)
      if (k == name) return &v;
    return nullptr;
  }
  template <class T>
  const T* get(std::string_view name) const {
    auto* v = find(name);
    return v == nullptr ? nullptr : std::get_if<T>(v);
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
};

struct Interfaces {
  std::vector<std::pair<std::string, Props>> items;
  const Props* find(std::string_view iface) const {
    for (auto& [k, v] : items)
      if (k == iface) return &v;
    return nullptr;
  }
};

using Objects = std::vector<std::pair<std::string, Interfaces>>;

// A device path's Bluetooth address: /org/bluez/hci0/dev_C0_00_00_00_00_01 -> C0:00:00:00:00:01.
std::string address_of(std::string_view device_path);
// The device path of an address on the adapter.
std::string device_path(const std::string& address);
// The manufacturer data of `company` in Device1 properties, or null.
const Bytes* manufacturer_data(const Props& device, std::uint16_t company = 0xFFFF);
// The serial number at the start of a Halvora advertisement (little-endian, 4 bytes), when there is one.
std::optional<std::uint32_t> advertised_serial(const Props& device);

// A GATT value notification: the characteristic's path and the value.
struct Notification {
  std::string path;
  Bytes value;
};

class Bluez {
 public:
  using AddedListener = std::function<void(const std::string& path, const Interfaces&)>;
  using ChangedListener = std::function<void(const std::string& path, const std::string& iface, const Props&)>;

  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set), with matches for InterfacesAdded on "/" and
  // PropertiesChanged under /org/bluez. Notifications (Value changes of a characteristic) and
  // ServicesResolved = true of devices are kept for the wait functions below.
  Bluez();
  ~Bluez();
  Bluez(const Bluez&) = delete;
  Bluez& operator=(const Bluez&) = delete;

  sdbus::IConnection& connection() { return *conn_; }

  // Signal listeners (one of each; setting another replaces it); run by the event loop.
  void on_interfaces_added(AddedListener f) { added_ = std::move(f); }
  void on_properties_changed(ChangedListener f) { changed_ = std::move(f); }

  // The event loop: handles signals for `d`; until `done` holds (false when `limit` passes first);
  // what is queued, without waiting.
  void run_for(Millis d);
  bool run_until(const std::function<bool()>& done, Millis limit);
  void drain();

  // org.bluez.Adapter1 of hci0 (or `adapter`).
  // {"Transport": "le", "DuplicateData": true}, the program's filter: every advertisement heard is a
  // PropertiesChanged signal.
  void set_discovery_filter_le(const std::string& adapter = kAdapterPath);
  void start_discovery(const std::string& adapter = kAdapterPath);
  void stop_discovery(const std::string& adapter = kAdapterPath);
  // Filter (LE), start, `window` of signals, stop: one scan window.
  void scan_window(Millis window, const std::string& adapter = kAdapterPath);

  // org.freedesktop.DBus.ObjectManager.GetManagedObjects of org.bluez.
  Objects managed_objects();
  // org.freedesktop.DBus.Properties.Get of a property (nullopt for a type left out), and GetAll.
  std::optional<Value> get_property(const std::string& path, const char* iface, const char* name);
  Props get_all(const std::string& path, const char* iface);

  // The first device of the adapter (GetManagedObjects) whose Device1 properties `match`; empty when none.
  std::string find_device(const std::function<bool(const Props&)>& match, const std::string& adapter = kAdapterPath);
  // One scan window, then the device advertising `serial` (throws when not heard).
  std::string scan_for_serial(std::uint32_t serial, Millis window, const std::string& adapter = kAdapterPath);

  // org.bluez.Device1.
  void connect(const std::string& device);
  void disconnect(const std::string& device);
  // Connect, then ServicesResolved, as the program waits for it: GetAll of Device1 (which must say
  // Connected), or else the PropertiesChanged that sets it, within `limit`.
  void connect_resolved(const std::string& device, Millis limit = Millis(30000));
  // The device of `address` among those the adapter knows (GetManagedObjects); throws when none.
  std::string lookup_device(const std::string& address, const std::string& adapter = kAdapterPath);
  // Device1.Connected (Get).
  bool is_connected(const std::string& device);
  // Disconnect when Connected (Get) says so, as the program ends a link.
  void disconnect_if_connected(const std::string& device);
  // The characteristics under a device (GetManagedObjects): UUID -> path.
  std::map<std::string, std::string> characteristics(const std::string& device);
  // The one characteristic with `uuid` under a device (GetManagedObjects); throws when none.
  std::string characteristic(const std::string& device, const std::string& uuid);

  // org.bluez.GattCharacteristic1. `type` of a write: "request" (acknowledged) or "command".
  Bytes read_value(const std::string& characteristic);
  void write_value(const std::string& characteristic, const Bytes& value, const char* type = "request");
  void start_notify(const std::string& characteristic);
  void stop_notify(const std::string& characteristic);
  // StopNotify sent without waiting for (or wanting) a reply, as the program ends a subscription.
  void stop_notify_no_reply(const std::string& characteristic);

  // The notifications received so far (oldest first); forgetting them.
  std::vector<Notification>& notifications() { return notes_; }
  void clear_notifications() { notes_.clear(); }
  // The first notification of `characteristic` (any when empty) for which `match` holds, removed with
  // those before it; waits up to `limit` for it and throws when none comes.
  Bytes wait_notification(const std::string& characteristic, const std::function<bool(const Bytes&)>& match,
                          Millis limit = Millis(30000));

  // Sends one method call on org.bluez and waits for its reply (the building block of the above).
  sdbus::MethodReply call(const std::string& path, const char* iface, const char* method,
                          const std::function<void(sdbus::MethodCall&)>& fill = {});

 private:
  sdbus::IProxy& proxy(const std::string& path);
  void on_signal(sdbus::Message& msg);

  std::unique_ptr<sdbus::IConnection> conn_;
  std::vector<sdbus::Slot> matches_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  AddedListener added_;
  ChangedListener changed_;
  std::vector<Notification> notes_;
  std::vector<std::string> resolved_;  // devices whose ServicesResolved became true
};

// Reading values straight from a message, at its read position.
Props read_props(sdbus::Message& msg);            // a{sv}
Interfaces read_interfaces(sdbus::Message& msg);  // a{sa{sv}}
Objects read_objects(sdbus::Message& msg);        // a{oa{sa{sv}}}

// Hex text of bytes, and bytes of hex text (throws on a bad digit).
std::string to_hex(const Bytes& b);
Bytes from_hex(std::string_view hex);

}  // namespace halvora::bench::bare
