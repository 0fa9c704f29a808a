// The small D-Bus layer under the BlueZ proxies: one connection with its own dispatch thread, the
// signals of org.bluez decoded into plain values, and method calls that a task can await and abandon.
// Private to the BlueZ implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "platform/ble/central.hpp"

namespace halvora::platform::ble::bluez {

namespace asio = boost::asio;

inline constexpr const char* kBluezService = "org.bluez";
inline constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kGattServiceIface = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristicIface = "org.bluez.GattCharacteristic1";

// Upper bound of one D-Bus call. Callers bound their waits more tightly; this only makes sure that
// no reply is waited for without end when they do not.
inline constexpr std::chrono::seconds kCallBackstop{120};

// The property values BlueZ uses, decoded from their variants. Integers of every width become int64.
using PropValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>, std::vector<std::uint8_t>,
                               std::map<std::uint16_t, std::vector<std::uint8_t>>>;
using PropertyMap = std::map<std::string, PropValue>;
using InterfaceMap = std::map<std::string, PropertyMap>;
using ObjectTree = std::map<std::string, InterfaceMap>;

// a{oa{sa{sv}}} at the read position, as GetManagedObjects answers.
ObjectTree read_object_tree(sdbus::Message& msg);

PropertyMap decode_properties(const std::map<std::string, sdbus::Variant>& raw);

// The same, read straight from the message (a{sv} and a{sa{sv}} at its read position), without a
// Variant object per value: a listing of a thousand devices carries some 15,000 values.
PropertyMap read_properties(sdbus::Message& msg);
InterfaceMap read_interfaces(sdbus::Message& msg);

template <class T>
const T* prop(const PropertyMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : std::get_if<T>(&it->second);
}

struct BusSignal {
  enum class Kind { PropertiesChanged, InterfacesAdded, InterfacesRemoved };
  Kind kind;
  std::string path;
  std::string interface;             // PropertiesChanged
  PropertyMap changed;               // PropertiesChanged
  InterfaceMap added;                // InterfacesAdded
  std::vector<std::string> removed;  // InterfacesRemoved
};

BleError to_ble_error(const sdbus::Error& e);

// Runs work that hands a reply or a signal to other threads. The library holds its connection lock
// while it runs reply callbacks and signal handlers, and a task resumed at once by such a hand-off
// usually needs that lock first (to drop the reply, to send its next call): it would wake only to
// wait for the dispatch thread. On the dispatch thread the work is therefore kept until the thread
// has processed what it received and lets go of the lock, and then runs in the order it came; on
// any other thread it runs at once.
void after_bus_lock(std::function<void()> work);

class Bus {
 public:
  using Listener = std::function<void(const BusSignal&)>;

  // Unregisters its listener when dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Bus* bus, std::uint64_t id) : bus_(bus), id_(id) {}
    Subscription(Subscription&& o) noexcept : bus_(std::exchange(o.bus_, nullptr)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) { reset(); bus_ = std::exchange(o.bus_, nullptr); id_ = o.id_; }
      return *this;
    }
    ~Subscription() { reset(); }
    void reset();

   private:
    Bus* bus_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set), with the org.bluez signal matches installed.
  static BleResult<std::shared_ptr<Bus>> connect_system();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  sdbus::IConnection& connection() { return *conn_; }

  // Wakes the dispatch thread so that it re-reads what to wait for.
  void wake();
  // After a call was sent: wakes the dispatch thread only when the bus kept output that it could not
  // write at once (the thread must then wait to write it). A call written whole needs no wake-up: the
  // thread already waits for its reply, and its time limit lies beyond the thread's longest wait.
  void wake_for_output();

  // The listener runs on the bus thread for every org.bluez signal; it must not block. Whoever
  // holds the subscription must keep the Bus alive.
  Subscription listen(Listener listener);

 private:
  explicit Bus(std::unique_ptr<sdbus::IConnection> conn);
  std::vector<std::shared_ptr<Listener>> listeners();
  void on_message(sdbus::Message& msg);
  void run_loop();

  std::unique_ptr<sdbus::IConnection> conn_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<sdbus::Slot> matches_;
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t next_id_ = 1;
};

