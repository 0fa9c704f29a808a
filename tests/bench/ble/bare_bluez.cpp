/*
 * Turns BlueZ's D-Bus traffic into plain values and drives scanning, connecting and GATT access
 * over one system bus connection. Method calls go through call() on a cached proxy, and replies
 * and signals are decoded by the same readers, which consume a message strictly front to back.
 * Signals take another path: the event loop in run_until hands them to on_signal, which queues
 * notifications and resolved devices and then runs the listeners. connect_resolved and
 * wait_notification are predicates over those queues, so they make progress just while the loop
 * runs. The queues have no lock, so an object belongs to one thread.
 */
#include "tests/bench/ble/bare_bluez.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <stdexcept>

namespace halvora::bench::bare {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Reading moves the message's position forward, so successive calls must follow the order of the
// signature.
template <class T>
T take(sdbus::Message& msg) {
  T v{};
  msg >> v;
  return v;
}

// Calls `entry` once per entry of the a{...} at the read position; `sig` is an entry's signature.
template <class F>
void entries(sdbus::Message& msg, const std::string& sig, F entry) {
  // `entry` must consume exactly one key and one value, skipped ones included; otherwise
  // exitDictEntry finds unread data and fails.
  if (msg.enterContainer("{" + sig + "}")) {
    while (msg.enterDictEntry(sig)) {
      entry();
      msg.exitDictEntry();
    }
    // The loop ends when enterDictEntry finds no further entry, which leaves the message flagged
    // as failed. The flag is cleared so that the reads after this container start from a good
    // state.
    msg.clearFlags();
    msg.exitContainer();
  }
  msg.clearFlags();
}

// Expects the position to be inside the variant already, with `sig` as its contents. An unlisted
// signature gives nullopt with nothing consumed, so read_variant asks readable() first.
std::optional<Value> read_contents(sdbus::Message& msg, const std::string& sig) {
  if (sig.size() == 1) {
    switch (sig[0]) {
      case 'b': return Value(take<bool>(msg));
      // Integers of every width are stored as int64, so a caller uses get<std::int64_t> without
      // knowing the width on the wire.
      case 'y': return Value(std::int64_t(take<std::uint8_t>(msg)));
      case 'n': return Value(std::int64_t(take<std::int16_t>(msg)));
      case 'q': return Value(std::int64_t(take<std::uint16_t>(msg)));
      case 'i': return Value(std::int64_t(take<std::int32_t>(msg)));
      case 'u': return Value(std::int64_t(take<std::uint32_t>(msg)));
      case 'x': return Value(take<std::int64_t>(msg));
      case 't': return Value(std::int64_t(take<std::uint64_t>(msg)));
      case 's': return Value(take<std::string>(msg));
      case 'o': return Value(std::string(take<sdbus::ObjectPath>(msg)));
      default: return std::nullopt;
    }
  }
  if (sig == "ay") return Value(take<Bytes>(msg));
  if (sig == "as") return Value(take<std::vector<std::string>>(msg));
  if (sig == "ao") {
    std::vector<std::string> out;
    for (auto& p : take<std::vector<sdbus::ObjectPath>>(msg)) out.push_back(std::move(p));
    return Value(std::move(out));
  }
  if (sig == "a{qv}") {
    std::map<std::uint16_t, Bytes> out;
    entries(msg, "qv", [&] {
      const auto company = take<std::uint16_t>(msg);
      std::string type, contents;
      msg.peekType(type, contents);
      // peekType reports the signature without moving the position. An entry that is not a byte
      // array is still read in full, which keeps the position at the end of the dict entry for
      // exitDictEntry.
      if (contents == "ay") {
        msg.enterVariant("ay");
        out[company] = take<Bytes>(msg);
        msg.exitVariant();
      } else {
        (void)take<sdbus::Variant>(msg);
      }
    });
    return Value(std::move(out));
  }
  return std::nullopt;
}

// Must accept the same signatures as read_contents decodes. One accepted here but not decoded
// there would leave its variant entered and unread, and exitVariant would fail.
bool readable(const std::string& sig) {
  return (sig.size() == 1 && std::string_view("bynqiuxtso").find(sig[0]) != std::string_view::npos) || sig == "ay" ||
         sig == "as" || sig == "ao" || sig == "a{qv}";
}

// The variant at the read position; a type left out is read past.
std::optional<Value> read_variant(sdbus::Message& msg) {
  std::string type, contents;
  msg.peekType(type, contents);
  if (!readable(contents)) {
    (void)take<sdbus::Variant>(msg);
    return std::nullopt;
  }
  msg.enterVariant(contents);
  auto v = read_contents(msg, contents);
  msg.exitVariant();
  return v;
}

}  // namespace

