// The Edge service configuration "config.toml" in the desktop data directory: shared by the
// background Edge daemon (which runs on it), the installers (which point it at the installed stack),
// the stack status (which reads where the stack is) and the Cloud enrollment revocation.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace halvora::edge::config {

// The cloud project of the default ingest URL and the host of the cloud functions: build settings.
extern const char* const kProductionProjectId;
extern const char* const kCloudFunctionHost;
inline constexpr const char* kWiredLinkFunction = "HalvoraQelWiredLink07102026";
inline constexpr const char* kCloudRegion = "us-central1";
inline constexpr const char* kDefaultCredentialFile = "edge-credentials.json";
inline constexpr std::size_t kConfigMaxBytes = 1 << 20;

struct CloudConfig {
  bool enabled = true;
  std::string project_id = kProductionProjectId;
};

struct QelBackendConfig {
  std::optional<std::string> ingest_url;
  std::optional<std::filesystem::path> credential_path;
};

struct EdgeCloudSettings {
  std::filesystem::path credential_path;
  std::optional<CloudConfig> cloud;
  std::optional<QelBackendConfig> qel_backend;
  std::string ingest_url;
};

struct CloudEnrollmentState {
  std::filesystem::path credential_path;
  bool cloud_enabled = false;
  bool credential_present = false;
};

// Reads the file and resolves the credential path and the ingest URL. "Could not read {path}: {error}"
// (also for a missing file or one that is not UTF-8), "Could not parse {path}: {error}".
Result<EdgeCloudSettings> load_edge_config(const std::filesystem::path& path);

// The Cloud enrollment the file records; the loader's error unchanged.
Result<CloudEnrollmentState> read_cloud_enrollment(const std::filesystem::path& path);

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// Sets the keys of one table (every value a TOML string) and rewrites the whole file in canonical
// form (tables and keys in key order, comments dropped) through a synced staging file and a rename,
// 0600, under the file's process-wide writer lock. The file is never created here. Errors: "Failed to
// read config: {}", "Failed to parse config: {}", "Failed to update config: [{table}] is not a
// table", "Failed to serialize config: {}", "Failed to write config: {}"; on any of them the file is
// untouched.
Status update_config_section(const std::filesystem::path& path, const std::string& table,
                             const ConfigEntries& entries);

// The writer lock of the configuration file: every writer in this process (the table update, the
// revocation, the daemon's staging) holds it around its read-modify-write.
std::unique_lock<std::mutex> lock_edge_config(const std::filesystem::path& path);

// The staging-file prefix of the table update (".config.toml-"), for clean-up and tests.
inline constexpr const char* kUpdateStagingPrefix = ".config.toml-";

}  // namespace halvora::edge::config
