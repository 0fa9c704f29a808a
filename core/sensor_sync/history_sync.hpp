// One history sync of one sensor, in order: storage route, radio lease, search and connection, the
// download, staging and upload without the radio, then the erase of the sensor log, only once the
// storage confirmed every reading of a complete download.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "core/ble/scanner.hpp"
#include "core/sensor_sync/download.hpp"
#include "core/types/records.hpp"

namespace halvora::core::sensor_sync {

inline constexpr std::chrono::seconds kDownloadLimit{120};
inline constexpr std::chrono::seconds kEraseLeaseWait{15};
inline constexpr std::chrono::seconds kEraseBudget{60};
inline constexpr std::chrono::seconds kEraseRetryReserve{25};
inline constexpr std::uint32_t kEraseAttempts = 3;
inline constexpr std::chrono::milliseconds kEraseSettle{800};
inline constexpr std::chrono::milliseconds kEraseConnectedWait{400};
inline constexpr std::chrono::milliseconds kEraseAfterWrite{800};
inline constexpr std::chrono::milliseconds kEraseCheckWait{1000};

inline constexpr const char* kDivergedText =
    "A previous interrupted sync was saved, but the sensor log changed. Its current log was retained; sync once more "
    "to save it safely.";

struct SyncAnswer {
  std::uint32_t points_synced = 0;
  std::uint64_t points_persisted = 0;
  std::uint32_t total_points = 0;
  std::string firmware_version;
  bool download_complete = false;
  bool logs_cleared = false;
};

// {"pointsSynced","pointsPersisted","totalPoints","firmwareVersion","downloadComplete","logsCleared"}
std::string sync_answer_json(const SyncAnswer& a);

struct SyncRequest {
  std::int64_t serial = 0;
  std::string access_token;
  BleIngestSettings ingest;
  StorageTarget target;
  std::shared_ptr<async::AsyncSemaphore> radio_permits;
  async::Executor blocking;
  ProgressFn progress;
};

// "{:08X}" of the low 32 bits.
std::string serial_text(std::int64_t serial);

async::Task<Result<SyncAnswer>> run_ble_history_sync(SyncRequest request);

// Erases the log of a sensor whose readings were all confirmed; true when it did. Right before 'G'
// it asks the sensor for its point count again and erases only when no point was logged since the
// download (`downloaded_total`).
async::Task<bool> post_persist_erase(std::int64_t serial, const std::string& serial_text,
                                     ble::PeripheralHandle peripheral, std::uint32_t connect_attempts,
                                     std::uint32_t downloaded_total,
                                     std::shared_ptr<async::AsyncSemaphore> radio_permits, async::Executor blocking);

}  // namespace halvora::core::sensor_sync
