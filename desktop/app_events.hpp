// Application-wide events: every event goes to the web interface and to the native listeners of
// its name (the "ble-scan-requested" listener of the set-up, for one). Install one hub as the
// App's event sink, wrapping the shell's web-interface sink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/app.hpp"

namespace halvora::desktop {

class AppEventHub;

// A listener's registration: it unlistens when dropped or reset. It holds the hub weakly, so a
// registration never keeps the hub (and whatever its listeners hold) alive.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<AppEventHub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
  Subscription(Subscription&& o) noexcept : hub_(std::move(o.hub_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      hub_ = std::move(o.hub_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset();
  explicit operator bool() const { return id_ != 0; }

 private:
  std::weak_ptr<AppEventHub> hub_;
  std::uint64_t id_ = 0;
};

class AppEventHub final : public EventSink, public std::enable_shared_from_this<AppEventHub> {
 public:
  // Runs on the emitting thread, which may be any thread: it must not block (spawn long work).
  using Listener = std::function<void(const Json& payload)>;

  explicit AppEventHub(std::shared_ptr<EventSink> web_interface = nullptr);

  // Hears every later emit of `name` until unlisten.
  std::uint64_t listen(const std::string& name, Listener listener);
  void unlisten(std::uint64_t id);
  // The same, ended when the returned registration goes. The hub must be owned by a shared_ptr.
  Subscription subscribe(const std::string& name, Listener listener);

  // The web interface first, then the listeners in the order they were added.
  void emit(const std::string& name, const Json& payload) override;

 private:
  std::shared_ptr<EventSink> web_;
  std::mutex m_;
  std::multimap<std::string, std::pair<std::uint64_t, std::shared_ptr<Listener>>> listeners_;
  std::uint64_t next_id_ = 1;
};

// The hub that `app` emits through, if its sink is one.
std::shared_ptr<AppEventHub> app_event_hub(const App& app);

}  // namespace halvora::desktop
