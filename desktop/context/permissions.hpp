// What the page may call. The application's own commands are accepted only from the application's
// own origin in the main frame of the window "main"; plugin commands must also be granted by the
// one capability of the program. Anything else is refused with "Command {} not allowed by ACL".
#pragma once

#include <optional>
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

// The longest link that is handed to the system's default handler.
inline constexpr std::size_t kShellOpenMaxBytes = 8192;

// Why a link may not go to the system's default handler, or nothing when it may. The one rule of both
// ways out of the window: shell "open" and a navigation of the page that leaves for the default
// handler. A link is refused when it
//   - is longer than kShellOpenMaxBytes bytes;
//   - is not a mail, telephone or http(s) link: "mailto:", "tel:", "http://" or "https://", a letter,
//     digit or underscore, and at least one more character;
//   - holds a control character anywhere (C0, DEL or C1, NUL included);
//   - is an http(s) link with a user name or password ("https://user:pw@host/");
//   - is a mail link with a parameter naming an attachment ("attach" or "attachment", in any letter
//     case, also percent-encoded);
//   - carries a session's access token that this program knows (one an Edge issued, or the cloud's),
//     anywhere in it, also percent-decoded: kLinkCarriesSessionText.
std::optional<std::string> link_refusal(std::string_view target);

inline constexpr std::string_view kLinkCarriesSessionText =
    "it carries your session's access token, which Halvora Desktop sends only to the server that issued it";

// "the link X may not be opened: REASON", the link quoted (cut when long, control characters
// escaped) without the user name and password of an http(s) link. A link refused for the session's
// token it carries is not shown: "a link was not opened: REASON".
std::string link_refused_text(std::string_view target, std::string_view reason);

// Shell "open": true when link_refusal has nothing against the target.
bool shell_open_target_allowed(std::string_view target);

// Glob with "*" and "?" over the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace halvora::desktop::context
