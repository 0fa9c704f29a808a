/*
 * Carries one sensor's history from radio to storage: it finds and connects the sensor, downloads
 * the log, gives the radio back, stages the readings on disk, uploads them and finally asks for
 * the log to be erased. A HistoryDownload is first reconciled with what an earlier sync left
 * staged, and the counts end up in SyncAnswer. The order matters: staging comes before the upload
 * of downloaded readings, and the erase comes after storage confirmed exactly the number sent.
 * Disk work goes through on_pool, and the erase takes a radio lease of its own.
 */
#include "core/sensor_sync/history_sync.hpp"

#include <cstdio>
#include <optional>

#include <spdlog/spdlog.h>

#include "base/crash.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/live_reading.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/sensor_commands.hpp"
#include "core/ble/timing.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/sensor_sync/manifest_store.hpp"
#include "core/sensor_sync/upload.hpp"

namespace halvora::core::sensor_sync {

namespace {

constexpr const char* kCommand = "ble_sync_device: ";

// The pauses go through ble::scaled just as the budgets and lease waits below do, so one scale
// governs both.
async::Task<void> wait(std::chrono::nanoseconds nominal) { co_await async::sleep_for(ble::scaled(nominal)); }

struct Found {
  ble::AdapterHandle central;
  ble::PeripheralHandle peripheral;
};

}  // namespace

std::string serial_text(std::int64_t serial) {
  char buf[16];
  // The mask keeps the text at eight digits plus the terminator, well inside the buffer: 0x1A2B
  // gives "00001A2B" and -1 gives "FFFFFFFF".
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint64_t>(serial) & 0xFFFFFFFFu));
  return buf;
}

std::string sync_answer_json(const SyncAnswer& a) {
  std::string out = "{\"pointsSynced\":" + std::to_string(a.points_synced) +
                    ",\"pointsPersisted\":" + std::to_string(a.points_persisted) +
                    ",\"totalPoints\":" + std::to_string(a.total_points) + ",\"firmwareVersion\":";
  // The firmware version is the one free text in the answer, so it goes through the JSON string
  // writer; the other values are numbers and booleans.
  append_json_string(out, a.firmware_version);
  out += std::string(",\"downloadComplete\":") + (a.download_complete ? "true" : "false") +
         ",\"logsCleared\":" + (a.logs_cleared ? "true" : "false") + "}";
  return out;
}

