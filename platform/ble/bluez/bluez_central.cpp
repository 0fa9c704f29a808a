// The BLE central over BlueZ: adapters and devices from the object manager, discovery, connection,
// GATT and notifications through the typed proxies.
#include "platform/ble/bluez_central.hpp"

#include <cctype>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/ble/bluez/proxies.hpp"

namespace halvora::platform::ble {

namespace bluez {
namespace {

// How many pushed values a stream keeps for a reader that lags; later ones are dropped.
constexpr std::size_t kEventBacklog = 1024;
constexpr std::size_t kNotificationBacklog = 256;

template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

bool is_gone(const BleError& e) {
  return e.name == "org.freedesktop.DBus.Error.UnknownObject" || e.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         e.name == "org.freedesktop.DBus.Error.UnknownInterface" || e.name == "org.freedesktop.DBus.Error.InvalidArgs";
}

// A failed call on a device's object or on a GATT object under it that means the device went away:
// the object is no longer on the bus (BlueZ removes the GATT objects when the link drops and the
// device object when it forgets the device), or BlueZ answers that the link is down.
bool is_link_lost(const BleError& e) {
  if (is_gone(e) && e.name != "org.freedesktop.DBus.Error.InvalidArgs") return true;
  if (e.name == "org.bluez.Error.NotConnected" || e.name == "org.bluez.Error.DoesNotExist") return true;
  // GATT calls on a device whose link is down: org.bluez.Error.Failed "Not connected".
  if (e.name != "org.bluez.Error.Failed" || e.message.size() != 13) return false;
  for (std::size_t i = 0; i < 13; ++i)
    if (std::tolower(static_cast<unsigned char>(e.message[i])) != "not connected"[i]) return false;
  return true;
}

// "/org/bluez/hci0/dev_C0_12_34_56_78_9A" -> its address; nothing for other paths.
std::optional<Address> device_address_from_path(const std::string& path) {
  auto pos = path.rfind("/dev_");
  if (pos == std::string::npos) return std::nullopt;
  std::string_view rest(path);
  rest.remove_prefix(pos + 5);
  if (rest.size() != 17) return std::nullopt;
  return parse_address(rest);
}

bool is_child_of(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

// A stream fed by bus listeners. `on_close` runs when the reader drops it.
template <class T>
class ChannelStream : public Stream<T> {
 public:
  ChannelStream(std::shared_ptr<Bus> bus, std::shared_ptr<Channel<T>> channel, std::function<void()> on_close = {})
      : bus_(std::move(bus)), channel_(std::move(channel)), on_close_(std::move(on_close)) {}
  ~ChannelStream() override {
    sub_.reset();
    channel_->close();
    if (on_close_) on_close_();
  }
  void attach(Bus::Subscription sub) { sub_ = std::move(sub); }

  Task<std::optional<T>> next() override {
    try {
      co_return co_await channel_->async_receive(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::experimental::error::channel_closed) co_return std::nullopt;
      throw;
    }
  }

 private:
  std::shared_ptr<Bus> bus_;  // first member: outlives the subscription
  std::shared_ptr<Channel<T>> channel_;
  std::function<void()> on_close_;
  Bus::Subscription sub_;
};

class BluezPeripheral : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, Address address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(address) {}
  // A device as the object manager listed it: its properties came with the listing.
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, Address address, const PropertyMap& listed)
      : bus_(std::move(bus)), path_(std::move(path)), address_(address), listed_(to_properties(listed)) {}

  Address address() const override { return address_; }

  // The first call after a listing answers what the listing carried, without asking the bus again;
  // later calls read the device's properties afresh.
  std::optional<PeripheralProperties> take_listed_properties() override {
    std::lock_guard lk(m_);
    return std::exchange(listed_, std::nullopt);
  }

  Task<BleResult<std::optional<PeripheralProperties>>> properties() override {
    if (auto listed = take_listed_properties()) co_return listed;
    PropertiesProxy r_proxy(bus_, path_);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice
    auto r = co_await r_proxy.get_all(kDeviceIface);
    if (!r) {
      if (is_gone(r.error())) co_return std::optional<PeripheralProperties>{};
      co_return fail(std::move(r).error());
    }
    co_return std::optional<PeripheralProperties>(to_properties(*r));
  }

