// Sensor history commands: the sync (download, staging, upload, erase once all is saved), the erase
// of a sensor log on request, and the live monitor with its poll task.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <spdlog/spdlog.h>

#include "base/crash.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/live_reading.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/sensor_commands.hpp"
#include "core/ble/service.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/maintenance.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/edge_link/unanswered_edges.hpp"
#include "core/edge_link/url.hpp"
#include "core/sensor_sync/history_sync.hpp"
#include "core/sensor_sync/manifest_store.hpp"
#include "desktop/ble_service.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/confirm.hpp"
#include "desktop/history_guard.hpp"
#include "desktop/live_monitor.hpp"

namespace halvora::desktop::commands {

namespace {

namespace ble = core::ble;
namespace ss = core::sensor_sync;
namespace asio = async::asio;

constexpr const char* kInterruptedUploadText =
    "This sensor has an interrupted historical upload. Finish Sync Data before erasing its log.";
// How long the link stays open after the erase command has been written, before the disconnect.
constexpr std::chrono::milliseconds kEraseWait{800};
// Counted from the end of one read to the start of the next, so readings come a little further
// apart than this.
constexpr std::chrono::seconds kLivePollInterval{3};
// Shared by a start that waits for an older monitor and by a stop. The stop's failure text names
// 30 seconds, so the two have to be changed together.
constexpr std::chrono::seconds kLiveStopWait{30};
// Failed reads in a row; one successful read starts the count again.
constexpr std::uint32_t kLiveFailureLimit = 5;

async::Executor blocking_executor(const Invocation& inv) { return inv.app->runtime->blocking_pool().get_executor(); }

// The manifest check that keeps the log of a sensor whose readings are not all saved: nothing, or
// the refusal.
async::Task<std::optional<std::string>> interrupted_upload(async::Executor pool, std::int64_t serial) {
  // Three outcomes: a manifest that cannot be inspected refuses with its own error, a pending one
  // refuses with the fixed text, and only a clear "nothing pending" lets the erase go on.
  auto pending = co_await ss::on_pool(pool, [serial] { return ss::inspect_sync_manifest(serial); });
  if (!pending) co_return std::move(pending).error();
  if (*pending) co_return std::string(kInterruptedUploadText);
  co_return std::nullopt;
}

// What keeps a sensor's log from being erased by hand: a sync of that sensor that runs now (it clears
// the log itself once every reading is saved), or readings that a sync staged and did not save.
async::Task<std::optional<std::string>> erase_refusal(ServiceState state, async::Executor pool, std::int64_t serial) {
  // The running sync is asked about first, because it may have staged readings too, and the
  // manifest text would then tell the person to finish a sync that is already under way.
  const bool running = co_await history_sync_running(std::move(state), static_cast<std::uint64_t>(serial));
  if (running)
    co_return "A sync of sensor " + ss::serial_text(serial) +
        " is running. Its log can be erased once the sync has ended; the sync clears it itself once every "
        "reading is saved.";
  co_return co_await interrupted_upload(pool, serial);
}

Json event_payload(std::int64_t serial) {
  Json p;
  p["serialNumber"] = serial;
  return p;
}

// Where the readings go, after the dialog's own question, the Edge called as on every screen:
// " They go to Edge North site.", " They go to Edge https://edge.local:8443." or " They go to the
// Halvora cloud."
std::string destination_sentence(const ss::StorageRoute& route) {
  if (route.kind == ss::StorageRoute::Kind::Cloud) return " They go to the Halvora cloud.";
  // An address that does not parse is shown as it stands, so the question still names a
  // destination.
  auto url = core::edge_link::Url::parse(route.url);
  return " They go to " + core::edge_link::edge_name(url ? core::edge_link::origin_string(*url) : route.url) + ".";
}

}  // namespace

// Checks and the dialog come first; then the serial is marked as syncing, the sync runs, the mark
// is removed and the outcome is announced. After "sync-started" the page gets "sync-progress"
// events and, at the end, either "sync-failed" or "sync-complete".
async::Task<Reply> ble_sync_device(Invocation inv) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  App& app = *inv.app;
  const std::int64_t serial = inv.arg().i64("serialNumber");
  std::string token = inv.arg().str("accessToken");
  const std::string text = ss::serial_text(serial);
  log->info("ble_sync_device: starting manual sync for {}", text);

