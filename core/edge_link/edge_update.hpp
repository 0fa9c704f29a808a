// Whether the Edge installed on this computer is older than the one published on the maker's Edge
// download site.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async/asio.hpp"

namespace halvora::core::edge_link {

inline constexpr const char* kEdgeBaseUrlEnv = "HALVORA_EDGE_BASE_URL";
inline constexpr std::string_view kDefaultEdgeDownloadBase = "https://downloads.halvora.com/edge";
inline constexpr std::chrono::seconds kEdgeUpdateCheckTimeout{15};
// "latest.json" is a few dozen bytes; anything near this size is not the manifest.
inline constexpr std::size_t kLatestJsonMaxBytes = 64 * 1024;
inline constexpr std::size_t kVersionFileMaxBytes = 4096;

struct EdgeVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::optional<std::string> pre;
};

std::optional<EdgeVersion> parse_edge_version(std::string_view text);

// Latest newer than installed: a greater triple, or the same triple released after a pre-release.
bool edge_update_available(const EdgeVersion& installed, const EdgeVersion& latest);

struct EdgeUpdateCheck {
  std::optional<std::string> installed;
  std::optional<std::string> latest;
  bool update_available = false;
  std::optional<std::string> error;
};

// {"installed", "latest", "updateAvailable", "error"}
nlohmann::ordered_json edge_update_check_json(const EdgeUpdateCheck& check);

async::Task<EdgeUpdateCheck> check_latest_edge_version();

// "An Edge Server update is already running." or "Only an Edge Server computer can update itself here".
std::string edge_update_run_refusal();

}  // namespace halvora::core::edge_link