  Task<BleResult<bool>> is_connected() override {
    PropertiesProxy r_proxy(bus_, path_);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice
    auto r = co_await r_proxy.get(kDeviceIface, "Connected");
    if (!r) co_return fail(std::move(r).error());
    const bool* b = r->has_value() ? std::get_if<bool>(&**r) : nullptr;
    co_return b != nullptr && *b;
  }

  Task<BleStatus> connect() override {
    Device1Proxy proxy(bus_, path_);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice
    auto r = co_await proxy.connect();
    co_return on_device(std::move(r));
  }
  Task<BleStatus> disconnect() override {
    Device1Proxy proxy(bus_, path_);
    auto r = co_await proxy.disconnect();
    co_return on_device(std::move(r));
  }

  Task<BleStatus> discover_services() override {
    auto found = co_await discover_services_once();
    co_return on_device(std::move(found));
  }

  std::vector<Characteristic> characteristics() const override {
    std::lock_guard lk(m_);
    return chars_;
  }

  Task<BleResult<std::vector<std::uint8_t>>> read(const Characteristic& c) override { return read_at(c.handle); }

  Task<BleStatus> write(const Characteristic& c, std::vector<std::uint8_t> value, WriteType type) override {
    return write_at(c.handle, std::move(value), type == WriteType::WithResponse ? "request" : "command");
  }

  Task<BleResult<std::unique_ptr<NotificationStream>>> subscribe(const Characteristic& c) override {
    return subscribe_on_device(c.handle);
  }

 private:
  // The result of a call on the device, with a lost link told in the program's own words instead of
  // the bus's error names (which mean nothing to the person).
  template <class T>
  BleResult<T> on_device(BleResult<T> r) const {
    if (r || !is_link_lost(r.error())) return r;
    return fail(BleError{"", "peripheral " + address_text(address_) + " no longer available"});
  }

  Task<BleResult<std::vector<std::uint8_t>>> read_at(std::string path) {
    GattCharacteristic1Proxy proxy(bus_, path);
    auto r = co_await proxy.read_value();
    co_return on_device(std::move(r));
  }

  Task<BleStatus> write_at(std::string path, std::vector<std::uint8_t> value, const char* type) {
    GattCharacteristic1Proxy proxy(bus_, path);
    auto r = co_await proxy.write_value(std::move(value), type);
    co_return on_device(std::move(r));
  }

  Task<BleResult<std::unique_ptr<NotificationStream>>> subscribe_on_device(std::string handle) {
    auto stream = co_await subscribe_at(std::move(handle));
    co_return on_device(std::move(stream));
  }

  Task<BleStatus> discover_services_once() {
    // Listen before looking, so that a change between the two is not missed.
    struct Change {
      std::optional<bool> resolved, connected;
    };
    auto channel = std::make_shared<Channel<Change>>(co_await asio::this_coro::executor, 16);
    std::weak_ptr<Channel<Change>> weak = channel;
    auto sub = bus_->listen([weak, path = path_](const BusSignal& s) {
      if (s.kind != BusSignal::Kind::PropertiesChanged || s.path != path || s.interface != kDeviceIface) return;
      Change c;
      if (auto* b = prop<bool>(s.changed, "ServicesResolved")) c.resolved = *b;
      if (auto* b = prop<bool>(s.changed, "Connected")) c.connected = *b;
      if (!c.resolved && !c.connected) return;
      if (auto ch = weak.lock()) ch->try_send(boost::system::error_code{}, c);
    });

    PropertiesProxy now_proxy(bus_, path_);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice

    auto now = co_await now_proxy.get_all(kDeviceIface);
    if (!now) co_return fail(std::move(now).error());
    auto* connected = prop<bool>(*now, "Connected");
    auto* resolved = prop<bool>(*now, "ServicesResolved");
    bool done = resolved != nullptr && *resolved;
    if (!done && (connected == nullptr || !*connected)) co_return fail(not_connected());
    while (!done) {
      Change c = co_await channel->async_receive(asio::use_awaitable);
      if (c.connected && !*c.connected) co_return fail(not_connected());
      if (c.resolved && *c.resolved) done = true;
    }
    sub.reset();

    ObjectManagerProxy tree_proxy(bus_);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice

    auto tree = co_await tree_proxy.get_managed_objects();
    if (!tree) co_return fail(std::move(tree).error());
    std::map<std::string, Uuid> services;
    for (auto& [path, ifaces] : *tree) {
      if (!is_child_of(path, path_)) continue;
      auto it = ifaces.find(kGattServiceIface);
      if (it == ifaces.end()) continue;
      if (auto* u = prop<std::string>(it->second, "UUID"))
        if (auto uuid = Uuid::parse(*u)) services.emplace(path, *uuid);
    }
    std::vector<Characteristic> chars;
    for (auto& [path, ifaces] : *tree) {
      if (!is_child_of(path, path_)) continue;
      auto it = ifaces.find(kGattCharacteristicIface);
      if (it == ifaces.end()) continue;
      auto* u = prop<std::string>(it->second, "UUID");
      auto* svc = prop<std::string>(it->second, "Service");
      if (u == nullptr || svc == nullptr) continue;
      auto uuid = Uuid::parse(*u);
      auto s = services.find(*svc);
      if (!uuid || s == services.end()) continue;
      Characteristic c{s->second, *uuid, {}, path};
      if (auto* flags = prop<std::vector<std::string>>(it->second, "Flags")) c.flags = *flags;
      chars.push_back(std::move(c));
    }
    {
      std::lock_guard lk(m_);
      chars_ = std::move(chars);
    }
    co_return BleStatus{};
  }

