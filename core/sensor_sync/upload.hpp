// Delivering staged readings to where the signed-in session keeps sensor data: an Edge server's bulk
// ingest (batches of 1,000, each confirmed) or the maker's cloud upload function (one call).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/sensor_sync/records.hpp"
#include "core/types/records.hpp"

namespace halvora::core::sensor_sync {

inline constexpr std::size_t kEdgeBatchSize = 1000;
inline constexpr std::chrono::seconds kEdgeUploadDeadline{30};
inline constexpr std::chrono::seconds kCloudUploadTimeout{60};
inline constexpr std::string_view kCloudUploadFunction = "HalvoraV1UploadSyncData08192025";
inline constexpr std::string_view kCloudUploadLocation = "desktop-ble-sync";

inline constexpr const char* kNoTokenText = "authentication is required for BLE data ingestion";
inline constexpr const char* kNoTargetText =
    "no storage target configured: sign in to Halvora Cloud, or connect an Edge server";
inline constexpr const char* kOriginMismatchText = "Timescale proxy must share the authenticated Supabase origin";
inline constexpr const char* kRemoteHttpText = "Remote Edge connections require HTTPS";
inline constexpr const char* kBadCloudHostText = "unsupported Firebase project or region";

struct StorageRoute {
  enum class Kind { Edge, Cloud } kind = Kind::Edge;
  std::string url;  // Edge: the ingest base URL as stored; Cloud: the function's full URL
};

// Chooses the route before any radio work; fails with one of the texts above.
Result<StorageRoute> resolve_storage_route(std::string_view access_token, const StorageTarget& target);

// Where a sync of this target sends readings, whoever is signed in: what every screen names as the
// destination. None when the sync would stop for want of one (no Edge and no cloud project).
struct SyncDestination {
  enum class Kind { None, Edge, Cloud } kind = Kind::None;
  std::string origin;                 // Edge: the origin of its database URL (the ingest URL shares it)
  std::string project_id;             // Cloud: the project, trimmed
  std::optional<std::string> region;  // Cloud: the region as chosen, trimmed; absent when none was
};
SyncDestination sync_destination(const StorageTarget& target);

// Whether a text is one DNS label of the cloud's host names: a-z, 0-9 and inner "-", 1 to 63.
bool is_dns_label(std::string_view text);

// The Edge bulk body of readings [from, to): {"readings":[...]}.
std::string edge_bulk_body(const std::vector<SensorReading>& readings, std::size_t from, std::size_t to);
// The distinct serials of readings [from, to) in decimal, sorted as text, joined with "%2C".
std::string edge_serials_query(const std::vector<SensorReading>& readings, std::size_t from, std::size_t to);

struct CloudBody {
  std::string json;
  std::size_t points = 0;   // readings sent
  std::size_t dropped = 0;  // readings that shared a one-second bucket with an earlier one
};
// The cloud body with every object's keys in ascending order; `now` is the current time.
CloudBody cloud_upload_body(const std::vector<SensorReading>& readings, std::int64_t serial, TimePoint now);

// Why an upload stopped. `edge_unanswered`: the Edge did not answer, and `text` says so whole, with
// what waits (the sync passes it on as it stands).
struct UploadFailure {
  UploadFailure(std::string words, bool unanswered = false) : text(std::move(words)), edge_unanswered(unanswered) {}
  std::string text;
  bool edge_unanswered = false;
};

// The number of readings the target confirmed, or the first failure.
async::Task<Result<std::uint64_t, UploadFailure>> upload_readings(const StorageRoute& route, const std::vector<SensorReading>& readings,
                                                   std::string access_token, std::int64_t serial);

}  // namespace halvora::core::sensor_sync