  // A sync that cannot start asks nothing: a session, a destination for the readings, and a session
  // that destination issued come before the person is asked.
  std::optional<core::StorageTarget> chosen;
  {
    // The lock covers only the copy of the target. Holding it further would block other users of
    // the configuration while the dialog stands open.
    auto config = co_await app.state.service_config->lock();
    if (*config) chosen = (*config)->storage_target;
  }
  // Such a sync fails as one that started would: the task list shows why.
  const auto cannot_start = [&app, serial](std::string why) {
    Json p = event_payload(serial);
    p["error"] = why;
    app.emit("sync-failed", p);
    return fail(Json(std::move(why)));
  };
  if (!chosen) co_return cannot_start("service not configured");
  auto route = ss::resolve_storage_route(token, *chosen);
  if (!route) co_return cannot_start(std::move(route).error());
  if (auto refused = core::edge_link::check_session_destination(token, *chosen, core::edge_link::SessionUse::Sync))
    co_return cannot_start(std::move(refused->message));
  const auto asked = std::chrono::steady_clock::now();
  auto confirmed = co_await confirm_native_dialog(
      app, "Sync Halvora sensor history",
      "Save the readings stored on sensor " + text +
          " to your account? The sensor log is cleared only after every reading is saved." +
          destination_sentence(*route),
      "Sync data");
  const auto confirm_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  // A refusal in the dialog goes back only as the reply. Unlike cannot_start it emits no
  // "sync-failed", as no sync was announced.
  if (!confirmed) {
    log->warn("manual sync not started: serial={} confirm_wait_ms={} reason={}", text, confirm_ms, confirmed.error());
    co_return fail(Json(confirmed.error()));
  }
  log->warn("manual sync started: serial={} confirm_wait_ms={}", text, confirm_ms);
  const auto started = std::chrono::steady_clock::now();

  ss::SyncRequest req;
  req.serial = serial;
  req.access_token = std::move(token);
  {
    auto config = co_await app.state.service_config->lock();
    // The lock was released before the dialog, so the configuration may have gone in the meantime
    // and is checked again.
    if (!*config) co_return fail(Json("service not configured"));
    req.ingest = (*config)->ingest ? *(*config)->ingest : core::default_ble_ingest_settings();
    req.target = (*config)->storage_target;
  }
  std::shared_ptr<ble::BleServiceHandle> handle;
  {
    auto slot = co_await app.state.ble_service->lock();
    handle = *slot;
    if (!handle) co_return fail(Json("service not running"));
    auto syncing = co_await handle->syncing_serials->lock();
    // The test and the insert happen under one lock, so of two calls for the same sensor only one
    // gets through. The service slot is locked before the set, here and in the removal below; the
    // same order everywhere keeps two calls from blocking each other.
    if (syncing->contains(static_cast<std::uint64_t>(serial))) co_return fail(Json("device is already syncing"));
    // From here to the erase of this entry there is no co_return. A new early exit in between has
    // to remove the serial as well, or later syncs of this sensor are refused as already running.
    syncing->insert(static_cast<std::uint64_t>(serial));
  }
  app.emit("sync-started", event_payload(serial));
  co_await refresh_ble_status(app, std::nullopt);