  Task<BleResult<std::unique_ptr<NotificationStream>>> subscribe_at(std::string handle) {
    using Value = std::vector<std::uint8_t>;
    auto channel = std::make_shared<Channel<Value>>(co_await asio::this_coro::executor, kNotificationBacklog);
    std::weak_ptr<Channel<Value>> weak = channel;
    auto sub = bus_->listen([weak, path = handle](const BusSignal& s) {
      if (s.kind != BusSignal::Kind::PropertiesChanged || s.path != path || s.interface != kGattCharacteristicIface)
        return;
      if (auto* v = prop<std::vector<std::uint8_t>>(s.changed, "Value")) {
        auto ch = weak.lock();
        // A receive abandoned on time-out leaves this Asio channel refusing try_send although its
        // buffer has room; the value then waits as a queued send instead of being lost.
        if (ch && !ch->try_send(boost::system::error_code{}, *v) && ch->is_open())
          ch->async_send(boost::system::error_code{}, *v, asio::detached);
      }
    });
    GattCharacteristic1Proxy started_proxy(bus_, handle);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice
    auto started = co_await started_proxy.start_notify();
    if (!started) co_return fail(std::move(started).error());
    auto stream = std::make_unique<ChannelStream<Value>>(
        bus_, channel, [bus = bus_, path = handle] { GattCharacteristic1Proxy(bus, path).stop_notify_no_reply(); });
    stream->attach(std::move(sub));
    co_return std::unique_ptr<NotificationStream>(std::move(stream));
  }

  static BleError not_connected() { return BleError{"org.bluez.Error.NotConnected", "Not Connected"}; }

  PeripheralProperties to_properties(const PropertyMap& m) const {
    PeripheralProperties p;
    p.address = address_;
    if (auto* a = prop<std::string>(m, "Address"))
      if (auto parsed = parse_address(*a)) p.address = *parsed;
    if (auto* n = prop<std::string>(m, "Name")) p.local_name = *n;
    if (auto* md = prop<std::map<std::uint16_t, std::vector<std::uint8_t>>>(m, "ManufacturerData"))
      p.manufacturer_data = *md;
    if (auto* r = prop<std::int64_t>(m, "RSSI")) p.rssi = static_cast<std::int16_t>(*r);
    if (auto* uuids = prop<std::vector<std::string>>(m, "UUIDs"))
      for (auto& u : *uuids)
        if (auto parsed = Uuid::parse(u)) p.services.push_back(*parsed);
    return p;
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  Address address_;
  mutable std::mutex m_;
  std::optional<PeripheralProperties> listed_;
  std::vector<Characteristic> chars_;
};

class BluezAdapter : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

  std::string id() const override { return path_.substr(path_.rfind('/') + 1); }

