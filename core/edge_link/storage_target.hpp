// Where sensor data and the signed-in session go: the checks behind the storage-target commands,
// and the store of Edge targets the person approved ("trusted-edge-targets.json").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvora::core::edge_link {

inline constexpr const char* kTrustedTargetsFileName = "trusted-edge-targets.json";
inline constexpr const char* kLegacyTrustedTargetFileName = "trusted-edge-target.json";
inline constexpr std::size_t kTrustedTargetsMaxBytes = 524288;
inline constexpr std::size_t kLegacyTrustedTargetMaxBytes = 8192;
inline constexpr std::size_t kMaxTrustedTargets = 64;

// The maker's two cloud projects that may receive sensor data, and the one region they run in.
inline constexpr std::string_view kCloudProductionProject = "halvora-prod";
inline constexpr std::string_view kCloudStagingProject = "halvora-staging";
inline constexpr std::string_view kCloudRegion = "us-central1";

struct TrustedTarget {
  std::string supabase_url;
  std::string supabase_anon_key;
  bool operator==(const TrustedTarget&) const = default;
};

struct TrustedTargetPaths {
  std::filesystem::path current;
  std::filesystem::path legacy;
};

// Both texts absolute URLs with the same http(s) scheme, host text and effective port.
bool same_http_origin(std::string_view first, std::string_view second);

Result<TrustedTargetPaths> trusted_targets_paths();

// The approved targets, oldest first: those of the current file, or without one the approval of the
// older single-target file. A file that cannot be used reads as no approvals. Reading never writes,
// moves or deletes a file: the next confirmed change moves an unusable file aside and takes the older
// file's approval over into the current one.
Result<std::vector<TrustedTarget>> read_trusted_targets(const TrustedTargetPaths& paths);

Status write_trusted_targets(const std::filesystem::path& current, const std::vector<TrustedTarget>& targets);

bool is_trusted_target(const TrustedTargetPaths& paths, std::string_view supabase_url, std::string_view anon_key);

// Approves a pair (after the person's consent): replaces any target of the same URL, appends the
// pair, keeps the newest 64.
Status remember_trusted_target(const TrustedTargetPaths& paths, const TrustedTarget& target);

// Drops every target whose URL is exactly `origin`; writes only when one was dropped.
Status forget_trusted_targets_of(const TrustedTargetPaths& paths, std::string_view origin);

// The stored texts of an Edge target: both URLs as origins without a final "/".
struct EdgeTargetTexts {
  std::string timescale_api_url;
  std::string supabase_url;
};

// The checks of set_storage_target before consent: endpoints, shared origin, allowed host, anon key.
Result<EdgeTargetTexts> check_edge_storage_target(std::string_view timescale_api_url, std::string_view supabase_url,
                                                  std::string_view anon_key);

struct CloudTarget {
  std::string project_id;
  std::optional<std::string> region;
};

// Trims and checks a cloud project and region: "unsupported Firebase project or region".
Result<CloudTarget> check_cloud_storage_target(std::string_view project_id, const std::optional<std::string>& region);

// The question before readings first go to an Edge. With a session that Edge issued: "Allow this
// desktop app to send your signed-in Edge session and Bluetooth sensor data to {}?"; without one (signed
// out, or signed in elsewhere) it asks about the sensor data alone and says that syncing needs a
// sign-in to that Edge. The place is "Edge {url}", or the Edge's saved name and "({url})" (see edge_name).
std::string storage_consent_message(std::string_view supabase_url, bool session_is_its_own);

}  // namespace halvora::core::edge_link