  req.radio_permits = app.state.radio_permits;
  req.blocking = blocking_executor(inv);
  // The download's last count goes with the saving phase, so a reader of "received" and "total"
  // alone sees the download's end, not a step back.
  auto counted = std::make_shared<std::pair<std::uint32_t, std::uint32_t>>(0, 0);
  // Both callbacks hold the same counted pair, so what the last progress call stores is what the
  // saving event reports. After progress(480, 500), a saving call with 480 readings sends received
  // 480, total 500 and saving 480.
  req.progress = [&app, serial, counted](std::uint32_t received, std::uint32_t total) {
    *counted = {received, total};
    Json p = event_payload(serial);
    p["received"] = received;
    p["total"] = total;
    p["phase"] = "downloading";
    app.emit("sync-progress", p);
  };
  req.saving = [&app, serial, counted](std::uint64_t readings, const ss::StorageRoute& route) {
    Json p = event_payload(serial);
    p["received"] = counted->first;
    p["total"] = counted->second;
    p["phase"] = "saving";
    p["saving"] = readings;
    if (route.kind == ss::StorageRoute::Kind::Cloud) {
      p["destination"] = "cloud";
    } else {
      p["destination"] = "edge";
      auto url = core::edge_link::Url::parse(route.url);
      p["address"] = url ? url->origin() : route.url;
    }
    app.emit("sync-progress", p);
  };
  // Result needs some value before the try block; both the normal path and the handler replace
  // this one.
  Result<ss::SyncAnswer> outcome = fail(std::string("sync did not run"));
  // An exception becomes an ordinary failure, so that the code below still removes the serial and
  // tells the page. That cleanup stands after the handler and not in it, because co_await is not
  // allowed inside a catch block.
  try {
    outcome = co_await ss::run_ble_history_sync(std::move(req));
  } catch (const std::exception& e) {
    outcome = fail(std::string("sync failed: ") + e.what());
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (outcome) {
    log->warn("manual sync finished: serial={} elapsed_ms={} points={}/{} saved={} complete={} cleared={}", text,
              elapsed_ms, outcome->points_synced, outcome->total_points, outcome->points_persisted,
              outcome->download_complete, outcome->logs_cleared);
  } else {
    log->warn("manual sync failed: serial={} elapsed_ms={} error={}", text, elapsed_ms, outcome.error());
  }
  {
    // The slot is read again, as the service may have been stopped during the sync; then there is
    // no set to clean up.
    auto slot = co_await app.state.ble_service->lock();
    if (*slot) {
      auto syncing = co_await (*slot)->syncing_serials->lock();
      syncing->erase(static_cast<std::uint64_t>(serial));
    }
  }
  // Refreshed after the serial has left the set, so the status is taken without this sync, and
  // before the page hears the outcome.
  co_await refresh_ble_status(app, std::nullopt);
  if (!outcome) {
    Json p = event_payload(serial);
    p["error"] = outcome.error();
    app.emit("sync-failed", p);
    co_return fail(Json(outcome.error()));
  }
  Json p = event_payload(serial);
  p["pointsSynced"] = outcome->points_synced;
  app.emit("sync-complete", p);
  co_return Json::parse(ss::sync_answer_json(*outcome));
}

namespace {
// Declared ahead so that the public command can wrap the whole erase, with all its early returns,
// in one status refresh.
async::Task<Reply> erase_logs(Invocation inv);
}

async::Task<Reply> ble_erase_logs(Invocation inv) {
  // Bound before the call below, where one argument moves from inv: the order in which arguments
  // are evaluated is not fixed, so reading inv.app there could come after the move.
  App& app = *inv.app;
  co_return co_await with_status_refreshed(app, erase_logs(std::move(inv)));
}

namespace {

// Runs from cheap checks to the radio: refusal, session, dialog, authorization, lease, refusal
// again, then scan, connect and write. The lease is a local, so each return after it is taken
// gives it up; once a connection has been tried, each return also disconnects first.
async::Task<Reply> erase_logs(Invocation inv) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  App& app = *inv.app;
  const std::int64_t serial = inv.arg().i64("serialNumber");
  const std::string token = inv.arg().str("accessToken");
  const std::string text = ss::serial_text(serial);
  const auto pool = blocking_executor(inv);

  if (auto refused = co_await erase_refusal(app.state, pool, serial)) co_return fail(Json(*refused));
  // Work that cannot start asks nothing: no session, nowhere to check it, or a session that place did
  // not issue.
  if (auto ready = co_await core::controller::sensor_maintenance_can_start(token, app.state.service_config); !ready)
    co_return fail(Json(ready.error()));
  auto confirmed = co_await confirm_radio_work(
      app, "Erase Halvora sensor log",
      "Permanently erase every historical reading stored on sensor " + text + "? This cannot be undone.",
      "Erase all readings");
  if (!confirmed) co_return fail(Json(confirmed.error()));
  // The check before the dialog only asked whether the work can start; this one authorizes this
  // serial for this kind of work, and nothing touches the radio until it passes.
  auto allowed = co_await core::controller::authorize_sensor_maintenance(token, serial, app.state.service_config,
                                                                         core::edge_link::EdgeWork::SensorLogErase);
  if (!allowed) co_return fail(Json(allowed.error()));

  auto lease = co_await ble::acquire_ble_radio_lease(app.state.radio_permits, ble::scaled(ble::kRadioLeaseWait), pool);
  if (!lease) co_return fail(Json(lease.error()));
  // The dialog may have stood open while a sync started, or staged readings that are not saved yet.
  if (auto refused = co_await erase_refusal(app.state, pool, serial)) co_return fail(Json(*refused));

