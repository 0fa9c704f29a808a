// The release checksum manifest ("SHA256SUMS" beside the bundles on the release server): fetched
// with bounded waits and size, and read for the one digest of this host's bundle.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora::edge::installer {

inline constexpr std::chrono::seconds kManifestConnectTimeout{15};
inline constexpr std::chrono::seconds kManifestStallTimeout{30};
inline constexpr std::size_t kManifestMaxBytes = std::size_t{1} << 20;

// The lower-case digest of the one line "{64 hex} {name}" (the name may carry leading "*"); else
// "Release checksum manifest has no unique valid entry for {name}."
Result<std::string> find_bundle_digest(std::string_view manifest, std::string_view bundle_name);

// GETs the manifest: `connect` to connect, `stall` at most without data (the texts name the
// nominal times), 1 MiB at most. "Could not download {url}: {error}", "Could not download the
// release checksum manifest ({code} {reason}) from {url}.", "Could not read the release checksum
// manifest: {error}".
Result<std::string> fetch_release_manifest(const std::string& url, std::chrono::milliseconds connect,
                                           std::chrono::milliseconds stall);

}  // namespace halvora::edge::installer
