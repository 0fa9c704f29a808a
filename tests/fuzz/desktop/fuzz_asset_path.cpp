// Fuzzes the request path of the application's own scheme: percent decoding and the lookup with its
// fallbacks in a small table. Decoding never grows a path and undoes percent encoding; the answer is
// always a path of the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/asset_provider.hpp"

namespace {

namespace as = halvora::desktop::assets;

constexpr std::string_view kPaths[] = {"/index.html", "/404.html",        "/static/app.js", "/docs/index.html",
                                       "/guide.html", "/assets/a b%.png", "/\xC3\xA9t\xC3\xA9.html"};

// The table's paths found through a perfect-hash map built here, as the generator builds it. The
// entries carry no content: only the lookup is fuzzed.
as::EmbeddedAssets make_table() {
  static std::vector<as::Displacement> disps;
  static std::vector<as::AssetEntry> entries;
  const std::vector<std::string_view> keys(std::begin(kPaths), std::end(kPaths));
  auto layout = as::build_phf(keys, 7);
  if (!layout) __builtin_trap();
  disps = layout->disps;
  for (std::size_t i : layout->order) entries.push_back({kPaths[i], nullptr, 0, 0});
  as::EmbeddedAssets table{};
  table.assets.key = layout->key;
  table.assets.disps = disps;
  table.assets.entries = entries;
  return table;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = as::percent_decode(text);
  if (decoded.size() > text.size()) __builtin_trap();
  if (text.find('%') == std::string_view::npos && decoded != text) __builtin_trap();
  if (as::percent_decode(percent_encode(text)) != text) __builtin_trap();

  static const as::AssetProvider provider(make_table());
  const std::string served = as::resolve_request_path(provider, text);
  bool known = false;
  for (auto p : kPaths) known |= served == p;
  if (!known) __builtin_trap();
  return 0;
}
