// Pure pieces of the StatusNotifierItem tray, split out so that tests can reach them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tray/tray_icon.hpp"

namespace halvora::platform::tray::detail {

// dbusmenu hosts read "_" as the mark of an access key; a label shows its text unchanged only
// when each "_" is doubled.
std::string dbusmenu_label(const std::string& text);

// The pixel format of StatusNotifierItem pixmaps: ARGB32 in network byte order. Empty when the
// image's size does not match its pixel bytes.
std::vector<std::uint8_t> argb32_from_rgba(const RgbaImage& image);

// Checks the menu before anything is put on the bus: items need an id, and ids are unique.
Status check_menu(const std::vector<MenuEntry>& menu);

}  // namespace halvora::platform::tray::detail
