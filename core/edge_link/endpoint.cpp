// Edge endpoint and host rules: pure checks over parsed URLs.
#include "core/edge_link/endpoint.hpp"

#include <optional>

#include "base/text.hpp"
#include "core/edge_link/unicode_space.hpp"

namespace halvora::core::edge_link {

namespace {

// Turns "[::1]" into "::1" for the address parser; a host without both brackets passes unchanged.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// parse_ip fills exactly one of the two, so callers test v4 and otherwise dereference v6 without a
// further check.
struct IpAddress {
  std::optional<std::uint32_t> v4;
  std::optional<std::array<std::uint16_t, 8>> v6;
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4_text(text)) return IpAddress{v4, std::nullopt};
  if (auto v6 = parse_ipv6_text(text)) return IpAddress{std::nullopt, v6};
  return std::nullopt;
}

bool is_v6_loopback(const std::array<std::uint16_t, 8>& a) {
  for (int i = 0; i < 7; ++i)
    if (a[i] != 0) return false;
  return a[7] == 1;
}

bool in_v4_range(std::uint32_t addr, std::uint32_t network, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. The network must
  // have its host bits clear, or nothing can match it.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == network;
}

}  // namespace

Result<Url> validate_edge_endpoint(std::string_view text) {
  // Surrounding space is refused, not trimmed away, so an accepted text is exactly what was
  // parsed.
  if (text.empty() || text.size() > kMaxEndpointBytes || trim_unicode_space(text).size() != text.size())
    return fail(std::string(kEndpointLengthError));
  auto parsed = Url::parse(text);
  if (!parsed) return fail(std::string(kEndpointParseError));
  Url url = std::move(parsed).value();
  const auto path = url.pathname();
  // Only scheme, host and an optional port may be given. A URL without a port passes the last
  // test, since an empty optional does not equal 0.
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.host() || !url.username().empty() ||
      !url.password().empty() || (!path.empty() && path != "/") || url.query() || url.fragment() ||
      url.port() == std::uint16_t{0})
    return fail(std::string(kEndpointShapeError));
  // Plain http is accepted only when the host is this computer itself.
  if (url.scheme() == "http" && !is_loopback_host(url)) return fail(std::string(kEndpointHttpsError));
  url.set_root_path();
  return url;
}

// Judges the host as written, with no name look-up: a name other than "localhost" is not loopback,
// even if it resolves to a loopback address.
bool is_loopback_host(const Url& url) {
  const auto host = url.host();
  if (!host) return false;
  if (ascii_lower(*host) == "localhost") return true;
  const auto ip = parse_ip(strip_brackets(*host));
  if (!ip) return false;
  if (ip->v4) return (*ip->v4 >> 24) == 127;
  return is_v6_loopback(*ip->v6);
}

bool is_allowed_edge_host(const Url& url) {
  const auto host = url.host();
  if (!host) return false;
  const auto lowered = ascii_lower(*host);
  if (lowered == "localhost") return true;
  // The length test comes first because size() - 6 would wrap around for a shorter host.
  if (lowered.size() >= 6 && lowered.compare(lowered.size() - 6, 6, ".local") == 0) return true;
  const auto ip = parse_ip(strip_brackets(*host));
  if (!ip) return false;
  if (ip->v4) {
    const auto a = *ip->v4;
    return in_v4_range(a, 0x0A000000, 8) || in_v4_range(a, 0x7F000000, 8) || in_v4_range(a, 0xAC100000, 12) ||
           in_v4_range(a, 0xC0A80000, 16) || in_v4_range(a, 0xA9FE0000, 16) || in_v4_range(a, 0x64400000, 10);
  }
  const auto& a = *ip->v6;
  // Unique-local fc00::/7, link-local fe80::/10, loopback ::1. IPv4-mapped addresses are not looked into.
  return (a[0] & 0xFE00) == 0xFC00 || (a[0] & 0xFFC0) == 0xFE80 || is_v6_loopback(a);
}

std::string disallowed_edge_host_text() {
  return "Edge must use " + std::string(kEdgeLocalHostName) + " or a private LAN/Tailscale IP address";
}

std::string origin_string(const Url& url) { return url.origin(); }

// Checks length and alphabet only, not whether a server would accept the key. Spaces, line breaks
// and non-ASCII bytes are refused.
Status validate_anon_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxAnonKeyBytes) return fail(std::string(kAnonKeyError));
  for (char c : key) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return fail(std::string(kAnonKeyError));
  }
  return {};
}

}  // namespace halvora::core::edge_link