Props read_props(sdbus::Message& msg) {
  Props out;
  // A property of an unreadable type is missing from the result, just as if it had not been sent;
  // read_variant has still moved past it, so the next entry reads correctly.
  entries(msg, "sv", [&] {
    auto name = take<std::string>(msg);
    if (auto v = read_variant(msg)) out.items.emplace_back(std::move(name), std::move(*v));
  });
  return out;
}

Interfaces read_interfaces(sdbus::Message& msg) {
  Interfaces out;
  entries(msg, "sa{sv}", [&] {
    // The key is taken in a statement of its own because the evaluation order of function
    // arguments is unspecified, and it must be read before the properties that follow it.
    auto iface = take<std::string>(msg);
    out.items.emplace_back(std::move(iface), read_props(msg));
  });
  return out;
}

Objects read_objects(sdbus::Message& msg) {
  Objects out;
  entries(msg, "oa{sa{sv}}", [&] {
    std::string path = take<sdbus::ObjectPath>(msg);
    out.emplace_back(std::move(path), read_interfaces(msg));
  });
  return out;
}

std::string address_of(std::string_view device_path) {
  // The offset 5 is the length of "/dev_". Text without that marker is used whole, with its
  // underscores still turned into colons.
  const auto at = device_path.rfind("/dev_");
  std::string out(at == std::string_view::npos ? device_path : device_path.substr(at + 5));
  std::replace(out.begin(), out.end(), '_', ':');
  return out;
}

// The reverse of address_of, for the default adapter alone: C0:00:00:00:00:01 becomes
// /org/bluez/hci0/dev_C0_00_00_00_00_01.
std::string device_path(const std::string& address) {
  std::string out = std::string(kAdapterPath) + "/dev_" + address;
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

// The result points into `device` and is valid only while those properties live unchanged.
const Bytes* manufacturer_data(const Props& device, std::uint16_t company) {
  auto* m = device.get<std::map<std::uint16_t, Bytes>>("ManufacturerData");
  if (m == nullptr) return nullptr;
  auto it = m->find(company);
  return it == m->end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> advertised_serial(const Props& device) {
  auto* p = manufacturer_data(device);
  if (p == nullptr || p->size() < 4) return std::nullopt;
  // Bytes 01 02 03 04 give 0x04030201; bytes after the fourth are ignored. Each byte is widened to
  // unsigned before its shift, since a top byte of 0x80 or more shifted as an int would reach the
  // sign bit.
  return std::uint32_t((*p)[0]) | std::uint32_t((*p)[1]) << 8 | std::uint32_t((*p)[2]) << 16 |
         std::uint32_t((*p)[3]) << 24;
}

std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    // High half first, in lower case: 0x0A gives "0a".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Bytes from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("not a hex digit");
  };
  // Both cases of digit are accepted, so "0aFF" gives the bytes 0A FF. Empty text gives no bytes,
  // and a "0x" prefix throws at the x.
  if (hex.size() % 2) throw std::runtime_error("odd number of hex digits");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  return out;
}

Bluez::Bluez() : conn_(sdbus::createSystemBusConnection()) {
  // The handler captures `this`, which is why the object can't be copied. The slots kept in
  // matches_ hold the subscriptions open.
  auto handler = [this](sdbus::Message& msg) { on_signal(msg); };
  matches_.push_back(conn_->addMatch(
      "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',path='/'", handler));
  matches_.push_back(conn_->addMatch(
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path_namespace='/org/bluez'",
      handler));
}

// The matches end here, in the body, while the queues and listeners that their handler uses still
// exist; the proxies go before the connection they were made on.
Bluez::~Bluez() {
  matches_.clear();
  proxies_.clear();
}

void Bluez::on_signal(sdbus::Message& msg) {
  try {
    const std::string member = msg.getMemberName();
    if (member == "PropertiesChanged") {
      const std::string path = msg.getPath();
      const auto iface = take<std::string>(msg);
      const Props props = read_props(msg);
      if (iface == kCharIface) {
        // The queues are filled before changed_ runs, so a listener already finds the notification
        // in notes_.
        if (auto* v = props.get<Bytes>("Value")) notes_.push_back({path, *v});
      } else if (iface == kDeviceIface) {
        // Only a change to true is recorded. An entry therefore outlives the link it came from,
        // and connect_resolved removes old ones before connecting.
        if (auto* r = props.get<bool>("ServicesResolved"); r != nullptr && *r) resolved_.push_back(path);
      }
      if (changed_) changed_(path, iface, props);
    } else if (member == "InterfacesAdded") {
      // The new object's path is the first argument of the signal; the signal's own path is the
      // object manager's "/".
      const std::string path = take<sdbus::ObjectPath>(msg);
      const Interfaces ifaces = read_interfaces(msg);
      if (added_) added_(path, ifaces);
    }
  } catch (const sdbus::Error&) {
    // a malformed signal is not ours
  }
}