// Awaits one method call on org.bluez. `fill` appends the arguments, `parse` turns the reply into a
// plain value on the bus thread. Cancelling the awaiting task cancels the call (the task gets
// operation_aborted); a reply that comes later is dropped.
// A suspended task's completion with its type erased. It keeps the handler's own type, because
// posting needs a non-blocking executor and Asio's type-erased completion executor offers none.
template <class T>
struct CallCompletion {
  virtual ~CallCompletion() = default;
  virtual void post(boost::system::error_code ec, BleResult<T> r) = 0;
};

template <class T, class H>
struct CallCompletionFor final : CallCompletion<T> {
  explicit CallCompletionFor(H h) : handler(std::move(h)) {}
  void post(boost::system::error_code ec, BleResult<T> r) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec, r = std::move(r)]() mutable { std::move(h)(ec, std::move(r)); });
  }
  H handler;
};

template <class T>
Task<BleResult<T>> call(std::shared_ptr<Bus> bus, std::string path, const char* iface, const char* method,
                        std::function<void(sdbus::MethodCall&)> fill, std::function<T(sdbus::MethodReply&)> parse) {
  using Signature = void(boost::system::error_code, BleResult<T>);
  using Handler = std::unique_ptr<CallCompletion<T>>;
  struct State {
    std::mutex m;
    Handler handler;
    sdbus::PendingAsyncCall pending;
  };
  auto finish = [](Handler h, boost::system::error_code ec, BleResult<T> r) { h->post(ec, std::move(r)); };
  auto take = [](State& s) {
    std::lock_guard lk(s.m);
    return std::move(s.handler);
  };

  // The proxy lives in this frame until the call has completed or been cancelled.
  std::unique_ptr<sdbus::IProxy> proxy;
  std::optional<sdbus::MethodCall> msg;
  try {
    proxy = sdbus::createProxy(bus->connection(), kBluezService, path);
    msg.emplace(proxy->createMethodCall(iface, method));
    if (fill) fill(*msg);
  } catch (const sdbus::Error& e) {
    co_return fail(to_ble_error(e));
  }

  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto state = std::make_shared<State>();
        state->handler = std::make_unique<CallCompletionFor<T, decltype(handler)>>(std::move(handler));
        try {
          auto pending = proxy->callMethod(
              *msg,
              [state, parse, take, finish](sdbus::MethodReply& reply, const sdbus::Error* error) {
                BleResult<T> result = [&]() -> BleResult<T> {
                  if (error != nullptr) return fail(to_ble_error(*error));
                  try {
                    return parse(reply);
                  } catch (const sdbus::Error& e) {
                    return fail(to_ble_error(e));
                  }
                }();
                auto h = take(*state);
                if (!h) return;
                // Shared, so that the work is copyable; it runs once.
                auto done = std::make_shared<std::pair<Handler, BleResult<T>>>(std::move(h), std::move(result));
                after_bus_lock([finish, done] { finish(std::move(done->first), {}, std::move(done->second)); });
              },
              std::chrono::duration_cast<std::chrono::microseconds>(kCallBackstop).count());
          bus->wake_for_output();
          std::lock_guard lk(state->m);
          state->pending = pending;
        } catch (const sdbus::Error& e) {
          if (auto h = take(*state)) finish(std::move(h), {}, fail(to_ble_error(e)));
          return;
        }
        if (slot.is_connected()) {
          slot.assign([state, take, finish](asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none)
              return;
            auto h = take(*state);
            if (!h) return;
            sdbus::PendingAsyncCall pending;
            {
              std::lock_guard lk(state->m);
              pending = state->pending;
            }
            pending.cancel();  // outside our lock: the bus thread takes it while holding the bus lock
            finish(std::move(h), asio::error::operation_aborted,
                   fail(BleError{"org.freedesktop.DBus.Error.Cancelled", "call abandoned"}));
          });
        }
      },
      asio::use_awaitable);
}

// Sends a call without waiting for, or wanting, a reply (best-effort clean-up from destructors).
void send_no_reply(const std::shared_ptr<Bus>& bus, const std::string& path, const char* iface, const char* method);

}  // namespace halvora::platform::ble::bluez
