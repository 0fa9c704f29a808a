// URL parsing of outside text: no crash, a parsed URL's serialization parses to itself, the short
// parser for plain URLs agrees with the general one wherever it takes the input, parsing in place
// gives what parse gives, and an origin is the scheme, "://" and the URL's host getter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/edge_link/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvora::core::edge_link::Url;
  namespace detail = halvora::core::edge_link::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plain = detail::parse_url_plain(text)) {
    auto general = detail::parse_url_general(text);
    if (!general.ok() || general->href() != plain->href() || general->host_kind() != plain->host_kind() ||
        general->origin() != plain->origin())
      std::abort();
  }
  auto url = Url::parse(text);
  std::optional<Url> in_place;
  const bool parsed_in_place = Url::parse_into(text, in_place).ok();
  if (parsed_in_place != url.ok() || parsed_in_place != in_place.has_value()) std::abort();
  if (!url.ok()) return 0;
  const auto href = url->href();
  if (in_place->href() != href) std::abort();
  const auto origin = url->origin();
  if (origin != "null" && url->scheme() != "blob" && origin != url->scheme() + "://" + url->host_and_port())
    std::abort();
  auto again = Url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
  return 0;
}
