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

#include "desktop/app.hpp"

namespace halvora::desktop {

class AppEventHub final : public EventSink {
 public:
  // Runs on the emitting thread, which may be any thread: it must not block (spawn long work).
  using Listener = std::function<void(const Json& payload)>;

  explicit AppEventHub(std::shared_ptr<EventSink> web_interface = nullptr);

  // Hears every later emit of `name` until unlisten.
  std::uint64_t listen(const std::string& name, Listener listener);
  void unlisten(std::uint64_t id);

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
