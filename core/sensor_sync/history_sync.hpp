// One history sync of one sensor, in order: storage route, radio lease, search and connection, the
// download, staging and upload without the radio, then the erase of the sensor log, only once the
// storage confirmed every reading of a complete download.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>

#include "base/result.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "core/ble/scanner.hpp"
#include "core/sensor_sync/download.hpp"
#include "core/sensor_sync/upload.hpp"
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

// Called right before readings go to the storage (a sync's own, or those an earlier sync left
// staged), with how many and where; the caller turns it into the saving phase of "sync-progress".
using SavingFn = std::function<void(std::uint64_t readings, const StorageRoute& route)>;

struct SyncRequest {
  std::int64_t serial = 0;
  std::string access_token;
  BleIngestSettings ingest;
  StorageTarget target;
  std::shared_ptr<async::AsyncSemaphore> radio_permits;
  async::Executor blocking;
  ProgressFn progress;
  SavingFn saving;
};

// "{:08X}" of the low 32 bits.
std::string serial_text(std::int64_t serial);

// Runs a blocking file operation on the pool and hands its value back, so that no runtime thread
// waits on the disk.
template <class F>
auto on_pool(async::Executor pool, F f) -> async::Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto out = co_await async::asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> async::Task<std::optional<R>> { co_return std::optional<R>(f()); },
      async::asio::use_awaitable);
  co_return std::move(*out);
}

async::Task<Result<SyncAnswer>> run_ble_history_sync(SyncRequest request);

// Erases the log of a sensor whose readings were all confirmed; true when it did. Right before 'G'
// it asks the sensor for its point count again and erases only when no point was logged since the
// download (`downloaded_total`).
async::Task<bool> post_persist_erase(std::int64_t serial, const std::string& serial_text,
                                     ble::PeripheralHandle peripheral, std::uint32_t connect_attempts,
                                     std::uint32_t downloaded_total,
                                     std::shared_ptr<async::AsyncSemaphore> radio_permits, async::Executor blocking);

}  // namespace halvora::core::sensor_sync