  auto central = co_await ble::shared_central();
  if (!central) co_return fail(Json("BLE adapter error: " + central.error().message()));
  auto found = co_await ble::find_target_device(central.value(), static_cast<std::uint64_t>(serial),
                                                ble::scaled(ble::kSensorScanWindow), ble::kSensorScanWindows);
  if (!found) co_return fail(Json(ble::search_failure_text(text + " not found", found.error())));
  auto peripheral = co_await ble::lookup_peripheral(central.value(), found->peripheral_id);
  if (!peripheral) co_return fail(Json(text + " resolve error: " + peripheral.error().message()));
  // connect_peripheral gives an optional error, so a value here means failure, the reverse of the
  // Result checks above. The disconnect also follows a failed connect, to leave no half-open link
  // behind.
  if (auto e = co_await ble::connect_peripheral(peripheral.value(), ble::kSensorConnectAttempts)) {
    co_await ble::disconnect_peripheral(peripheral.value());
    crash::report_message("BLE connection failed: " + e->message());
    co_return fail(Json(core::with_cause("connection failed", e->message())));
  }
  // The value read is not used and a failure is only logged: the erase command is sent either way.
  if (auto prime = co_await ble::read_characteristic(peripheral.value(), ble::kSensorService, ble::kSensorLive);
      !prime) {
    log->warn("ble_erase_logs: live-read prime failed: {}", prime.error().message());
  }
  if (auto e = co_await ble::write_characteristic(peripheral.value(), ss::bytes_of(ss::kEraseCommand), ss::kHistoryService,
                                                  ss::kHistoryControl)) {
    co_await ble::disconnect_peripheral(peripheral.value());
    co_return fail(Json("erase logs failed: " + e->message()));
  }
  // The sensor gets this time with the link still up before the disconnect. The reply's true rests
  // on the write having been accepted.
  co_await async::sleep_for(ble::scaled(kEraseWait));
  co_await ble::disconnect_peripheral(peripheral.value());
  co_return Json::parse(core::serialize_device_action_result({serial, "erase_logs", true}));
}

}  // namespace

// --- live monitor -------------------------------------------------------------------------------------

