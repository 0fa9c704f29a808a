#include "desktop/context/permissions.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace halvora::desktop::context {

namespace {

struct Namespace {
  std::string_view plugin;  // the name after "plugin:"
  std::vector<std::string_view> commands;
};

// The default sets granted to the page, plus "open" of the shell plugin.
std::vector<Namespace> granted_sets() {
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
}

PermissionTable build_table() {
  PermissionTable t;
  for (const auto& ns : granted_sets()) {
    for (auto cmd : ns.commands) {
      t.allowed.emplace_back("plugin:" + std::string(ns.plugin) + "|" + std::string(cmd), Grant{});
    }
  }
  t.denied.emplace_back("plugin:webview|internal_toggle_devtools", Grant{});
  return t;
}

bool grant_matches(const Grant& g, const CallSite& site) {
  return (!g.local_only || site.app_origin) && glob_match(g.window_pattern, site.window_label);
}

bool any_grant(const std::vector<std::pair<std::string, Grant>>& list, std::string_view command,
               const CallSite& site) {
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& e) { return e.first == command && grant_matches(e.second, site); });
}

}  // namespace

const PermissionTable& permission_table() {
  static const PermissionTable table = build_table();
  return table;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + cut_name(command) + " not allowed by ACL";
}

bool is_plugin_command(std::string_view command) { return command.rfind("plugin:", 0) == 0; }

Status check_command(std::string_view command, const CallSite& site) {
  // Every command, the application's own included, needs the application's page in the main frame
  // of the window "main": a foreign page or frame shown in the window must not reach native code.
  if (!site.app_origin || !site.main_frame || site.window_label != "main") return fail(not_allowed_text(command));
  if (!is_plugin_command(command)) return {};
  const auto& t = permission_table();
  if (any_grant(t.denied, command, site)) return fail(not_allowed_text(command));
  if (!any_grant(t.allowed, command, site)) return fail(not_allowed_text(command));
  return {};
}

bool shell_open_target_allowed(std::string_view target) {
  if (target.size() > kShellOpenMaxBytes) return false;
  // A scheme, a word character ([A-Za-z0-9_]) right after it and at least one more character that
  // ends no line: one look at the start, whatever the length of the rest.
  static constexpr std::array<std::string_view, 4> kSchemes = {"mailto:", "tel:", "http://", "https://"};
  const auto scheme =
      std::find_if(kSchemes.begin(), kSchemes.end(), [&](std::string_view s) { return target.starts_with(s); });
  if (scheme == kSchemes.end()) return false;
  const std::size_t at = scheme->size();
  if (target.size() < at + 2) return false;
  const char first = target[at], next = target[at + 1];
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  const bool word = letter || (first >= '0' && first <= '9') || first == '_';
  return word && next != '\n' && next != '\r';
}

bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace halvora::desktop::context