namespace {

// Waits for the bus's descriptor, up to `until` or the bus's own timeout; false when `until` has passed.
bool poll_until(sdbus::IConnection& conn, Clock::time_point until) {
  const auto now = Clock::now();
  if (now >= until) return false;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  const auto pd = conn.getEventLoopPollData();
  // The bus may need attention before `until`, for a timeout of its own, so the shorter wait wins.
  if (auto rel = pd.getRelativeTimeout()) wait = std::min<std::chrono::nanoseconds>(wait, *rel);
  // ppoll takes seconds and nanoseconds apart: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
  // The outcome of ppoll is not needed: after data, a timeout or an interruption the caller
  // processes the bus and looks at the clock again.
  pollfd p{pd.fd, pd.events, 0};
  ::ppoll(&p, 1, &ts, nullptr);
  return true;
}

}  // namespace

bool Bluez::run_until(const std::function<bool()>& done, Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Everything pending is handled before the wait, because messages the bus has already read
    // into its queue no longer make the descriptor readable. It also means that a limit of zero
    // still handles what is queued.
    while (conn_->processPendingRequest()) {
    }
    if (done && done()) return true;
    // An empty `done` makes this a plain timed run that ends with false. `done` can be called
    // twice in the last pass, so it must bear repeating.
    if (!poll_until(*conn_, deadline)) return done && done();
  }
}

void Bluez::run_for(Millis d) { run_until({}, d); }

void Bluez::drain() {
  while (conn_->processPendingRequest()) {
  }
}

sdbus::IProxy& Bluez::proxy(const std::string& path) {
  // The first use of a path inserts an empty pointer, filled on the next line; if creating the
  // proxy throws, the empty entry makes the next call try again. Proxies stay until the
  // destructor.
  auto& p = proxies_[path];
  if (!p) p = sdbus::createProxy(*conn_, kService, path);
  return *p;
}

sdbus::MethodReply Bluez::call(const std::string& path, const char* iface, const char* method,
                               const std::function<void(sdbus::MethodCall&)>& fill) {
  auto& p = proxy(path);
  auto msg = p.createMethodCall(iface, method);
  // `fill` appends the arguments in the order of the method's signature; leave it empty for a
  // method without any.
  if (fill) fill(msg);
  return p.callMethod(msg);
}

void Bluez::set_discovery_filter_le(const std::string& adapter) {
  call(adapter, kAdapterIface, "SetDiscoveryFilter", [](sdbus::MethodCall& m) {
    m << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))},
                                                {"DuplicateData", sdbus::Variant(true)}};
  });
}

void Bluez::start_discovery(const std::string& adapter) { call(adapter, kAdapterIface, "StartDiscovery"); }
void Bluez::stop_discovery(const std::string& adapter) { call(adapter, kAdapterIface, "StopDiscovery"); }

void Bluez::scan_window(Millis window, const std::string& adapter) {
  // The filter goes first so that discovery starts with it in force. Signals that come in during
  // the StopDiscovery call wait for the next run of the loop.
  set_discovery_filter_le(adapter);
  start_discovery(adapter);
  run_for(window);
  stop_discovery(adapter);
}

Objects Bluez::managed_objects() {
  auto reply = call("/", kObjectManager, "GetManagedObjects");
  return read_objects(reply);
}

std::optional<Value> Bluez::get_property(const std::string& path, const char* iface, const char* name) {
  auto reply = call(path, kProperties, "Get", [&](sdbus::MethodCall& m) { m << iface << name; });
  return read_variant(reply);
}

std::string Bluez::find_device(const std::function<bool(const Props&)>& match, const std::string& adapter) {
  for (auto& [path, ifaces] : managed_objects()) {
    const Props* device = ifaces.find(kDeviceIface);
    if (device == nullptr) continue;
    // Adapter is an object path on the wire, which read_contents stores as a string, so it
    // compares directly with `adapter`.
    const auto* owner = device->get<std::string>("Adapter");
    if (owner != nullptr && *owner == adapter && match(*device)) return path;
  }
  return {};
}

std::string Bluez::scan_for_serial(std::uint32_t serial, Millis window, const std::string& adapter) {
  scan_window(window, adapter);
  // The search asks BlueZ for its objects after the window and does not use the signals heard in
  // it. A device without a readable serial yields nullopt, which equals no number, not even 0.
  auto path = find_device([serial](const Props& d) { return advertised_serial(d) == serial; }, adapter);
  if (path.empty()) throw std::runtime_error("device not heard");
  return path;
}

void Bluez::connect(const std::string& device) { call(device, kDeviceIface, "Connect"); }
void Bluez::disconnect(const std::string& device) { call(device, kDeviceIface, "Disconnect"); }

Props Bluez::get_all(const std::string& path, const char* iface) {
  auto reply = call(path, kProperties, "GetAll", [&](sdbus::MethodCall& m) { m << iface; });
  return read_props(reply);
}

