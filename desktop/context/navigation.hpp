// The navigation guard of the window and the small launch rules the shell shares with the set-up:
// which URLs stay in the window, which go to the system's default handler, and the background flag.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace halvora::desktop::context {

enum class NavigationVerdict {
  Allow,           // the web view goes there
  OpenExternally,  // refused in the window; the URL goes to the system's default handler
  Refuse,          // refused; nothing opens
  // Refused, and nothing opens, as a link that carries a session is: the address carries an access
  // token this program knows (one an Edge issued, or the cloud's). The person and the page are told.
  RefuseCarriesSession,
};

// Where the window's main frame, one of its frames or a new window may go. An address that carries
// a known session's token, also percent-encoded, goes nowhere, whatever its scheme and host: not even
// the sign-in host, whose pages the window may otherwise load, would get a session that is not its
// own. Any other address is judged by its scheme and host alone.
NavigationVerdict navigation_verdict(std::string_view url);

// Exactly the sign-in host the build names; nothing when it names none.
bool is_external_host_allowed(std::string_view host);

// True when an element is exactly "--background".
bool has_background_flag(std::span<const std::string> args);

// A launch that keeps the window hidden: "--background", HALVORA_LAUNCH_HIDDEN equal to "1", or
// XPC_SERVICE_NAME equal to the login-item label. Null pointers stand for unset variables.
bool is_hidden_launch(std::span<const std::string> args, const char* launch_hidden, const char* xpc_service_name);

inline constexpr std::string_view kLoginItemLabel = "app.halvora.desktop.login";

}  // namespace halvora::desktop::context