namespace {

// StopChanged means that a value was sent on the stop watch, StopClosed that no sender is left to
// send one.
enum class Race { Done, StopChanged, StopClosed };

// The value is filled only when how is Done, so callers have to test how before they read it.
template <class T>
struct Raced {
  Race how;
  std::optional<T> value;
};

// The parallel group returns a result for both branches, also for the cancelled one, which needs
// an empty value. The optional provides that for a T without a default constructor.
template <class T>
async::Task<std::optional<T>> as_optional(async::Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

template <class T>
async::Task<Raced<T>> race_inner(async::Task<T> op, async::Watch<bool>::Receiver* stop) {
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one cancels the slower branch, but the group completes only once both have ended.
  // That is why the operation no longer uses its arguments when the caller goes on.
  auto [order, op_error, value, stop_error, still_open] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, as_optional(std::move(op)), asio::deferred),
                                                       asio::co_spawn(ex, stop->changed(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists the branches as they finished, so 0 in front means that the operation won. Only
  // the winner's exception is rethrown; the loser's is usually just its cancellation.
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return Raced<T>{Race::Done, std::move(value)};
  }
  if (stop_error) std::rethrow_exception(stop_error);
  co_return Raced<T>{still_open ? Race::StopChanged : Race::StopClosed, std::nullopt};
}

// Runs a step until it ends or the stop signal changes (or closes), whichever comes first; the
// loser is cancelled before this returns.
template <class T>
async::Task<Raced<T>> race_stop(async::Task<T> op, async::Watch<bool>::Receiver& stop) {
  // Both branches and the cancelling between them run on one strand, because asio's cancellation
  // signals must not be used from two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_inner(std::move(op), &stop), asio::use_awaitable);
}

// Returns a bool only because race_stop wraps the result in an optional, and there is no optional
// of void.
async::Task<bool> pause(std::chrono::nanoseconds d) {
  co_await async::sleep_for(d);
  co_return true;
}

using Slot = std::shared_ptr<async::AsyncLocked<std::shared_ptr<LiveMonitorSlot>>>;

// The session is compared under the lock, so that a late cleanup cannot remove a successor:
// clearing for session 7 leaves a slot held by session 8 alone.
async::Task<void> clear_slot_of(Slot slot, std::uint64_t session) {
  auto held = co_await slot->lock();
  if (*held && (*held)->session_id == session) held->reset();
}

// Everything that the monitor needs after the start command has returned. The task owns the lease
// and the done sender; if it is destroyed before it sends, the done watch closes and waiters see
// changed() give false.
struct PollTask {
  App* app;
  async::Watch<bool>::Receiver stop;
  ble::PeripheralHandle peripheral;
  std::optional<ble::RadioLease> lease;
  Slot slot;
  async::Watch<bool>::Sender done;
  std::int64_t serial;
  std::uint64_t session;
};

// Reads, emits and pauses until a stop, a closed stop watch or too many failed reads. All three
// leave through the same ending below the loop, which gives everything back in a fixed order.
async::Task<void> live_monitor_poll_task(std::shared_ptr<PollTask> t) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  log->info("ble_start_live_monitor: polling loop started for serial {}", t->serial);
  std::uint32_t failures = 0;
  std::string reason = "stopped";
  for (;;) {
    if (t->stop.borrow()) break;
    auto read = co_await race_stop(ble::read_characteristic(t->peripheral, ble::kSensorService, ble::kSensorLive),
                                   t->stop);
    if (read.how == Race::StopClosed) break;
    // Back to the top, where the new value is looked at: true ends the loop, anything else leads
    // to another read.
    if (read.how == Race::StopChanged) continue;
    auto& bytes = *read.value;
    if (bytes) {
      failures = 0;
      auto env = ble::decode_live_environment(bytes.value());
      // A reading that arrives but cannot be decoded is logged and skipped. It does not count
      // towards the limit, since the link itself worked.
      if (!env) {
        log->warn("ble_start_live_monitor: parse error: {}", env.error().message());
      } else {
        std::string out;
        ble::write_verified_reading_json({t->session, t->serial, *env, ble::unix_millis_now()}, out);
        t->app->emit("ble-live-reading", Json::parse(out));
      }
    } else {
      ++failures;
      log->warn("ble_start_live_monitor: read error ({}/{}): {}", failures, kLiveFailureLimit, bytes.error().message());
      // Four failures, a success and four more failures keep the monitor going; the fifth in a row
      // ends it, with a reason that the page can tell from a normal stop.
      if (failures >= kLiveFailureLimit) {
        log->warn("ble_start_live_monitor: too many failures, disconnecting serial {}", t->serial);
        reason = "too_many_failures";
        break;
      }
    }
    // StopChanged needs no case here, because the top of the loop reads the value next.
    auto waited = co_await race_stop(pause(ble::scaled(kLivePollInterval)), t->stop);
    if (waited.how == Race::StopClosed) break;
  }
  log->info("ble_start_live_monitor: disconnecting serial {}", t->serial);
  // The link is closed before the lease is given up, so the next user of the radio does not meet
  // this connection still open.
  co_await ble::disconnect_peripheral(t->peripheral);
  t->lease.reset();
  co_await clear_slot_of(t->slot, t->session);
  Json p;
  p["sessionId"] = t->session;
  p["serialNumber"] = t->serial;
  p["reason"] = reason;
  t->app->emit("ble-live-stopped", p);
  // Sent only after the lease and the slot are free: a start or stop that waits for this signal
  // can take it to mean that a new monitor may begin. The status refresh follows, so waiters are
  // not held up by it.
  t->done.send(true);
  co_await refresh_ble_status(*t->app, std::nullopt);
  log->info("ble_start_live_monitor: polling loop ended for serial {}", t->serial);
}

}  // namespace

