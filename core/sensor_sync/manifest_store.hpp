// Staged downloads on disk: every download is written to "pending-ble-sync" before anything is
// uploaded, read back after an interruption, removed once the sensor log was erased, and reconciled
// with a fresh download so that no staged reading is lost or stored twice under another time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/sensor_sync/records.hpp"

namespace halvora::core::sensor_sync {

inline constexpr const char* kManifestDirName = "pending-ble-sync";
inline constexpr const char* kManifestKind = "pending";
inline constexpr std::uint64_t kManifestMaxBytes = 134'217'728;
inline constexpr std::size_t kManifestMaxReadings = 100'000;

struct ManifestDir {
  std::filesystem::path path;
  std::string kind;
};

// The folder inside the desktop data directory (built, not created).
Result<ManifestDir> sync_manifest_dir();

// The sensor's manifest files, newest first. A missing folder is an empty listing.
Result<std::vector<std::filesystem::path>> list_sync_manifests(const std::filesystem::path& dir,
                                                               const std::string& kind, std::int64_t serial);

Result<SyncManifest> validate_sync_manifest(SyncManifest manifest, std::int64_t serial);

// The manifest under a new name (temporary file, flush, rename, folder flush), then the sensor's
// older manifests go. The previous manifest stays whenever this fails.
Status persist_sync_manifest(const SyncManifest& manifest);
Status persist_sync_manifest_in(const ManifestDir& dir, const SyncManifest& manifest);

// The newest valid manifest of the sensor, or none.
Result<std::optional<SyncManifest>> inspect_sync_manifest(std::int64_t serial);
Result<std::optional<SyncManifest>> inspect_sync_manifest_in(const ManifestDir& dir, std::int64_t serial);

Status clear_sync_manifest(std::int64_t serial);
Status clear_sync_manifest_in(const ManifestDir& dir, std::int64_t serial);

namespace detail {
// Steps of a staging, for tests that stop the process between them.
enum class StageStep { TempFlushed, Renamed, FolderFlushed };
void set_stage_hook(void (*hook)(StageStep));
}  // namespace detail

bool same_manifest_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct ReconcileSingle {
  SyncManifest manifest;
};
struct ReconcileDiverged {
  SyncManifest pending;
  SyncManifest current;
};
using ManifestReconciliation = std::variant<ReconcileSingle, ReconcileDiverged>;

ManifestReconciliation reconcile_pending_readings(std::optional<SyncManifest> pending, std::int64_t serial,
                                                  std::uint16_t interval, std::string firmware_version,
                                                  std::uint32_t points_received, std::uint32_t total_points,
                                                  std::vector<SensorReading> readings);

}  // namespace halvora::core::sensor_sync
