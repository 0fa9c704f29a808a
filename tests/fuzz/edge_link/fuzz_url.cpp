// URL parsing of outside text: no crash, a parsed URL's serialization parses to itself, and the
// short parser for plain URLs agrees with the general one wherever it takes the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  if (!url.ok()) return 0;
  const auto href = url->href();
  (void)url->origin();
  auto again = Url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
  return 0;
}
