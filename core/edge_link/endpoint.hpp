// Which texts are acceptable Edge endpoints, which hosts an Edge may live on, origin keys and anon keys.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/edge_link/url.hpp"

namespace halvora::core::edge_link {

// The .local name under which an installed Edge announces itself on the local network.
inline constexpr std::string_view kEdgeLocalHostName = "halvora-edge.local";

inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr std::size_t kMaxAnonKeyBytes = 4096;

inline constexpr std::string_view kEndpointLengthError = "Edge endpoint has an invalid length or surrounding whitespace";
inline constexpr std::string_view kEndpointParseError = "Edge endpoint must be a valid HTTP(S) origin";
inline constexpr std::string_view kEndpointShapeError =
    "Edge endpoint must be an origin without credentials, a path, or query";
inline constexpr std::string_view kEndpointHttpsError = "Remote Edge connections require HTTPS";
inline constexpr std::string_view kAnonKeyError = "Edge returned an invalid public authentication key";
// The same refusal for a key that the person typed, which no Edge returned.
inline constexpr std::string_view kTypedAnonKeyError =
    "The public authentication key you entered is not valid: it may hold only letters, digits, \"-\", "
    "\".\", \"_\" and \"~\", at most 4096 characters";

// An absolute http(s) URL with a host and nothing but "/" after it; plain http only to this computer.
Result<Url> validate_edge_endpoint(std::string_view text);

// Whether the URL's host is this computer, the local network, link-local or the Tailscale range.
bool is_allowed_edge_host(const Url& url);

// The refusal callers give when `is_allowed_edge_host` is false.
std::string disallowed_edge_host_text();

// Whether the URL's host is "localhost", an IPv4 address in 127.0.0.0/8 or ::1.
bool is_loopback_host(const Url& url);

// The ASCII serialization of the URL's origin: the key of pins, cached clients and Edge lists.
std::string origin_string(const Url& url);

// 1 to 4096 bytes of ASCII letters, digits, "-", ".", "_" and "~".
Status validate_anon_key(std::string_view key);

}  // namespace halvora::core::edge_link
