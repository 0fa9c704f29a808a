// The card-writing contract around the disk layer: the gateway settings and the reset pin, the image
// file's name, the suitability rules of a disk and the look-up of the disk the person chose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/disks/disks.hpp"

namespace halvora::core::gateway {

using platform::disks::DiskInfo;

inline constexpr unsigned kMaxResetPin = 27;
inline constexpr std::size_t kMaxSettingsBytes = 65536;
inline constexpr std::uint64_t kMaxCardBytes = std::uint64_t{256} << 30;

// The settings text that goes onto the card: `config_json` with `concentrator` set to
// {"resetPin": pin} when a pin is given, then checked. The argument's text is wiped.
Result<std::string> prepare_settings(std::string& config_json, std::optional<std::uint64_t> reset_pin);

// The checks of a settings text alone; answers the gateway EUI.
Result<std::string> check_settings(const std::string& text);

struct ImageName {
  bool compressed = false;
};
// ".img" / ".wic" raw, ".img.gz" / ".wic.gz" compressed (any letter case).
Result<ImageName> classify_image_name(const std::string& image_path);

// The first rule a disk breaks, or nothing.
Status check_disk_suitable(const DiskInfo& disk);

// The disk named by `device` (its device path or id) with `identity`, once it passes the rules.
Result<DiskInfo> resolve_listed_disk(const std::vector<DiskInfo>& disks, const std::string& device,
                                     const std::string& identity);

// "{model}, {size:.1} GB" ("Unnamed disk" without a model).
std::string disk_label(const DiskInfo& disk);

}  // namespace halvora::core::gateway
