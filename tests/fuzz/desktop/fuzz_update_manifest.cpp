// Fuzzes the update manifest as the download site serves it: the offer for this platform, the
// comparison with the running version and the page's view of the offer. An accepted offer always has
// an http(s) package URL and a signature; the page's view always serializes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = halvora::desktop::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = up::parse_manifest(text, "linux-x86_64");
  if (!offer.ok()) {
    if (offer.error().empty()) __builtin_trap();
    return 0;
  }
  if (!*offer) return 0;
  const auto& o = **offer;
  if (o.version.empty() || o.signature.empty()) __builtin_trap();
  if (o.url.rfind("https://", 0) != 0 && o.url.rfind("http://", 0) != 0) __builtin_trap();
  for (std::string_view current : {"5.5.2", "0.0.0", "5.5.2-rc.1"}) {
    auto newer = up::newer_offer(o, current);
    if (newer.ok() && *newer) (void)up::offer_json(**newer, current).dump();
  }
  (void)up::offer_json(o, "5.5.2").dump();
  return 0;
}