  Task<BleResult<std::unique_ptr<EventStream>>> events() override {
    auto channel = std::make_shared<Channel<AdapterEvent>>(co_await asio::this_coro::executor, kEventBacklog);
    std::weak_ptr<Channel<AdapterEvent>> weak = channel;
    auto sub = bus_->listen([weak, adapter = path_](const BusSignal& s) {
      if (!is_child_of(s.path, adapter)) return;
      auto send = [&](AdapterEvent::Kind kind, Address a) {
        if (auto ch = weak.lock()) ch->try_send(boost::system::error_code{}, AdapterEvent{kind, a});
      };
      if (s.kind == BusSignal::Kind::InterfacesAdded) {
        auto it = s.added.find(kDeviceIface);
        if (it == s.added.end()) return;
        auto addr = device_address_from_path(s.path);
        if (auto* text = prop<std::string>(it->second, "Address")) addr = parse_address(*text);
        if (addr) send(AdapterEvent::Kind::DeviceDiscovered, *addr);
      } else if (s.kind == BusSignal::Kind::PropertiesChanged && s.interface == kDeviceIface) {
        auto addr = device_address_from_path(s.path);
        if (!addr) return;
        if (auto* c = prop<bool>(s.changed, "Connected"))
          send(*c ? AdapterEvent::Kind::DeviceConnected : AdapterEvent::Kind::DeviceDisconnected, *addr);
        // An advertisement heard: with DuplicateData BlueZ reports each one as a change of these.
        if (s.changed.count("RSSI") || s.changed.count("ManufacturerData") || s.changed.count("ServiceData"))
          send(AdapterEvent::Kind::DeviceUpdated, *addr);
      }
    });
    auto stream = std::make_unique<ChannelStream<AdapterEvent>>(bus_, channel);
    stream->attach(std::move(sub));
    co_return std::unique_ptr<EventStream>(std::move(stream));
  }

  Task<BleStatus> start_scan(const ScanFilter& filter) override {
    std::vector<std::string> uuids;
    for (auto& u : filter.services) uuids.push_back(u.text());
    Adapter1Proxy proxy(bus_, path_);
    auto f = co_await proxy.set_discovery_filter(uuids);
    if (!f) co_return f;
    co_return co_await proxy.start_discovery();
  }

  Task<BleStatus> stop_scan() override { return Adapter1Proxy(bus_, path_).stop_discovery(); }

  Task<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    ObjectManagerProxy tree_proxy(bus_);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice
    auto tree = co_await tree_proxy.get_managed_objects();
    if (!tree) co_return fail(std::move(tree).error());
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& [path, ifaces] : *tree) {
      auto it = ifaces.find(kDeviceIface);
      if (it == ifaces.end()) continue;
      auto* adapter = prop<std::string>(it->second, "Adapter");
      if (adapter ? *adapter != path_ : !is_child_of(path, path_)) continue;
      auto addr = device_address_from_path(path);
      if (auto* text = prop<std::string>(it->second, "Address")) addr = parse_address(*text);
      if (!addr) continue;
      out.push_back(std::make_shared<BluezPeripheral>(bus_, path, *addr, it->second));
    }
    co_return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class BluezManager : public Manager {
 public:
  Task<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    auto bus = connect();
    if (!bus) co_return fail(std::move(bus).error());
    ObjectManagerProxy tree_proxy(*bus);  // a named proxy: GCC 12 may destroy temporaries of a co_await twice
    auto tree = co_await tree_proxy.get_managed_objects();
    if (!tree) co_return fail(std::move(tree).error());
    std::vector<std::shared_ptr<Adapter>> out;
    for (auto& [path, ifaces] : *tree)  // ordered by path: hci0 before hci1
      if (ifaces.count(kAdapterIface)) out.push_back(std::make_shared<BluezAdapter>(*bus, path));
    co_return out;
  }

 private:
  BleResult<std::shared_ptr<Bus>> connect() {
    std::lock_guard lk(m_);
    if (bus_) return bus_;
    auto bus = Bus::connect_system();
    if (bus) bus_ = *bus;
    return bus;
  }

  std::mutex m_;
  std::shared_ptr<Bus> bus_;
};

}  // namespace
}  // namespace bluez

std::shared_ptr<Manager> create_bluez_manager() { return std::make_shared<bluez::BluezManager>(); }

}  // namespace halvora::platform::ble
