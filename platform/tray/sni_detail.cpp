/*
 * Stateless helpers for the tray: two turn label text and pixels into the forms a host reads, and
 * one rejects a menu at its first bad entry.
 */
#include "platform/tray/sni_detail.hpp"

#include <set>

namespace halvora::platform::tray::detail {

std::string dbusmenu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

std::vector<std::uint8_t> argb32_from_rgba(const RgbaImage& image) {
  // Must precede the casts, which would turn a negative size into a huge one.
  if (image.width <= 0 || image.height <= 0) return {};
  const auto pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  if (image.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &image.rgba[i * 4];
    // Alpha moves to the front: R, G, B, A of 10, 20, 30, 255 becomes 255, 10, 20, 30.
    out[i * 4 + 0] = p[3];
    out[i * 4 + 1] = p[0];
    out[i * 4 + 2] = p[1];
    out[i * 4 + 3] = p[2];
  }
  return out;
}

Status check_menu(const std::vector<MenuEntry>& menu) {
  std::set<std::string> seen;
  for (const auto& e : menu) {
    if (e.separator) continue;
    if (e.id.empty()) return fail("tray menu item without an id: \"" + e.label + "\"");
    if (!seen.insert(e.id).second) return fail("tray menu item id used twice: " + e.id);
  }
  return {};
}

}  // namespace halvora::platform::tray::detail
