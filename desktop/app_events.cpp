/*
 * Passes each emitted event to the wrapped web sink and then to the native listeners registered
 * under its name. The mutex guards the listener table, but listeners run on a copied list after it
 * is released. A Subscription undoes its registration through a weak pointer to the hub.
 */
#include "desktop/app_events.hpp"

#include <vector>

#include "base/log.hpp"

namespace halvora::desktop {

AppEventHub::AppEventHub(std::shared_ptr<EventSink> web_interface) : web_(std::move(web_interface)) {}

std::uint64_t AppEventHub::listen(const std::string& name, Listener listener) {
  std::lock_guard lk(m_);
  const auto id = next_id_++;
  listeners_.emplace(name, std::make_pair(id, std::make_shared<Listener>(std::move(listener))));
  return id;
}

// Scans the whole table because it is keyed by name, not id. An unknown id does nothing.
void AppEventHub::unlisten(std::uint64_t id) {
  std::lock_guard lk(m_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second.first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

Subscription AppEventHub::subscribe(const std::string& name, Listener listener) {
  return Subscription(weak_from_this(), listen(name, std::move(listener)));
}

void Subscription::reset() {
  if (id_ == 0) return;
  if (auto hub = hub_.lock()) hub->unlisten(id_);
  hub_.reset();
  id_ = 0;
}

void AppEventHub::emit(const std::string& name, const Json& payload) {
  if (web_) web_->emit(name, payload);
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lk(m_);
    auto [from, to] = listeners_.equal_range(name);
    // The copied shared_ptr keeps a listener alive if it is unlistened meanwhile, so it may still
    // run once after unlisten returns.
    for (auto it = from; it != to; ++it) targets.push_back(it->second.second);
  }
  // Called outside the lock, so a listener may listen or emit itself.
  for (auto& l : targets) {
    try {
      (*l)(payload);
    } catch (const std::exception& e) {
      log::target("halvora_desktop_lib")->error("listener of {} failed: {}", name, e.what());
    }
  }
}

std::shared_ptr<AppEventHub> app_event_hub(const App& app) {
  return std::dynamic_pointer_cast<AppEventHub>(app.events);
}

}  // namespace halvora::desktop