// Loops over attempts that return nothing on success or the reason for failure, and searches for
// the sensor again between them. A false result means only that the log was not confirmed erased;
// the readings are stored by then, so the caller does not fail the sync for it.
async::Task<bool> post_persist_erase(std::int64_t serial, const std::string& text, ble::PeripheralHandle peripheral,
                                     std::uint32_t connect_attempts, std::uint32_t downloaded_total,
                                     std::shared_ptr<async::AsyncSemaphore> radio_permits, async::Executor blocking) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  // The sync gave its lease back after the download, so the radio has to be taken again. This
  // lease is held across all retries until the function returns.
  auto lease = co_await ble::acquire_ble_radio_lease(std::move(radio_permits), ble::scaled(kEraseLeaseWait), blocking);
  if (!lease) {
    log->warn("{}post-persist erase lease unavailable for {}: {}", kCommand, text, lease.error());
    co_return false;
  }
  // The configured count can raise the connection tries but not lower them below three: 1 becomes
  // 3, 5 stays 5.
  const std::uint32_t attempts_per_connect = std::max<std::uint32_t>(connect_attempts, 3);
  // The clock starts once the lease is held, so waiting for the radio does not use up the erase
  // budget.
  const auto start = std::chrono::steady_clock::now();
  const auto budget = ble::scaled(kEraseBudget);
  const auto reserve = ble::scaled(kEraseRetryReserve);
  std::uint32_t attempts = 0;
  bool erased = false;

  // One attempt: reconnect, prime, check the log did not grow since the download, 'G'.
  const auto attempt = [&](ble::PeripheralHandle p) -> async::Task<std::optional<std::string>> {
    // Each attempt starts from a dropped link and a settle pause, so it does not depend on the
    // state the download or a failed attempt left behind.
    co_await ble::disconnect_peripheral(p);
    co_await wait(kEraseSettle);
    if (auto e = co_await ble::connect_peripheral(p, attempts_per_connect)) {
      co_await ble::disconnect_peripheral(p);
      co_return e->message();
    }
    co_await wait(kEraseConnectedWait);
    // Only the act of reading matters here: the value is dropped, and a failure is logged without
    // ending the attempt.
    if (auto prime = co_await ble::read_characteristic(p, ble::kSensorService, ble::kSensorLive); !prime) {
      log->warn("post-persist live-read prime failed{}", ble::field("error", prime.error().message()));
    }
    // 'G' erases every point the sensor holds, also those logged after the download: ask for the
    // point count once more and leave the log alone when it grew.
    if (auto e = co_await ble::write_characteristic(p, bytes_of(kStartCommand), kHistoryService, kHistoryControl)) {
      co_await ble::disconnect_peripheral(p);
      co_return e->message();
    }
    co_await wait(kEraseCheckWait);
    auto desc_bytes = co_await ble::read_characteristic(p, kHistoryService, kHistoryData);
    if (!desc_bytes) {
      co_await ble::disconnect_peripheral(p);
      co_return desc_bytes.error().message();
    }
    auto desc = decode_sync_description(desc_bytes.value());
    if (!desc) {
      co_await ble::disconnect_peripheral(p);
      co_return desc.error().message();
    }
    // Any difference keeps the log, a smaller count as well: after a download of 120 points, both
    // 121 and 119 stop the erase. The start of this message is matched in the retry loop below, so
    // the two texts must change together.
    if (desc->total_points != downloaded_total) {
      co_await ble::disconnect_peripheral(p);
      co_return std::string("sensor logged new points since the download (") + std::to_string(desc->total_points) +
                " held, " + std::to_string(downloaded_total) + " saved); its log is kept";
    }
    if (auto e = co_await ble::write_characteristic(p, bytes_of(kEraseCommand), kHistoryService, kHistoryControl)) {
      co_await ble::disconnect_peripheral(p);
      co_return e->message();
    }
    // An accepted write counts as the erase; the point count is not read again afterwards.
    co_await wait(kEraseAfterWrite);
    co_await ble::disconnect_peripheral(p);
    co_return std::nullopt;
  };

  ble::PeripheralHandle current = peripheral;
  bool grew = false;
  for (;;) {
    if (current) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // Clamped at zero, so an attempt that starts after the budget has run out gets no time
      // instead of a negative limit.
      const auto left = elapsed >= budget ? std::chrono::steady_clock::duration::zero() : budget - elapsed;
      auto outcome = co_await async::with_timeout(attempt(current), left);
      if (!outcome) {
        // A timeout cuts the attempt off wherever it stands, so its own disconnect may not have
        // run.
        co_await ble::disconnect_peripheral(current);
        log->warn("{}post-persist log erase ran out of time for {}", kCommand, text);
      } else if (!*outcome) {
        erased = true;
        break;
      } else {
        log->warn("{}post-persist log erase failed for {}: {}", kCommand, text, **outcome);
        if ((*outcome)->starts_with("sensor logged new points")) grew = true;
      }
    }
    if (grew) break;  // a retry would find the same grown log
    ++attempts;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A failed search uses up a try too, because the loop comes back here without a peripheral.
    // With three tries allowed, the loop ends when the count reaches 3. It also ends when less
    // than the reserve is left: with 60 s and 25 s, no new search starts after 35 s.
    if (attempts > kEraseAttempts - 1 || elapsed + reserve > budget) break;
    // The old handle is dropped first, so that a failed search cannot lead to another attempt on
    // it.
    current = nullptr;
    auto central = co_await ble::shared_central();
    if (!central) {
      log->warn("{}{} not found for an erase retry: {}", kCommand, text, "BLE adapter error: " + central.error().message());
      continue;
    }
    auto found = co_await ble::find_target_device(central.value(), static_cast<std::uint64_t>(serial),
                                                  ble::scaled(ble::kSensorScanWindow), 1);
    if (!found) {
      log->warn("{}{} not found for an erase retry: {}", kCommand, text, found.error().message());
      continue;
    }
    auto p = co_await ble::lookup_peripheral(central.value(), found->peripheral_id);
    if (!p) {
      log->warn("{}{} not found for an erase retry: {}", kCommand, text, p.error().message());
      continue;
    }
    current = std::move(p).value();
  }
  if (erased) {
    // The staged copy goes only after the log is gone. If the erase fails, the manifest stays, and
    // the next sync lines its download up with it. A failed cleanup is logged and does not change
    // the result.
    auto cleared = co_await on_pool(blocking, [serial] { return clear_sync_manifest(serial); });
    if (!cleared) log->warn("{}pending manifest cleanup failed for {}: {}", kCommand, text, cleared.error());
  }
  co_return erased;
}

