// Self-update: reads the update manifest from the configured endpoint, downloads the package for
// this platform, checks its signature against the key of the build configuration (fail closed),
// and replaces the program file when this user may write it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/context/app_config.hpp"

namespace halvora::desktop::updater {

// The manifest's key for this build's platform, such as "linux-x86_64".
std::string platform_key();

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Parses a manifest {version, notes?, pub_date?, platforms: {KEY: {url, signature}}}. Nothing when
// the manifest has no entry for this platform.
Result<std::optional<UpdateOffer>> parse_manifest(std::string_view text, const std::string& platform);

// The offer when it is newer than the running version.
Result<std::optional<UpdateOffer>> newer_offer(const UpdateOffer& offer, std::string_view current_version);

// Checks a downloaded package against the configured key; any doubt refuses it.
Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      const std::vector<std::uint8_t>& package);

// The version that a signature's trusted comment names: its one field "version:X" among fields
// separated by tabs or spaces ("timestamp:1718000000\tfile:halvora-desktop\tversion:5.6.0").
// Nothing when no field, or more than one, names a version.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// What an update must pass before it is installed: verify_package, and the signed trusted comment
// names exactly the offered version, which is newer than the running one. The manifest alone could
// otherwise offer an older, validly signed package under a new version number.
Status verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                     const std::vector<std::uint8_t>& package, std::string_view offered_version,
                     std::string_view current_version);

// Replaces `program` with `package` (same folder, atomic rename, executable). Installs nothing and
// says so when the user cannot write the program file or its folder.
Status install_package(const std::vector<std::uint8_t>& package, const std::filesystem::path& program);

// The running program's file.
Result<std::filesystem::path> current_program();

// Network steps, blocking (run them on the blocking pool).
Result<std::optional<UpdateOffer>> check_for_update(const context::UpdaterConfig& config,
                                                    std::string_view current_version);
Result<std::vector<std::uint8_t>> download_verified(const context::UpdaterConfig& config, const UpdateOffer& offer,
                                                    std::string_view current_version);

// The page's view of an offer.
nlohmann::ordered_json offer_json(const UpdateOffer& offer, std::string_view current_version);

inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::size_t kPackageLimit = std::size_t{512} << 20;

}  // namespace halvora::desktop::updater
