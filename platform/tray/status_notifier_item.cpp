// The tray on Linux: an org.kde.StatusNotifierItem with a com.canonical.dbusmenu menu on the session
// bus. Every object of the connection is used on the tray's own thread only: changes from other
// threads are queued there, so no caller ever waits for the bus or for a host.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.hpp"
#include "platform/tray/sni_detail.hpp"
#include "platform/tray/tray_icon.hpp"

namespace halvora::platform::tray {

namespace {

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";
constexpr std::uint32_t kDbusMenuVersion = 3;
// A watcher that does not answer the registration within this time is taken as absent; it is
// asked again when it (re)appears on the bus.
constexpr std::chrono::seconds kRegisterTimeout{5};
// Upper bound of one sleep of the tray thread, so that a lost wake-up never stalls it for long.
constexpr int kMaxPollMs = 1000;

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using UpdatedProps = std::vector<sdbus::Struct<std::int32_t, Props>>;
using RemovedProps = std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

std::shared_ptr<spdlog::logger> logger() { return log::target("halvora_platform::tray"); }

std::string next_service_name() {
  static std::atomic<unsigned> counter{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

sdbus::Error unknown_id(std::int32_t id) {
  return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item " + std::to_string(id));
}

// Everything the tray thread owns. The thread holds a reference of its own, so a handle dropped
// from inside a callback never destroys the state under the running loop.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(TrayIconConfig config) : config_(std::move(config)) {
    // dbusmenu ids: 0 is the root, the entries follow in menu order from 1.
    std::int32_t next = 1;
    for (auto& e : config_.menu) {
      ids_.push_back(next);
      if (!e.separator) by_name_.emplace(e.id, next);
      ++next;
    }
    if (config_.icon) pixmap_ = detail::argb32_from_rgba(*config_.icon);
    if (config_.icon && pixmap_.empty()) logger()->warn("tray: icon ignored: its size does not match its pixels");
  }

  ~Core() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Status start() {
    try {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) return fail("cannot create the tray's wake-up descriptor");
      conn_ = sdbus::createSessionBusConnection();
      service_name_ = next_service_name();
      conn_->requestName(service_name_);
      export_item();
      export_menu();
      watcher_ = sdbus::createProxy(*conn_, kWatcherName, kWatcherPath);
      // Installed before the first registration, so a watcher that appears in between is heard.
      watcher_match_ = conn_->addMatch(
          std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                      "member='NameOwnerChanged',arg0='") +
              kWatcherName + "'",
          [this](sdbus::Message& msg) { on_watcher_owner_changed(msg); });
      register_with_watcher();
    } catch (const sdbus::Error& e) {
      return fail("cannot put the tray icon on the session bus: " + e.getMessage());
    }
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    return {};
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lk(queue_mutex_);
      if (stop_) return;  // shut down: nobody would run it
      queue_.push_back(std::move(task));
    }
    wake();
  }

  // Ends the loop and waits for the thread; the bus objects and the handlers go with it, so
  // nothing the handlers hold stays alive through the tray. A reason the bus was lost is logged
  // here, on the caller's thread: the tray's thread logs nothing on its way out.
  void stop() {
    {
      std::lock_guard lk(queue_mutex_);
      stop_ = true;
      queue_.clear();
    }
    wake();
    std::lock_guard stop_lk(stop_mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopped from one of our own callbacks: the loop ends after it returns
      return;
    }
    thread_.join();
    release_bus();
    std::string lost;
    {
      std::lock_guard lk(queue_mutex_);
      lost.swap(lost_reason_);
    }
    if (!lost.empty()) logger()->warn("tray: session bus lost: {}", lost);
  }

  bool shown() const { return shown_; }

  // --- changes, run on the tray thread ---

  void apply_label(const std::string& id, const std::string& label) {
    auto* e = entry(id);
    if (e == nullptr || e->label == label) return;
    e->label = label;
    announce(by_name_.at(id), "label", sdbus::Variant(detail::dbusmenu_label(label)));
  }

  void apply_enabled(const std::string& id, bool enabled) {
    auto* e = entry(id);
    if (e == nullptr || e->enabled == enabled) return;
    e->enabled = enabled;
    announce(by_name_.at(id), "enabled", sdbus::Variant(enabled));
  }

  void apply_tooltip(const std::string& tooltip) {
    if (config_.tooltip == tooltip) return;
    config_.tooltip = tooltip;
    try {
      item_->emitSignal("NewToolTip").onInterface(kItemIface);
    } catch (const sdbus::Error& e) {
      logger()->debug("tray: cannot announce the tooltip: {}", e.getMessage());
    }
  }

 private:
  MenuEntry* entry(const std::string& id) {
    auto it = by_name_.find(id);
    if (it == by_name_.end()) return nullptr;
    return &config_.menu[static_cast<std::size_t>(it->second - 1)];
  }

  const MenuEntry* entry(std::int32_t dbus_id) const {
    if (dbus_id < 1 || dbus_id > static_cast<std::int32_t>(config_.menu.size())) return nullptr;
    return &config_.menu[static_cast<std::size_t>(dbus_id - 1)];
  }

  // Hosts refresh one item from ItemsPropertiesUpdated; some only re-read the menu on
  // LayoutUpdated, so the revision moves on as well.
  void announce(std::int32_t dbus_id, const std::string& name, sdbus::Variant value) {
    try {
      UpdatedProps updated{sdbus::Struct<std::int32_t, Props>(dbus_id, Props{{name, std::move(value)}})};
      menu_->emitSignal("ItemsPropertiesUpdated").onInterface(kMenuIface).withArguments(updated, RemovedProps{});
      ++revision_;
      menu_->emitSignal("LayoutUpdated").onInterface(kMenuIface).withArguments(revision_, std::int32_t{0});
    } catch (const sdbus::Error& e) {
      logger()->debug("tray: cannot announce a menu change: {}", e.getMessage());
    }
  }

  Props properties(std::int32_t dbus_id, const std::vector<std::string>& wanted) const {
    Props all;
    if (dbus_id == 0) {
      all.emplace("children-display", sdbus::Variant(std::string("submenu")));
    } else if (const auto* e = entry(dbus_id)) {
      if (e->separator) {
        all.emplace("type", sdbus::Variant(std::string("separator")));
      } else {
        all.emplace("label", sdbus::Variant(detail::dbusmenu_label(e->label)));
        all.emplace("enabled", sdbus::Variant(e->enabled));
        all.emplace("visible", sdbus::Variant(true));
      }
    }
    if (wanted.empty()) return all;
    Props some;
    for (const auto& name : wanted) {
      if (auto it = all.find(name); it != all.end()) some.emplace(*it);
    }
    return some;
  }

  Layout layout(std::int32_t dbus_id, std::int32_t depth, const std::vector<std::string>& wanted) const {
    std::vector<sdbus::Variant> children;
    if (dbus_id == 0 && depth != 0) {
      for (std::int32_t id : ids_) children.emplace_back(Layout(id, properties(id, wanted), {}));
    }
    return Layout(dbus_id, properties(dbus_id, wanted), std::move(children));
  }

  bool known(std::int32_t dbus_id) const { return dbus_id == 0 || entry(dbus_id) != nullptr; }

  void menu_event(std::int32_t dbus_id, const std::string& event_id) {
    if (event_id != "clicked") return;  // "opened", "closed", "hovered": nothing to do
    const auto* e = entry(dbus_id);
    if (e == nullptr || e->separator || !e->enabled) return;
    if (!config_.on_menu_event) return;
    try {
      config_.on_menu_event(e->id);
    } catch (const std::exception& ex) {
      logger()->error("tray: menu handler failed: {}", ex.what());
    }
  }

  void icon_event(IconEvent ev) {
    if (!config_.on_icon_event) return;
    try {
      config_.on_icon_event(ev);
    } catch (const std::exception& ex) {
      logger()->error("tray: icon handler failed: {}", ex.what());
    }
  }

  void export_item() {
    item_ = sdbus::createObject(*conn_, kItemPath);
    auto& o = *item_;
    auto text = [](std::string v) { return [v] { return v; }; };
    o.registerProperty("Category").onInterface(kItemIface).withGetter(text("ApplicationStatus"));
    o.registerProperty("Id").onInterface(kItemIface).withGetter([this] { return config_.id; });
    o.registerProperty("Title").onInterface(kItemIface).withGetter([this] { return config_.title; });
    o.registerProperty("Status").onInterface(kItemIface).withGetter(text("Active"));
    o.registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return std::int32_t{0}; });
    o.registerProperty("IconName").onInterface(kItemIface).withGetter(text(config_.icon_name));
    o.registerProperty("IconThemePath").onInterface(kItemIface).withGetter(text(""));
    o.registerProperty("IconPixmap").onInterface(kItemIface).withGetter([this] { return icon_pixmaps(); });
    o.registerProperty("OverlayIconName").onInterface(kItemIface).withGetter(text(""));
    o.registerProperty("OverlayIconPixmap").onInterface(kItemIface).withGetter([] { return std::vector<Pixmap>{}; });
    o.registerProperty("AttentionIconName").onInterface(kItemIface).withGetter(text(""));
    o.registerProperty("AttentionIconPixmap").onInterface(kItemIface).withGetter([] { return std::vector<Pixmap>{}; });
    o.registerProperty("AttentionMovieName").onInterface(kItemIface).withGetter(text(""));
    o.registerProperty("ToolTip").onInterface(kItemIface).withGetter([this] {
      return ToolTip(std::string(), std::vector<Pixmap>{}, config_.tooltip, std::string());
    });
    // The menu is shown by the host on the secondary click; the primary click comes to Activate.
    o.registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([] { return false; });
    o.registerProperty("Menu").onInterface(kItemIface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });

    o.registerMethod("Activate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
        [this](std::int32_t, std::int32_t) { icon_event(IconEvent::Activate); });
    o.registerMethod("SecondaryActivate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
        [this](std::int32_t, std::int32_t) { icon_event(IconEvent::SecondaryActivate); });
    o.registerMethod("ContextMenu").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
        [this](std::int32_t, std::int32_t) { icon_event(IconEvent::ContextMenu); });
    o.registerMethod("Scroll").onInterface(kItemIface).withInputParamNames("delta", "orientation").implementedAs(
        [this](std::int32_t, const std::string&) { icon_event(IconEvent::Scroll); });

    o.registerSignal("NewTitle").onInterface(kItemIface);
    o.registerSignal("NewIcon").onInterface(kItemIface);
    o.registerSignal("NewAttentionIcon").onInterface(kItemIface);
    o.registerSignal("NewOverlayIcon").onInterface(kItemIface);
    o.registerSignal("NewToolTip").onInterface(kItemIface);
    o.registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>("status");
    o.finishRegistration();
  }

  std::vector<Pixmap> icon_pixmaps() const {
    if (pixmap_.empty()) return {};
    return {Pixmap(config_.icon->width, config_.icon->height, pixmap_)};
  }

  void export_menu() {
    menu_ = sdbus::createObject(*conn_, kMenuPath);
    auto& o = *menu_;
    o.registerProperty("Version").onInterface(kMenuIface).withGetter([] { return kDbusMenuVersion; });
    o.registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
    o.registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
    o.registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] { return std::vector<std::string>{}; });

    o.registerMethod("GetLayout")
        .onInterface(kMenuIface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
          if (!known(parent)) throw unknown_id(parent);
          return std::tuple<std::uint32_t, Layout>(revision_, layout(parent, depth, names));
        });
    o.registerMethod("GetGroupProperties")
        .onInterface(kMenuIface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
          std::vector<sdbus::Struct<std::int32_t, Props>> out;
          if (ids.empty()) {  // no ids: every item
            out.emplace_back(0, properties(0, names));
            for (std::int32_t id : ids_) out.emplace_back(id, properties(id, names));
          }
          for (std::int32_t id : ids) {
            if (known(id)) out.emplace_back(id, properties(id, names));
          }
          return out;
        });
    o.registerMethod("GetProperty")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](std::int32_t id, const std::string& name) {
          if (!known(id)) throw unknown_id(id);
          auto props = properties(id, {name});
          auto it = props.find(name);
          if (it == props.end()) {
            throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "unknown menu property " + name);
          }
          return it->second;
        });
    o.registerMethod("Event")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](std::int32_t id, const std::string& event_id, const sdbus::Variant&, std::uint32_t) {
          if (!known(id)) throw unknown_id(id);
          menu_event(id, event_id);
        });
    o.registerMethod("EventGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<MenuEvent>& events) {
          std::vector<std::int32_t> errors;
          for (const auto& ev : events) {
            if (known(ev.get<0>())) {
              menu_event(ev.get<0>(), ev.get<1>());
            } else {
              errors.push_back(ev.get<0>());
            }
          }
          if (!events.empty() && errors.size() == events.size()) throw unknown_id(errors.front());
          return errors;
        });
    o.registerMethod("AboutToShow")
        .onInterface(kMenuIface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([this](std::int32_t id) {
          if (!known(id)) throw unknown_id(id);
          return false;  // the menu is always current
        });
    o.registerMethod("AboutToShowGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([this](const std::vector<std::int32_t>& ids) {
          std::vector<std::int32_t> errors;
          for (std::int32_t id : ids) {
            if (!known(id)) errors.push_back(id);
          }
          return std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>>(std::vector<std::int32_t>{}, errors);
        });

    o.registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuIface)
        .withParameters<UpdatedProps, RemovedProps>("updatedProps", "removedProps");
    o.registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<std::uint32_t, std::int32_t>("revision", "parent");
    o.registerSignal("ItemActivationRequested")
        .onInterface(kMenuIface)
        .withParameters<std::int32_t, std::uint32_t>("id", "timestamp");
    o.finishRegistration();
  }

  // Asks the watcher to show the icon. An absent watcher answers with an error: the icon is then
  // not shown, which is no failure; it is asked again when a watcher appears.
  void register_with_watcher() {
    try {
      auto call = watcher_->createMethodCall(kWatcherIface, "RegisterStatusNotifierItem");
      call << service_name_;
      watcher_->callMethod(
          call,
          [this](sdbus::MethodReply&, const sdbus::Error* error) {
            shown_ = (error == nullptr);
            if (error != nullptr) logger()->debug("tray: no tray host: {}", error->getMessage());
          },
          std::chrono::duration_cast<std::chrono::microseconds>(kRegisterTimeout).count());
      wake();
    } catch (const sdbus::Error& e) {
      logger()->debug("tray: cannot ask the tray host: {}", e.getMessage());
    }
  }

  void on_watcher_owner_changed(sdbus::Message& msg) {
    std::string name, old_owner, new_owner;
    try {
      msg >> name >> old_owner >> new_owner;
    } catch (const sdbus::Error&) {
      return;
    }
    if (name != kWatcherName) return;
    shown_ = false;
    if (!new_owner.empty()) register_with_watcher();
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lk(queue_mutex_);
      tasks.swap(queue_);
    }
    for (auto& t : tasks) t();
  }

  // Drops the bus objects (the icon leaves the bus) and the handlers; only once the loop is over.
  void release_bus() {
    try {
      watcher_match_ = {};
      watcher_.reset();
      menu_.reset();
      item_.reset();
      conn_.reset();
    } catch (const sdbus::Error&) {
      // The bus is gone already: so is the icon.
    }
    config_.on_icon_event = nullptr;
    config_.on_menu_event = nullptr;
  }

  // Our own loop rather than the library's, which throws on its thread (ending the process) when
  // the session bus goes away; ours just stops, and the icon is gone with the bus. It logs nothing
  // when it ends: the reason is kept for stop(), which runs on a thread that is not on its way out.
  void run() {
    try {
      while (!stop_) {
        run_posted();
        while (!stop_ && conn_->processPendingRequest()) {
        }
        if (stop_) break;
        auto pd = conn_->getEventLoopPollData();
        int timeout = pd.getPollTimeout();
        if (timeout < 0 || timeout > kMaxPollMs) timeout = kMaxPollMs;
        pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_fd_, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
          std::uint64_t v;
          [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
        }
      }
    } catch (const sdbus::Error& e) {
      std::lock_guard lk(queue_mutex_);
      lost_reason_ = e.getMessage();
    }
    shown_ = false;
  }

  TrayIconConfig config_;
  std::vector<std::int32_t> ids_;
  std::map<std::string, std::int32_t> by_name_;
  std::vector<std::uint8_t> pixmap_;
  std::uint32_t revision_ = 1;

  std::unique_ptr<sdbus::IConnection> conn_;
  std::string service_name_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IObject> menu_;
  std::unique_ptr<sdbus::IProxy> watcher_;
  sdbus::Slot watcher_match_;

  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> shown_{false};
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  std::string lost_reason_;
  std::mutex stop_mutex_;
  std::thread thread_;
};

class StatusNotifierTray final : public TrayIcon {
 public:
  explicit StatusNotifierTray(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~StatusNotifierTray() override { core_->stop(); }

  void set_label(const std::string& id, std::string label) override {
    core_->post([c = core_.get(), id, label = std::move(label)] { c->apply_label(id, label); });
  }
  void set_enabled(const std::string& id, bool enabled) override {
    core_->post([c = core_.get(), id, enabled] { c->apply_enabled(id, enabled); });
  }
  void set_tooltip(std::string tooltip) override {
    core_->post([c = core_.get(), tooltip = std::move(tooltip)] { c->apply_tooltip(tooltip); });
  }
  bool shown() const override { return core_->shown(); }
  void shutdown() override { core_->stop(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconConfig config) {
  if (auto ok = detail::check_menu(config.menu); !ok) return fail(ok.error());
  auto core = std::make_shared<Core>(std::move(config));
  if (auto ok = core->start(); !ok) return fail(ok.error());
  return std::shared_ptr<TrayIcon>(std::make_shared<StatusNotifierTray>(std::move(core)));
}

}  // namespace halvora::platform::tray