namespace {

void announce_saving(const SyncRequest& req, std::uint64_t readings, const StorageRoute& route) {
  // The callback is optional, and calling an empty std::function would throw.
  if (req.saving) req.saving(readings, route);
}

// What a failed upload ends the sync with: the step's words before the upload's, unless those already
// say whole what happened and what waits (an Edge that did not answer).
std::string failure_words(std::string_view step, const UploadFailure& failure) {
  if (failure.edge_unanswered) return failure.text;
  return std::string(step) + failure.text;
}

}  // namespace

async::Task<Result<SyncAnswer>> run_ble_history_sync(SyncRequest req) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  const std::string text = serial_text(req.serial);
  // The destination is settled before the radio is touched, so a refused route or session fails
  // without a scan or a download.
  auto route = resolve_storage_route(req.access_token, req.target);
  if (!route) co_return fail(std::move(route).error());
  if (auto refused = edge_link::check_session_destination(req.access_token, req.target, edge_link::SessionUse::Sync))
    co_return fail(std::move(refused->message));

  SyncAnswer answer;
  HistoryDownload download;
  // Declared outside the lease scope because the erase after the upload starts with this same
  // handle.
  ble::PeripheralHandle peripheral;
  {
    auto lease = co_await ble::acquire_ble_radio_lease(req.radio_permits, ble::scaled(ble::kRadioLeaseWait), req.blocking);
    if (!lease) co_return fail(std::move(lease).error());
    auto central = co_await ble::shared_central();
    if (!central) co_return fail("BLE adapter error: " + central.error().message());
    log->info("{}scanning for {}", kCommand, text);
    auto found = co_await ble::find_target_device(central.value(), static_cast<std::uint64_t>(req.serial),
                                                  ble::scaled(ble::kSensorScanWindow), ble::kSensorScanWindows);
    if (!found) co_return fail(ble::search_failure_text(text + " not found", found.error()));
    auto p = co_await ble::lookup_peripheral(central.value(), found->peripheral_id);
    if (!p) co_return fail(text + " resolve error: " + p.error().message());
    peripheral = std::move(p).value();
    log->info("{}connecting to {}", kCommand, text);
    if (auto e = co_await ble::connect_peripheral(peripheral, req.ingest.connect_attempts)) {
      // Disconnecting after a failed connect too leaves no half-open link behind when the lease is
      // released.
      co_await ble::disconnect_peripheral(peripheral);
      crash::report_message("BLE connection failed: " + e->message());
      co_return fail(core::with_cause("connection failed", e->message()));
    }
    // The result has two layers: the outer one is empty on a timeout, the inner one holds the
    // download's own error. The disconnect that follows runs in either case, since a download cut
    // off by the limit has not ended its connection itself. The seconds named in the timeout
    // message repeat kDownloadLimit and must follow it.
    auto outcome = co_await async::with_timeout(
        download_history(peripheral, *found, req.serial, req.ingest.source, req.ingest.stall_timeout_secs, req.progress),
        ble::scaled(kDownloadLimit));
    co_await ble::disconnect_peripheral(peripheral);
    // The lease goes with this scope: staging and upload leave the radio to others.
    if (!outcome) co_return fail("sync timed out after 120 seconds");
    if (!*outcome) co_return fail("sync failed: " + outcome->error().message());
    download = std::move(*outcome).value();
  }
  answer.points_synced = download.points_received;
  answer.total_points = download.total_points;
  answer.firmware_version = download.firmware_version;
  // An empty log counts as complete (0 of 0), while 104 points of a declared 100 do not.
  answer.download_complete = download.points_received == download.total_points;

  const std::int64_t serial = req.serial;
  // Looked up even when the download brought nothing, since staged readings may still be waiting.
  // An unreadable manifest ends the sync here, before the erase, so the sensor keeps its log.
  auto pending = co_await on_pool(req.blocking, [serial] { return inspect_sync_manifest(serial); });
  if (!pending) co_return fail(std::move(pending).error());

  if (!download.readings.empty()) {
    auto reconciled = reconcile_pending_readings(std::move(*pending), serial, download.interval,
                                                 download.firmware_version, download.points_received,
                                                 download.total_points, std::move(download.readings));
    if (auto* single = std::get_if<ReconcileSingle>(&reconciled)) {
      const SyncManifest& m = single->manifest;
      // Staged before the upload, so a crash or a failed upload leaves the readings on disk for
      // the next sync. The reference to the manifest stays valid because this coroutine waits for
      // the pool while holding it.
      auto staged = co_await on_pool(req.blocking, [&m] { return persist_sync_manifest(m); });
      if (!staged) co_return fail(std::move(staged).error());
      // This counts the merged manifest, not the download: 100 readings staged earlier and 40 of
      // them received again still upload 100.
      const std::uint64_t expected = m.readings.size();
      announce_saving(req, expected, *route);
      auto confirmed = co_await upload_readings(*route, m.readings, req.access_token, serial);
      if (!confirmed) {
        log->warn("{}storage write failed for {}: {}", kCommand, text, confirmed.error().text);
        co_return fail(failure_words("sensor data downloaded but storage write failed: ", confirmed.error()));
      }
      // A partial confirmation is a failure: returning here keeps both the manifest and the
      // sensor's log.
      if (*confirmed != expected) {
        co_return fail("sensor data downloaded but storage confirmed " + std::to_string(*confirmed) + " of " +
                       std::to_string(expected) + " readings");
      }
      answer.points_persisted = expected;
      log->info("{}wrote {} stable readings to storage for {}", kCommand, expected, text);
    } else {
      auto& d = std::get<ReconcileDiverged>(reconciled);
      const std::uint64_t expected = d.pending.readings.size();
      announce_saving(req, expected, *route);
      // The old readings must be confirmed before the new ones are staged, because staging deletes
      // the sensor's older manifests and would destroy the only local copy.
      auto confirmed = co_await upload_readings(*route, d.pending.readings, req.access_token, serial);
      if (!confirmed) {
        log->warn("{}pending storage recovery failed for {}: {}", kCommand, text, confirmed.error().text);
        co_return fail(failure_words("pending sensor data could not be saved: ", confirmed.error()));
      }
      if (*confirmed != expected) {
        co_return fail("pending sensor data confirmed " + std::to_string(*confirmed) + " of " +
                       std::to_string(expected) + " readings");
      }
      const SyncManifest& current = d.current;
      auto staged = co_await on_pool(req.blocking, [&current] { return persist_sync_manifest(current); });
      if (!staged) co_return fail(std::move(staged).error());
      // Ends as a failure even though both steps worked, so the erase is not reached. The new
      // download has been staged but not uploaded; the next sync finds it as the pending manifest.
      co_return fail(kDivergedText);
    }
  } else if (*pending) {
    // Nothing was downloaded, but an earlier sync left readings that storage has not been seen to
    // accept in full.
    const std::uint64_t expected = (*pending)->readings.size();
    announce_saving(req, expected, *route);
    auto confirmed = co_await upload_readings(*route, (*pending)->readings, req.access_token, serial);
    if (!confirmed) {
      log->warn("{}pending storage recovery failed for {}: {}", kCommand, text, confirmed.error().text);
      co_return fail(failure_words("pending sensor data could not be saved: ", confirmed.error()));
    }
    if (*confirmed != expected) {
      co_return fail("pending sensor data confirmed " + std::to_string(*confirmed) + " of " +
                     std::to_string(expected) + " readings");
    }
    // Cleared here because the erase, which otherwise removes the manifest, requires a complete
    // download of a log that is not empty.
    auto cleared = co_await on_pool(req.blocking, [serial] { return clear_sync_manifest(serial); });
    if (!cleared) co_return fail(std::move(cleared).error());
    answer.points_persisted = expected;
    log->info("{}recovered {} pending readings for {}", kCommand, expected, text);
  }

  // The erase needs an exact match: 200 of 200 qualifies, while 180 of 200, 204 of 200 and 0 of 0
  // leave the log alone. After a partial download the manifest stays staged as well, ready to be
  // merged with the next one.
  if (download.total_points != 0 && download.points_received == download.total_points) {
    answer.logs_cleared = co_await post_persist_erase(serial, text, peripheral, req.ingest.connect_attempts,
                                                      download.total_points, req.radio_permits, req.blocking);
  }
  co_return answer;
}

}  // namespace halvora::core::sensor_sync
