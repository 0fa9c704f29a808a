// D-Bus connection, signal decoding and dispatch for the BlueZ implementation.
#include "platform/ble/bluez/dbus_bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/text.hpp"

namespace halvora::platform::ble::bluez {

namespace {

template <class Int>
std::int64_t as_int(const sdbus::Variant& v) {
  return static_cast<std::int64_t>(v.get<Int>());
}

std::optional<PropValue> decode_value(const sdbus::Variant& v) {
  const std::string sig = v.peekValueType();
  if (sig == "b") return PropValue(v.get<bool>());
  if (sig == "y") return PropValue(as_int<std::uint8_t>(v));
  if (sig == "n") return PropValue(as_int<std::int16_t>(v));
  if (sig == "q") return PropValue(as_int<std::uint16_t>(v));
  if (sig == "i") return PropValue(as_int<std::int32_t>(v));
  if (sig == "u") return PropValue(as_int<std::uint32_t>(v));
  if (sig == "x") return PropValue(as_int<std::int64_t>(v));
  if (sig == "t") return PropValue(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  if (sig == "s") return PropValue(v.get<std::string>());
  if (sig == "o") return PropValue(std::string(v.get<sdbus::ObjectPath>()));
  if (sig == "as") return PropValue(v.get<std::vector<std::string>>());
  if (sig == "ao") {
    std::vector<std::string> out;
    for (auto& p : v.get<std::vector<sdbus::ObjectPath>>()) out.emplace_back(p);
    return PropValue(std::move(out));
  }
  if (sig == "ay") return PropValue(v.get<std::vector<std::uint8_t>>());
  if (sig == "a{qv}") {
    std::map<std::uint16_t, std::vector<std::uint8_t>> out;
    for (auto& [company, inner] : v.get<std::map<std::uint16_t, sdbus::Variant>>()) {
      if (inner.containsValueOfType<std::vector<std::uint8_t>>()) out[company] = inner.get<std::vector<std::uint8_t>>();
    }
    return PropValue(std::move(out));
  }
  return std::nullopt;  // a type BlueZ uses for properties we do not read (service data, ...)
}

}  // namespace

PropertyMap decode_properties(const std::map<std::string, sdbus::Variant>& raw) {
  PropertyMap out;
  for (auto& [name, v] : raw) {
    try {
      if (auto d = decode_value(v)) out.emplace(name, std::move(*d));
    } catch (const sdbus::Error&) {
      // A malformed value is left out; the others are still useful.
    }
  }
  return out;
}

namespace {

template <class T>
T read_one(sdbus::Message& msg) {
  T v{};
  msg >> v;
  return v;
}

template <class T>
PropValue read_int(sdbus::Message& msg) {
  return PropValue(static_cast<std::int64_t>(read_one<T>(msg)));
}

// Runs `entry` for each entry of the dictionary at the read position; `sig` is an entry's
// signature without braces ("sv" for a{sv}).
template <class F>
void for_each_entry(sdbus::Message& msg, const char* sig, F entry) {
  if (msg.enterContainer(std::string("{") + sig + "}")) {
    while (msg.enterDictEntry(sig)) {
      entry();
      msg.exitDictEntry();
    }
    msg.clearFlags();
    msg.exitContainer();
  }
  msg.clearFlags();
}

std::vector<std::uint8_t> read_bytes(sdbus::Message& msg) {
  std::vector<std::uint8_t> out;
  msg >> out;
  return out;
}

// A value of signature `sig` at the read position (inside its variant); `sig` is one that
// decode_value() knows.
PropValue read_known(sdbus::Message& msg, const std::string& sig) {
  if (sig == "as") return PropValue(read_one<std::vector<std::string>>(msg));
  if (sig == "ao") {
    std::vector<std::string> out;
    for (auto& p : read_one<std::vector<sdbus::ObjectPath>>(msg)) out.emplace_back(std::move(p));
    return PropValue(std::move(out));
  }
  if (sig == "ay") return PropValue(read_bytes(msg));
  if (sig == "a{qv}") {  // manufacturer data, each value ay
    std::map<std::uint16_t, std::vector<std::uint8_t>> out;
    for_each_entry(msg, "qv", [&] {
      const auto company = read_one<std::uint16_t>(msg);
      std::string type, contents;
      msg.peekType(type, contents);
      if (contents == "ay") {
        msg.enterVariant("ay");
        out[company] = read_bytes(msg);
        msg.exitVariant();
      } else {
        (void)read_one<sdbus::Variant>(msg);
      }
    });
    return PropValue(std::move(out));
  }
  switch (sig[0]) {
    case 'b': return PropValue(read_one<bool>(msg));
    case 'y': return read_int<std::uint8_t>(msg);
    case 'n': return read_int<std::int16_t>(msg);
    case 'q': return read_int<std::uint16_t>(msg);
    case 'i': return read_int<std::int32_t>(msg);
    case 'u': return read_int<std::uint32_t>(msg);
    case 'x': return read_int<std::int64_t>(msg);
    case 't': return read_int<std::uint64_t>(msg);
    case 'o': return PropValue(std::string(read_one<sdbus::ObjectPath>(msg)));
    default: return PropValue(read_one<std::string>(msg));  // 's'
  }
}

bool known(const std::string& sig) {
  return sig == "as" || sig == "ao" || sig == "ay" || sig == "a{qv}" ||
         (sig.size() == 1 && std::string_view("bynqiuxtso").find(sig[0]) != std::string_view::npos);
}

// The value of the variant at the read position; types we do not read (service data, ...) are read
// past and left out.
std::optional<PropValue> read_variant(sdbus::Message& msg) {
  std::string type, sig;
  msg.peekType(type, sig);
  if (!known(sig)) {
    (void)read_one<sdbus::Variant>(msg);
    return std::nullopt;
  }
  msg.enterVariant(sig);
  PropValue v = read_known(msg, sig);
  msg.exitVariant();
  return v;
}

}  // namespace

PropertyMap read_properties(sdbus::Message& msg) {
  PropertyMap out;
  for_each_entry(msg, "sv", [&] {
    auto name = read_one<std::string>(msg);
    if (auto v = read_variant(msg)) out.emplace(std::move(name), std::move(*v));
  });
  return out;
}

InterfaceMap read_interfaces(sdbus::Message& msg) {
  InterfaceMap out;
  for_each_entry(msg, "sa{sv}", [&] {
    auto iface = read_one<std::string>(msg);
    out.emplace(std::move(iface), read_properties(msg));
  });
  return out;
}

ObjectTree read_object_tree(sdbus::Message& msg) {
  ObjectTree out;
  for_each_entry(msg, "oa{sa{sv}}", [&] {
    std::string path = read_one<sdbus::ObjectPath>(msg);
    out.emplace(std::move(path), read_interfaces(msg));
  });
  return out;
}

namespace {

// The dispatch thread's list of work to run once the library has let go of its lock; null on other
// threads.
thread_local std::vector<std::function<void()>>* t_after_bus_lock = nullptr;
// At most this much work waits while messages keep coming.
constexpr std::size_t kMaxDeferred = 64;

}  // namespace

void after_bus_lock(std::function<void()> work) {
  if (t_after_bus_lock != nullptr) {
    t_after_bus_lock->push_back(std::move(work));
  } else {
    work();
  }
}

// The bus's message as one line: services end theirs with line feeds, some repeat a line.
BleError to_ble_error(const sdbus::Error& e) { return BleError{e.getName(), program_words(e.getMessage(), "; ")}; }

void Bus::Subscription::reset() {
  if (bus_ == nullptr) return;
  std::lock_guard lk(bus_->m_);
  bus_->listeners_.erase(id_);
  bus_ = nullptr;
}

BleResult<std::shared_ptr<Bus>> Bus::connect_system() {
  try {
    auto conn = sdbus::createSystemBusConnection();
    std::shared_ptr<Bus> bus(new Bus(std::move(conn)));
    // Broad matches installed once, before the dispatch thread starts; listeners filter in-process.
    // Only BlueZ exports objects under /org/bluez.
    auto handler = [raw = bus.get()](sdbus::Message& msg) { raw->on_message(msg); };
    bus->matches_.push_back(bus->conn_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        handler));
    bus->matches_.push_back(bus->conn_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',path='/'", handler));
    bus->matches_.push_back(bus->conn_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',path='/'", handler));
    bus->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bus->wake_fd_ < 0) return fail(BleError{"org.freedesktop.DBus.Error.Failed", "cannot create an eventfd"});
    bus->loop_ = std::thread([raw = bus.get()] { raw->run_loop(); });
    return bus;
  } catch (const sdbus::Error& e) {
    return fail(to_ble_error(e));
  }
}

Bus::Bus(std::unique_ptr<sdbus::IConnection> conn) : conn_(std::move(conn)) {}

Bus::~Bus() {
  stop_ = true;
  wake();
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();  // cannot happen by design (no callback owns the bus); never join ourselves
    } else {
      loop_.join();
    }
  }
  matches_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Bus::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Bus::wake_for_output() {
  try {
    if ((conn_->getEventLoopPollData().events & POLLOUT) == 0) return;
  } catch (const sdbus::Error&) {
    // the connection is failing: let the thread find out
  }
  wake();
}

// Our own dispatch loop rather than the library's: when the bus goes away the library's loop throws
// on its thread, which would end the process; ours delivers the failed replies and stops.
// What the messages hand to other threads runs once every message already received has been
// processed and the thread has read what to wait for next: the library's lock is then free for the
// tasks it wakes, which would otherwise wake only to wait for it.
void Bus::run_loop() {
  std::vector<std::function<void()>> after;
  t_after_bus_lock = &after;
  auto run_after = [&after] {
    for (std::size_t i = 0; i < after.size(); ++i) after[i]();
    after.clear();
  };
  while (!stop_) {
    try {
      while (!stop_ && conn_->processPendingRequest()) {
        // A steady stream of messages: hand over what is due now and then.
        if (after.size() >= kMaxDeferred) run_after();
      }
      if (stop_) break;
      auto pd = conn_->getEventLoopPollData();
      run_after();
      int timeout_ms = 1000;
      if (auto rel = pd.getRelativeTimeout())
        timeout_ms = static_cast<int>(std::min<long long>(1000, (rel->count() + 999) / 1000));
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
    } catch (const sdbus::Error&) {
      break;  // the connection is gone; calls on it now fail at once
    }
  }
  run_after();
  t_after_bus_lock = nullptr;
}

Bus::Subscription Bus::listen(Listener listener) {
  std::lock_guard lk(m_);
  auto id = next_id_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return Subscription(this, id);
}

void Bus::on_message(sdbus::Message& msg) {
  // Those who listen when the signal arrives get it; without any it is not even decoded.
  std::vector<std::shared_ptr<Listener>> targets = listeners();
  if (targets.empty()) return;
  BusSignal s;
  try {
    const std::string member = msg.getMemberName();
    if (member == "PropertiesChanged") {
      s.kind = BusSignal::Kind::PropertiesChanged;
      s.path = msg.getPath();
      msg >> s.interface;
      s.changed = read_properties(msg);
    } else if (member == "InterfacesAdded") {
      s.kind = BusSignal::Kind::InterfacesAdded;
      sdbus::ObjectPath path;
      msg >> path;
      s.path = path;
      s.added = read_interfaces(msg);
    } else if (member == "InterfacesRemoved") {
      s.kind = BusSignal::Kind::InterfacesRemoved;
      sdbus::ObjectPath path;
      msg >> path >> s.removed;
      s.path = path;
    } else {
      return;
    }
  } catch (const sdbus::Error&) {
    return;  // a malformed signal is not ours to act on
  }
  if (s.kind == BusSignal::Kind::InterfacesAdded || s.kind == BusSignal::Kind::InterfacesRemoved) {
    if (s.path.rfind("/org/bluez/", 0) != 0) return;  // another service's object manager at "/"
  }
  after_bus_lock([targets = std::move(targets), s = std::move(s)] {
    for (auto& l : targets) (*l)(s);
  });
}

std::vector<std::shared_ptr<Bus::Listener>> Bus::listeners() {
  std::vector<std::shared_ptr<Listener>> targets;
  std::lock_guard lk(m_);
  targets.reserve(listeners_.size());
  for (auto& [id, l] : listeners_) targets.push_back(l);
  return targets;
}

void send_no_reply(const std::shared_ptr<Bus>& bus, const std::string& path, const char* iface, const char* method) {
  try {
    auto proxy = sdbus::createProxy(bus->connection(), kBluezService, path);
    auto msg = proxy->createMethodCall(iface, method);
    msg.dontExpectReply();
    proxy->callMethod(msg);
  } catch (const sdbus::Error&) {
    // best effort
  }
}

}  // namespace halvora::platform::ble::bluez