std::string Bluez::lookup_device(const std::string& address, const std::string& adapter) {
  auto path = find_device(
      [&](const Props& d) {
        auto* a = d.get<std::string>("Address");
        // The comparison is exact, so the address must have the same letter case as BlueZ's
        // Address property.
        return a != nullptr && *a == address;
      },
      adapter);
  if (path.empty()) throw std::runtime_error("peripheral " + address + " no longer available");
  return path;
}

bool Bluez::is_connected(const std::string& device) {
  auto v = get_property(device, kDeviceIface, "Connected");
  // A value left out or of another type counts as not connected.
  return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

void Bluez::disconnect_if_connected(const std::string& device) {
  if (is_connected(device)) disconnect(device);
}

void Bluez::connect_resolved(const std::string& device, Millis limit) {
  // Drops every earlier record of this device, so that a resolution from a previous link can't end
  // the wait below.
  std::erase(resolved_, device);
  connect(device);
  const Props now = get_all(device, kDeviceIface);
  auto* connected = now.get<bool>("Connected");
  if (connected == nullptr || !*connected) throw std::runtime_error(device + " is not connected");
  // Covers services that were resolved by the time of the GetAll, when no further signal need
  // come. Otherwise the loop waits for on_signal to add the device to resolved_.
  if (auto* r = now.get<bool>("ServicesResolved"); r != nullptr && *r) return;
  if (!run_until([&] { return std::find(resolved_.begin(), resolved_.end(), device) != resolved_.end(); }, limit))
    throw std::runtime_error("services of " + device + " not resolved");
}

std::map<std::string, std::string> Bluez::characteristics(const std::string& device) {
  std::map<std::string, std::string> out;
  // The closing slash keeps out a device whose path merely begins with the same text. When two
  // characteristics share a UUID, emplace keeps the first one listed.
  const std::string prefix = device + "/";
  for (auto& [path, ifaces] : managed_objects()) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto* c = ifaces.find(kCharIface))
      if (auto* uuid = c->get<std::string>("UUID")) out.emplace(*uuid, path);
  }
  return out;
}

std::string Bluez::characteristic(const std::string& device, const std::string& uuid) {
  // Each lookup fetches the whole object tree again; to find several, call characteristics() once
  // and use its map.
  auto all = characteristics(device);
  auto it = all.find(uuid);
  if (it == all.end()) throw std::runtime_error("no characteristic " + uuid + " under " + device);
  return it->second;
}

Bytes Bluez::read_value(const std::string& characteristic) {
  auto reply = call(characteristic, kCharIface, "ReadValue",
                    [](sdbus::MethodCall& m) { m << std::map<std::string, sdbus::Variant>{}; });
  return take<Bytes>(reply);
}

void Bluez::write_value(const std::string& characteristic, const Bytes& value, const char* type) {
  // The arguments are the bytes and then the options, as WriteValue expects. The D-Bus reply is
  // awaited for a "command" as well; the type concerns the write over the air.
  call(characteristic, kCharIface, "WriteValue", [&](sdbus::MethodCall& m) {
    m << value << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string(type))}};
  });
}

void Bluez::start_notify(const std::string& characteristic) { call(characteristic, kCharIface, "StartNotify"); }
void Bluez::stop_notify(const std::string& characteristic) { call(characteristic, kCharIface, "StopNotify"); }

void Bluez::stop_notify_no_reply(const std::string& characteristic) {
  auto& p = proxy(characteristic);
  auto msg = p.createMethodCall(kCharIface, "StopNotify");
  // With no reply expected, an error from BlueZ does not surface here.
  msg.dontExpectReply();
  p.callMethod(msg);
}

Bytes Bluez::wait_notification(const std::string& characteristic, const std::function<bool(const Bytes&)>& match,
                               Millis limit) {
  // Both are positions in notes_, since an append may move its elements. `seen` persists between
  // calls of `look`, so each notification is tested once; nothing may remove entries from notes_
  // during the wait.
  std::size_t seen = 0, found = 0;
  auto look = [&] {
    for (; seen < notes_.size(); ++seen) {
      auto& n = notes_[seen];
      if ((characteristic.empty() || n.path == characteristic) && (!match || match(n.value))) {
        found = seen;
        return true;
      }
    }
    return false;
  };
  // Notifications queued before this call count too, so an answer that came early is found. To
  // accept only later ones, call clear_notifications() first.
  if (!run_until(look, limit)) throw std::runtime_error("no notification from " + characteristic);
  Bytes v = std::move(notes_[found].value);
  // The end of the range is exclusive, hence the + 1: a match at index 2 of 5 removes 0 to 2 and
  // leaves two. Those removed include notifications of other characteristics.
  notes_.erase(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(found) + 1);
  return v;
}

}  // namespace halvora::bench::bare
