// Revocation of this computer's Cloud enrollment: Cloud forwarding is switched off in the Edge
// configuration, the installation credential is revoked with the cloud and deleted. Until the cloud
// has accepted the revocation every failure puts the previous configuration back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/async/asio.hpp"

namespace halvora::edge::cloud_transition {

inline constexpr std::chrono::seconds kRevocationConnectTimeout{5};
inline constexpr std::chrono::seconds kRevocationTimeout{20};
inline constexpr const char* kRevokedMessage = "Cloud installation credential was revoked";
inline constexpr const char* kNoCredentialNote =
    "No Cloud installation credential was found; Cloud forwarding was switched off";

// Revokes under the configuration's writer lock (blocking, up to the request's 20 s). Answers a note
// that replaces the usual "revoked" message (no credential file; the file could not be deleted), or
// the failure's sentence.
Result<std::optional<std::string>> revoke_cloud_enrollment(const std::filesystem::path& config_path);

// For the installers, which have asked the person already: revokes when the configuration enables
// Cloud forwarding or a credential file is present; otherwise nothing happens.
async::Task<Result<std::optional<std::string>>> revoke_cloud_before_install(std::filesystem::path config_path);

}  // namespace halvora::edge::cloud_transition