// Takes the slot first, then lease, adapter, scan, lookup and connection, each raced against the
// stop signal, and finally hands everything to the poll task. The reply comes once the sensor is
// connected, without waiting for a first reading.
async::Task<Reply> ble_start_live_monitor(Invocation inv) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  App& app = *inv.app;
  const std::int64_t serial = inv.arg().i64("serialNumber");
  const std::uint64_t session = inv.arg().u64("sessionId");
  // Two watches in opposite directions: stop runs from the slot to the monitor, done from the
  // monitor back to whoever waits for its end.
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto [done_tx, done_rx] = async::Watch<bool>::create(false);
  const Slot slot = app.state.live_monitor;
  const std::string cancelled = "live monitor start was cancelled";
  // The monitor belongs to the page that asked for it. The page may have gone while this call was on
  // its way (behind a long call of the page): the page's end stopped whatever monitor it found, and
  // this start takes no slot. A monitor of a page that went away is ending: a start waits for it.
  for (int attempt = 0;; ++attempt) {
    std::optional<async::Watch<bool>::Receiver> ending;
    std::uint64_t ending_session = 0;
    {
      auto held = co_await slot->lock();
      // Checked under the same lock that covers taking the slot, so no other start or stop can
      // come between the two.
      if (!page_still_shown(app.channels, inv.page)) {
        log->info("ble_start_live_monitor: the page that asked for the live view of serial {} went away", serial);
        co_return fail(Json(cancelled));
      }
      if (!*held) {
        *held = std::make_shared<LiveMonitorSlot>(LiveMonitorSlot{stop_tx, std::move(done_rx), session, inv.page});
        // done_rx has been moved into the slot, so the loop must not come round again after this.
        break;
      }
      // A monitor is asked to make way only in the first round. If the slot is taken again in the
      // second, another start was quicker and this one fails.
      if (attempt > 0 || page_still_shown(app.channels, (*held)->page)) {
        co_return fail(Json("live monitor is already running"));
      }
      (*held)->stop_signal.send(true);
      // A copy is taken so that the wait happens outside the lock. The ending monitor needs that
      // lock to clear its slot, and waiting while holding it would block both until the timeout.
      ending.emplace((*held)->done_signal);
      ending_session = (*held)->session_id;
    }
    log->info("ble_start_live_monitor: waiting for the live view of a page that went away to end");
    // If done is already true, no further change will come and the wait below would run its full
    // time.
    if (ending->borrow()) continue;
    auto changed = co_await async::with_timeout(ending->changed(), ble::scaled(kLiveStopWait));
    // Two levels: no outer value means that the time ran out, an inner false that the done sender
    // was dropped without a signal.
    if (!changed) co_return fail(Json("live monitor is already running"));
    if (!*changed) co_await clear_slot_of(slot, ending_session);  // its holder went away unfinished
  }
  // The start holds its own stop sender only through the slot: a stop (or the slot's clearing)
  // reaches every step below.
  { auto drop = std::move(stop_tx); }
  log->info("ble_start_live_monitor: starting for serial {}", serial);

  std::optional<ble::RadioLease> lease;
  ble::PeripheralHandle peripheral;
  // The way out for each failure from here to the hand-over. It gives things back in the poll
  // task's order: the lease, then the slot, and done last, so that a waiter wakes to a free slot.
  const auto failed = [&](std::string text) -> async::Task<Reply> {
    lease.reset();
    co_await clear_slot_of(slot, session);
    done_tx.send(true);
    co_return fail(Json(std::move(text)));
  };
  // Asked before each step, so that a stop already sent ends the start without beginning more
  // radio work.
  const auto stop_now = [&] { return stop_rx.borrow(); };

  if (stop_now()) co_return co_await failed(cancelled);
  auto got = co_await race_stop(ble::acquire_ble_radio_lease(app.state.radio_permits, ble::scaled(ble::kRadioLeaseWait),
                                                             blocking_executor(inv)),
                                stop_rx);
  // StopClosed counts as cancelled too: once the slot is cleared, its sender is gone and nobody
  // could stop this monitor any more.
  if (got.how != Race::Done) co_return co_await failed(cancelled);
  // The race's optional holds the step's own Result: the first star opens the optional, and the
  // test is on the Result inside. The steps below follow the same pattern.
  if (!*got.value) co_return co_await failed(got.value->error());
  lease.emplace(std::move(*got.value).value());

  if (stop_now()) co_return co_await failed(cancelled);
  auto central = co_await race_stop(ble::shared_central(), stop_rx);
  if (central.how != Race::Done) co_return co_await failed(cancelled);
  if (!*central.value) co_return co_await failed("BLE adapter error: " + central.value->error().message());

  if (stop_now()) co_return co_await failed(cancelled);
  log->info("ble_start_live_monitor: scanning for device {}", serial);
  auto found = co_await race_stop(ble::find_target_device(central.value->value(), static_cast<std::uint64_t>(serial),
                                                          ble::scaled(ble::kSensorScanWindow), ble::kSensorScanWindows),
                                  stop_rx);
  if (found.how != Race::Done) co_return co_await failed(cancelled);
  if (!*found.value) co_return co_await failed(ble::search_failure_text("device not found", found.value->error()));

  if (stop_now()) co_return co_await failed(cancelled);
  auto looked = co_await race_stop(ble::lookup_peripheral(central.value->value(), found.value->value().peripheral_id),
                                   stop_rx);
  if (looked.how != Race::Done) co_return co_await failed(cancelled);
  if (!*looked.value) co_return co_await failed("peripheral resolve error: " + looked.value->error().message());
  peripheral = looked.value->value();

  if (stop_now()) co_return co_await failed(cancelled);
  log->info("ble_start_live_monitor: connecting to device");
  auto connected = co_await race_stop(ble::connect_peripheral(peripheral, ble::kSensorConnectAttempts), stop_rx);
  // A connect cut short may already have reached the sensor, so it is disconnected before failed
  // gives up the lease.
  if (connected.how != Race::Done) {
    co_await ble::disconnect_peripheral(peripheral);
    co_return co_await failed(cancelled);
  }
  // As in the erase, a value here is an error and not a connection.
  if (*connected.value) {
    co_await ble::disconnect_peripheral(peripheral);
    crash::report_message("BLE connection failed: " + (*connected.value)->message());
    co_return co_await failed(core::with_cause("connection failed", (*connected.value)->message()));
  }
  // Catches a stop that arrived just as the connection succeeded, when the race still reported
  // Done.
  if (stop_now()) {
    co_await ble::disconnect_peripheral(peripheral);
    co_return co_await failed(cancelled);
  }

  // The stop receiver, lease and done sender move into the task, so failed and stop_now must not
  // be used after this line. From here the poll task alone does the cleanup.
  auto task = std::make_shared<PollTask>(
      PollTask{&app, std::move(stop_rx), peripheral, std::move(lease), slot, std::move(done_tx), serial, session});
  app.runtime->spawn([task]() -> async::Task<void> { co_await live_monitor_poll_task(task); }, "live monitor");
  co_await refresh_ble_status(app, std::nullopt);
  co_return Json(nullptr);
}

