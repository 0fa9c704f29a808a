// The notification-area icon: an icon with a tooltip, a primary-click action and a flat menu of
// items addressed by id. Hosts are told about changes without the caller waiting for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform::tray {

// One line of the menu: an item with an id, or a separator (empty id).
struct MenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;

  static MenuEntry item(std::string id, std::string label, bool enabled = true) {
    return MenuEntry{std::move(id), std::move(label), enabled, false};
  }
  static MenuEntry separator_line() { return MenuEntry{{}, {}, true, true}; }
};

// Straight (not premultiplied) RGBA, 4 bytes per pixel, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class IconEvent {
  Activate,           // primary (left) click, reported once the button is released
  SecondaryActivate,  // middle click on most hosts
  ContextMenu,        // a host that does not show the menu itself asks for one
  Scroll,
};

struct TrayIconConfig {
  std::string id;       // stable: hosts remember the icon's place by it
  std::string title;
  std::string tooltip;
  // The icon theme's name for the icon (hosts look it up in the installed theme, in the size and
  // variant their panel needs); `icon` is the picture for hosts that find no such name.
  std::string icon_name;
  std::optional<RgbaImage> icon;  // none: the host shows its own placeholder, or nothing
  std::vector<MenuEntry> menu;
  // Both run on the tray's own thread and must not block: hand long work to another thread.
  std::function<void(IconEvent)> on_icon_event;
  std::function<void(const std::string& id)> on_menu_event;  // a click on an enabled item
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // These return at once; the change reaches the hosts from the tray's own thread. Unknown ids
  // are ignored.
  virtual void set_label(const std::string& id, std::string label) = 0;
  virtual void set_enabled(const std::string& id, bool enabled) = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
  // Whether a tray host has taken the icon. Without a host the icon is simply not shown.
  virtual bool shown() const = 0;
  // Takes the icon off the bus, ends the tray's thread and waits for it (from a handler running
  // on that thread it cannot wait: the thread then ends once the handler returns). The handlers
  // are released; later changes are ignored. Dropping the last handle does the same.
  virtual void shutdown() = 0;
};

// A handle of one menu item. Copies share the item; a handle keeps the tray alive.
class TrayMenuItem {
 public:
  TrayMenuItem() = default;
  TrayMenuItem(std::shared_ptr<TrayIcon> tray, std::string id) : tray_(std::move(tray)), id_(std::move(id)) {}

  void set_label(std::string label) const {
    if (tray_) tray_->set_label(id_, std::move(label));
  }
  void set_enabled(bool enabled) const {
    if (tray_) tray_->set_enabled(id_, enabled);
  }
  const std::string& id() const { return id_; }
  const std::shared_ptr<TrayIcon>& tray() const { return tray_; }
  explicit operator bool() const { return tray_ != nullptr; }

 private:
  std::shared_ptr<TrayIcon> tray_;
  std::string id_;
};

// Puts the icon on the session bus. Fails when there is no session bus or the menu is malformed
// (duplicate or empty item ids); a missing tray host is not a failure.
Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconConfig config);

}  // namespace halvora::platform::tray
