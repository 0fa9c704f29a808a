#include "desktop/context/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"
#include "core/net/session_guard.hpp"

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

namespace {

constexpr std::array<std::string_view, 4> kLinkSchemes = {"mailto:", "tel:", "http://", "https://"};

bool is_web_link(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

// A C0 control character, DEL, or a C1 control character written in UTF-8 (C2 80 to C2 9F).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80) return true;
  }
  return false;
}

// Where the user name and password of an http(s) link end: the last "@" of its authority (what comes
// before the first "/", "?" or "#"), or npos when it has none.
std::size_t user_info_end(std::string_view target) {
  const std::size_t from = target.find("//") + 2;
  const std::size_t to = std::min(target.find_first_of("/?#", from), target.size());
  const std::size_t at = target.substr(0, to).rfind('@');
  return at != std::string_view::npos && at >= from ? at : std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded until none is left ("%2561" is "%61" is "a"), letters in lower case and
// ASCII white space at the ends dropped: the name as a mail program that decodes it once or more
// would read it.
std::string parameter_name(std::string_view raw) {
  std::string name(raw);
  for (bool changed = true; changed;) {
    changed = false;
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
        out += static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
        i += 2;
        changed = true;
      } else {
        out += name[i];
      }
    }
    name = std::move(out);
  }
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return trim_ascii_space(name);
}

// A mail link whose parameters ("mailto:a@b?subject=x&attach=/etc/passwd") name an attachment.
bool mail_attaches(std::string_view target) {
  if (!target.starts_with("mailto:")) return false;
  std::size_t at = target.find('?');
  while (at != std::string_view::npos) {
    const std::size_t next = target.find('&', at + 1);
    const std::string_view param = target.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    const std::string name = parameter_name(param.substr(0, param.find('=')));
    if (name == "attach" || name == "attachment") return true;
    at = next;
  }
  return false;
}

}  // namespace

std::optional<std::string> link_refusal(std::string_view target) {
  if (target.size() > kShellOpenMaxBytes) {
    return "a link may be at most " + std::to_string(kShellOpenMaxBytes) + " bytes long";
  }
  // A scheme, a word character ([A-Za-z0-9_]) right after it and at least one more character.
  const auto scheme = std::find_if(kLinkSchemes.begin(), kLinkSchemes.end(),
                                   [&](std::string_view s) { return target.starts_with(s); });
  const std::size_t at = scheme == kLinkSchemes.end() ? 0 : scheme->size();
  const char first = target.size() >= at + 2 ? target[at] : '\0';
  const bool word = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
                    first == '_';
  if (scheme == kLinkSchemes.end() || !word) return "only http(s), mailto and tel links";
  if (has_control_character(target)) return "it holds a control character";
  if (is_web_link(target) && user_info_end(target) != std::string_view::npos) {
    return "a web link may not carry a user name or password";
  }
  if (mail_attaches(target)) return "a mail link may not attach files";
  if (net::carries_known_session({target})) return std::string(kLinkCarriesSessionText);
  return std::nullopt;
}

std::string link_refused_text(std::string_view target, std::string_view reason) {
  // A link that carries a session's token is not shown, whatever else keeps it shut: the words would
  // show the token.
  if (reason == kLinkCarriesSessionText || net::carries_known_session({target}))
    return "a link was not opened: " + std::string(reason);
  std::string shown(target);
  if (is_web_link(target)) {
    if (const std::size_t end = user_info_end(target); end != std::string_view::npos) {
      const std::size_t from = target.find("//") + 2;
      shown = std::string(target.substr(0, from)) + std::string(target.substr(end + 1));
    }
  }
  return "the link " + quote_value(shown) + " may not be opened: " + std::string(reason);
}

bool shell_open_target_allowed(std::string_view target) { return !link_refusal(target); }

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
