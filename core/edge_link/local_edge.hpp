// Local auto-trust: an Edge running on this computer vouches for its own certificate through its
// identity endpoint, so it can be pinned without asking the person.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/edge_link/url.hpp"

namespace halvora::core::edge_link {

inline constexpr std::uint16_t kDefaultLocalEdgeHttpsPort = 8443;
inline constexpr std::chrono::seconds kLocalNameResolveTimeout{3};
inline constexpr std::size_t kEdgeIdentityMaxBytes = 16384;
inline constexpr std::size_t kLocalEnvFileMaxBytes = 1 << 20;

// Whether an IP address (text, IPv6 without brackets) belongs to this computer.
bool is_local_address(std::string_view address);

// "HTTPS_PORT" of the local installation's ".env" (default 8443); nothing without an installation.
std::optional<std::uint16_t> local_edge_https_port();

// Reads an "HTTPS_PORT" value: optional "+", digits, 1 to 65535; else 8443.
std::uint16_t parse_https_port(std::string_view value);

// The fingerprint the local Edge on `port` vouches for, checked against the certificate it presents.
async::Task<Result<std::string>> fetch_local_edge_identity(std::uint16_t port);

// The presented fingerprint when `endpoint` is this computer and its local Edge vouches for it.
async::Task<std::optional<std::string>> local_edge_auto_trust(const Url& endpoint);

}  // namespace halvora::core::edge_link
