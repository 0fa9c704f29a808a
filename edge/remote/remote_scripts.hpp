// The five scripts that a remote Edge installation runs on the Linux host, one per SSH session, as
// the last argument of "ssh". They are POSIX sh (the host's login shell runs them: bash or dash).
// Values go into them only through their placeholders, and only after a check that they are of
// their expected form, so nothing the host or the person typed can change what a script does.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora::edge::installer {

inline constexpr const char* kRemoteEnvMarker = "__HALVORA_EDGE_ENV_V1__\n";
inline constexpr std::size_t kRemoteEnvMarkerSize = 24;
inline constexpr const char* kRemoteDataDir = "~/.local/share/halvora-edge";

// Exit statuses of the scripts.
inline constexpr int kStatusComposeWithoutEnv = 23;
inline constexpr int kStatusToolMissing = 31;
inline constexpr int kStatusDockerMissing = 32;
inline constexpr int kStatusDockerUnavailable = 33;
inline constexpr int kStatusVersionMismatch = 34;
inline constexpr int kStatusImagesMissing = 35;
inline constexpr int kStatusComposeIncomplete = 36;
inline constexpr int kStatusArchMismatch = 37;

namespace scripts {
// The script texts as stored (placeholders not yet replaced).
extern const char* const inspection;
extern const char* const preservation;
extern const char* const staging;
extern const char* const cleanup;
extern const char* const deployment;
}  // namespace scripts

struct DeploymentValues {
  std::string staging_id;       // a version-4 UUID, hyphenated lower case
  std::string bundle_url;       // https URL
  std::string bundle_sha256;    // 64 lower-case hexadecimal characters
  std::string release_version;  // a release version (SemVer)
  std::string image_arch;       // "amd64" or "arm64"
};

// A fresh random version-4 UUID, hyphenated lower case.
std::string new_uuid_v4();
bool is_uuid_v4_text(std::string_view text);

// "Remote Edge deployment value {} is not safe to pass to the remote shell." for a value of another
// form than its placeholder takes.
std::string inspection_script();
std::string preservation_script();
Result<std::string> staging_script(std::string_view staging_id);
Result<std::string> cleanup_script(std::string_view staging_id);
// The placeholders replaced everywhere, in the order __STAGING_ID__, __BUNDLE_URL__,
// __BUNDLE_SHA256__, __RELEASE_VERSION__, __IMAGE_ARCH__.
Result<std::string> deployment_script(const DeploymentValues& values);

}  // namespace halvora::edge::installer
