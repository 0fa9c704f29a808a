/*
 * Sorts a URL into one of four verdicts and tells from arguments and environment values whether a
 * launch stays hidden. The verdict comes from a chain of checks in which the first match wins, so
 * their order is part of the rule.
 */
#include "desktop/context/navigation.hpp"

#include <algorithm>
#include <cctype>

#include "core/edge_link/url.hpp"
#include "core/net/session_guard.hpp"
#include "desktop/context/app_config.hpp"

namespace halvora::desktop::context {

namespace {

std::string scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(url.substr(0, colon));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool is_external_host_allowed(std::string_view host) {
  // One host, not a whole domain: any other page of the provider's domain could be anyone's.
  return !sign_in_host().empty() && host == sign_in_host();
}

NavigationVerdict navigation_verdict(std::string_view url) {
  // Comes first because later branches return Allow or OpenExternally, and either would let the
  // token out.
  if (net::carries_known_session({url})) return NavigationVerdict::RefuseCarriesSession;
  std::string scheme = scheme_of(url);
  if (scheme == "blob" || scheme == "data" || scheme == "about") return NavigationVerdict::Allow;
  // When parsing fails, host stays empty and the scheme from scheme_of stands: an asset URL is
  // then refused, while an https one goes on to OpenExternally.
  std::optional<std::string> host;
  if (auto parsed = core::edge_link::Url::parse(url)) {
    scheme = parsed->scheme();
    host = parsed->host();
  }
  if (scheme == kAssetScheme) {
    return host && *host == kAssetHost ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
  }
  if (scheme == "https" && host && is_external_host_allowed(*host)) return NavigationVerdict::Allow;
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

bool has_background_flag(std::span<const std::string> args) {
  // Whole arguments are compared, so "--background=1" does not count.
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--background"; });
}

bool is_hidden_launch(std::span<const std::string> args, const char* launch_hidden, const char* xpc_service_name) {
  if (has_background_flag(args)) return true;
  if (launch_hidden != nullptr && std::string_view(launch_hidden) == "1") return true;
  return xpc_service_name != nullptr && std::string_view(xpc_service_name) == kLoginItemLabel;
}

}  // namespace halvora::desktop::context