// Signals the monitor and then waits for its done signal, so a success for a running monitor means
// that its link, lease and slot have been given back.
async::Task<Reply> ble_stop_live_monitor(Invocation inv) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  App& app = *inv.app;
  const std::optional<std::uint64_t> session = inv.arg().opt_u64("sessionId");
  std::optional<async::Watch<bool>::Sender> stop;
  std::optional<async::Watch<bool>::Receiver> done;
  std::uint64_t running = 0;
  {
    auto held = co_await app.state.live_monitor->lock();
    if (!*held) co_return fail(Json("no live monitor is running"));
    // A stop for a session that has already been replaced is answered as done and touches nothing:
    // stopping 7 while 8 runs leaves 8 running. Without a sessionId, whatever runs is stopped.
    if (session && *session != (*held)->session_id) co_return Json(nullptr);
    // Copies, so that the slot's lock is released before the wait; the poll task has to take it to
    // clear the slot.
    stop.emplace((*held)->stop_signal);
    done.emplace((*held)->done_signal);
    running = (*held)->session_id;
  }
  log->info("ble_stop_live_monitor: requesting stop");
  stop->send(true);
  // This call's own sender is dropped so that it does not keep the stop watch open during the
  // wait.
  stop.reset();
  // The monitor may have finished between the lookup and here; waiting for a change that has
  // already happened would end in the timeout.
  if (done->borrow()) co_return Json(nullptr);
  auto changed = co_await async::with_timeout(done->changed(), ble::scaled(kLiveStopWait));
  // The slot is left in place, as the monitor may still hold the radio; a new start goes on
  // finding it taken.
  if (!changed) co_return fail(Json("live monitor did not stop within 30 seconds"));
  // The done sender went away without a signal, so nobody else will clear the slot. The remembered
  // session keeps this from removing a monitor that started since.
  if (!*changed) {
    co_await clear_slot_of(app.state.live_monitor, running);
    co_return fail(Json("live monitor ended unexpectedly; Bluetooth is ready to retry"));
  }
  co_return Json(nullptr);
}

}  // namespace halvora::desktop::commands
