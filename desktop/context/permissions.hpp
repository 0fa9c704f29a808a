// What the page may call. The application's own commands are accepted only from the application's
// own origin in the main frame of the window "main"; plugin commands must also be granted by the
// one capability of the program. Anything else is refused with "Command {} not allowed by ACL".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvora::desktop::context {

// Where one call came from, as the shell saw it.
struct CallSite {
  std::string window_label;  // the window whose web view received the message
  bool app_origin = false;   // the document is the application's own origin
  bool main_frame = false;   // the call came from the top frame (proved by the bridge's secret)
};

struct Grant {
  std::string window_pattern = "main";  // a glob over window labels
  bool local_only = true;               // only pages of the application's own origin
};

struct PermissionTable {
  // Full command names ("plugin:window|title") to their grants.
  std::vector<std::pair<std::string, Grant>> allowed;
  std::vector<std::pair<std::string, Grant>> denied;
};

// The resolved table of the program's one capability.
const PermissionTable& permission_table();

// "Command {} not allowed by ACL", the name cut to kNamedMaxChars characters and "..." when longer.
std::string not_allowed_text(std::string_view command);

bool is_plugin_command(std::string_view command);

// Ok when the call may run; otherwise "Command {} not allowed by ACL".
Status check_command(std::string_view command, const CallSite& site);

// The longest target that shell "open" hands on.
inline constexpr std::size_t kShellOpenMaxBytes = 8192;

// Shell "open": only mail, telephone and http(s) targets ("mailto:", "tel:", "http://" or "https://",
// a letter, digit or underscore, and at least one more character that is not a line end), of at most
// kShellOpenMaxBytes bytes.
bool shell_open_target_allowed(std::string_view target);

// Glob with "*" and "?" over the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace halvora::desktop::context
