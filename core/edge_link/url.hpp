// A URL parsed and serialized by the WHATWG URL rules (as browsers do), for the parts the Edge link
// relies on: special schemes, host normalisation, IP address forms, default ports and origins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvora::core::edge_link {

class Url;
namespace detail {
// The short parser of detail::parse_url_plain (below), into `url` (which holds a part of the input
// when it answers false).
bool parse_url_plain_into(std::string_view input, Url& url);
}

enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };

class Url {
 public:
  // Parses an absolute URL (there is never a base URL here). Fails with a short reason for logs.
  //
  // Host names that are not plain ASCII, or that carry a punycode label ("xn--"), are refused: their
  // WHATWG form needs the full IDNA mapping tables, and an Edge is never reached under such a name.
  static Result<Url> parse(std::string_view input);
  // As parse, into `out` where the caller keeps the URL (nothing in it when parsing fails).
  static Status parse_into(std::string_view input, std::optional<Url>& out);

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }  // empty when absent
  HostKind host_kind() const { return host_kind_; }
  // The serialized host (IPv6 in brackets), or nothing when the URL has no host.
  std::optional<std::string> host() const;
  // The port, or nothing when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), or nothing.
  std::optional<std::uint16_t> default_port() const;
  std::optional<std::uint16_t> port_or_default() const;
  bool has_opaque_path() const { return opaque_path_; }
  std::string pathname() const;
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // host[:port] as the URL "host" getter gives it ("" without a host).
  std::string host_and_port() const;
  // The whole URL serialized.
  std::string href() const;
  // The ASCII serialization of the URL's origin; "null" when the origin is opaque.
  std::string origin() const;

  // Replaces the path by "/" (hierarchical URLs only).
  void set_root_path();

 private:
  // Appends the host, then ":" and the port when there is one.
  void append_host_and_port(std::string& out) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;  // serialized; meaningful when host_kind_ != None
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments of a hierarchical path
  std::string opaque_;             // the opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
  friend bool detail::parse_url_plain_into(std::string_view input, Url& url);
};

namespace detail {
// The two ways Url::parse reads a URL, for tests that hold one against the other: the general
// parser, and the short one for the plain http(s) URLs that make up nearly all requests, which
// gives nothing for any input it does not take whole.
Result<Url> parse_url_general(std::string_view input);
std::optional<Url> parse_url_plain(std::string_view input);
}  // namespace detail

// Strict textual IP address parsers (dotted decimal IPv4; IPv6 text), used by the host rules.
std::optional<std::uint32_t> parse_ipv4_text(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view text);

}  // namespace halvora::core::edge_link
