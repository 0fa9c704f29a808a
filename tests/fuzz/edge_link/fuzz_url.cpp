// URL parsing of outside text: no crash, and a parsed URL's serialization parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/edge_link/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvora::core::edge_link::Url;
  auto url = Url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url.ok()) return 0;
  const auto href = url->href();
  (void)url->origin();
  auto again = Url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
  return 0;
}
