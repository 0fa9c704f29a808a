// The shared central, scan windows and discovery.
#include "core/ble/scanner.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "core/async/timeout.hpp"
#include "core/ble/log.hpp"
#include "core/ble/timing.hpp"
#include "platform/ble/bluez_central.hpp"

namespace halvora::core::ble {

namespace asio = async::asio;
using platform::ble::Adapter;
using platform::ble::Peripheral;
using platform::ble::PeripheralProperties;

namespace {

// Runs timed Bluetooth scans on one adapter cached for the whole process and turns what was heard
// into parsed devices. shared_central fills the locked adapter slot on first use, and
// reset_ble_central replaces its content. scan_window does the radio work under scan_lock,
// discover_devices filters and parses its result, and find_target_device repeats that until the
// wanted serial turns up. Code that needs both locks takes scan_lock before the slot. A window
// that ends before its stop was confirmed leaves that stop to ScanGuard and
// cleanup_cancelled_scan.
struct CentralState {
  std::mutex factory_m;
  ManagerFactory factory = [] { return platform::ble::create_bluez_manager(); };
  async::AsyncLocked<AdapterHandle> slot;
};

CentralState& central_state() {
  static CentralState s;
  return s;
}

// Returns a copy, so the factory itself runs outside factory_m and may take its time without
// blocking a replacement.
ManagerFactory current_factory() {
  auto& s = central_state();
  std::lock_guard lk(s.factory_m);
  return s.factory;
}

CoreError ble_error(std::string text) { return CoreError(CoreError::Ble{std::move(text)}); }

// Whether tasks can still be started on `ex`: not after the runtime was stopped.
bool runtime_reachable(const async::Executor& ex) {
  // The executor is type-erased, so target() has to find the io_context behind it, directly or
  // through a strand. A strand over another erased executor is unwrapped by recursion. An executor
  // of some other kind has no stopped state to ask here and counts as reachable.
  if (!ex) return false;
  if (auto* io = ex.target<asio::io_context::executor_type>()) return !io->context().stopped();
  if (auto* st = ex.target<asio::strand<asio::io_context::executor_type>>())
    return !st->get_inner_executor().context().stopped();
  if (auto* st = ex.target<asio::strand<async::Executor>>()) return runtime_reachable(st->get_inner_executor());
  return true;
}

// Armed while the radio may be scanning on behalf of a scan window; dropping it armed hands the stop
// to cleanup_cancelled_scan.
class ScanGuard {
 public:
  // Takes the executor up front because a destructor cannot co_await this_coro::executor.
  ScanGuard(AdapterHandle adapter, async::Executor ex) : adapter_(std::move(adapter)), ex_(std::move(ex)) {}
  ScanGuard(const ScanGuard&) = delete;
  ScanGuard& operator=(const ScanGuard&) = delete;
  ~ScanGuard() { stop_scan_on_drop(); }
  // Emptying the handle is what marks the guard as disarmed; the destructor then returns at once.
  void disarm() { adapter_.reset(); }

 private:
  void stop_scan_on_drop() {
    if (!adapter_) return;
    if (!runtime_reachable(ex_)) {
      ble_log(kScannerTarget)->warn("BLE scan cleanup could not access an async runtime");
      adapter_.reset();
      return;
    }
    // A destructor cannot await the stop, so it runs as a detached task that owns the adapter
    // handle. That task first waits for scan_lock, which the unwinding scan_window still holds
    // until after this guard is gone.
    asio::co_spawn(ex_, cleanup_cancelled_scan(std::move(adapter_)), asio::detached);
  }

  AdapterHandle adapter_;
  async::Executor ex_;
};

// Shared by the reader tasks of one window. `list` is complete before they start and keeps its
// size; `next` and `done` change under `m` while they run.
struct PropertyReads {
  std::vector<PeripheralHandle> list;
  std::mutex m;
  std::size_t next = 0;
  std::vector<std::pair<PeripheralHandle, PeripheralProperties>> done;
};

async::Task<void> read_properties_worker(std::shared_ptr<PropertyReads> reads) {
  auto log = ble_log(kScannerTarget);
  for (;;) {
    PeripheralHandle p;
    {
      // Each worker claims one index and drops the mutex before it awaits, so no thread mutex is
      // held across a suspension and no peripheral is read twice.
      std::lock_guard lk(reads->m);
      if (reads->next >= reads->list.size()) co_return;
      p = reads->list[reads->next++];
    }
    // One slow or failing peripheral costs only its own entry: it is logged and left out of
    // `done`, and the worker goes on to the next. A read that succeeds without properties is
    // skipped silently.
    auto r = co_await async::with_timeout(p->properties(), scaled(kPropertiesReadTimeout));
    if (!r) {
      log->debug("BLE peripheral properties timed out");
    } else if (!*r) {
      log->debug("BLE peripheral properties unavailable{}", field("error", r->error().detail()));
    } else if (r->value()) {
      std::lock_guard lk(reads->m);
      reads->done.emplace_back(p, std::move(*r->value()));
    }
  }
}

// Meant to be cut off by the caller's time-out. The closing sleep is a second longer than the
// window, so the time-out fires first even when there is no stream. Both pointers must stay valid
// until then.
async::Task<void> listen_for_window(platform::ble::EventStream* events, std::set<std::string>* seen,
                                    std::chrono::nanoseconds window) {
  if (events != nullptr) {
    while (auto ev = co_await events->next()) {
      if (ev->kind == platform::ble::AdapterEvent::Kind::DeviceDiscovered ||
          ev->kind == platform::ble::AdapterEvent::Kind::DeviceUpdated)
        seen->insert(platform::ble::address_text(ev->address));
    }
  }
  // No stream, or it ended: the window still lasts its time (the caller's time-out ends this).
  co_await async::sleep_for(window + std::chrono::seconds(1));
}

// Feeds only the debug line and the name count in the summary; it does not decide which devices
// are returned.
bool name_looks_halvora(const std::optional<std::string>& name) {
  return name && (name->find("Halvora") != std::string::npos || name->find("halvora") != std::string::npos);
}

// The map is ordered, so keys 76 and 10 come out as "[10,76]".
std::string keys_text(const std::map<std::uint16_t, std::vector<std::uint8_t>>& md) {
  std::string out = "[";
  for (auto& [k, v] : md) {
    if (out.size() > 1) out += ",";
    out += std::to_string(k);
  }
  return out + "]";
}

}  // namespace

// --- shared central ---------------------------------------------------------------------------

void set_central_manager_factory(ManagerFactory factory) {
  auto& s = central_state();
  {
    std::lock_guard lk(s.factory_m);
    s.factory = std::move(factory);
  }
  // Drops the cached adapter so that the next shared_central opens one from the new factory. If
  // the slot is locked at this moment, its adapter is kept and the factory serves a later open.
  if (auto g = s.slot.try_lock()) (*g)->reset();
}

async::Task<Result<AdapterHandle, CoreError>> open_first_adapter() {
  auto manager = current_factory()();
  // Two layers of failure: an empty outer value means the time-out passed, a failed inner one
  // carries the stack's own error. The other timed calls here are read the same way.
  auto listed = co_await async::with_timeout(manager->adapters(), scaled(kAdapterListTimeout));
  if (!listed) co_return fail(CoreError(CoreError::ScanTimeout{}));
  if (!*listed) co_return fail(stack_error("failed to list adapters", listed->error()));
  auto& adapters = listed->value();
  if (adapters.empty()) co_return fail(ble_error("no BLE adapter found"));
  co_return adapters.front();
}

async::Task<Result<AdapterHandle, CoreError>> shared_central() {
  // The slot stays locked while the adapter opens, so callers arriving together wait and share one
  // adapter. A failed open leaves the slot empty and the next call tries again.
  auto guard = co_await central_state().slot.lock();
  if (*guard) co_return *guard;
  auto opened = co_await open_first_adapter();
  if (!opened) co_return fail(std::move(opened).error());
  *guard = opened.value();
  co_return opened.value();
}

async::Task<CoreStatus> reset_ble_central() {
  auto log = ble_log(kScannerTarget);
  // Waits for a running scan window to finish, then keeps new windows and shared_central callers
  // out until the replacement is settled.
  auto scan = co_await scan_lock()->lock();
  auto guard = co_await central_state().slot.lock();
  AdapterHandle old = std::move(*guard);
  guard->reset();
  if (old) {
    // Best effort: whichever way this stop ends, the old adapter is discarded and a new one is
    // opened.
    auto stopped = co_await async::with_timeout(old->stop_scan(), scaled(kStopScanTimeout));
    if (!stopped) {
      log->debug("discarded BLE adapter timed out on stop_scan");
    } else if (!*stopped) {
      log->debug("discarded BLE adapter refused stop_scan{}", field("error", stopped->error().detail()));
    } else {
      log->debug("stopped scan on the discarded BLE adapter");
    }
    old.reset();
  }
  auto opened = co_await open_first_adapter();
  if (!opened) {
    const std::string text = opened.error().message();
    log->warn("BLE adapter reset failed; slot left empty for retry{}", field("error", text));
    // The slot was emptied above, so a failed reset does not bring the old adapter back; the next
    // shared_central call opens afresh.
    co_return CoreError(CoreError::AdapterUnavailable{text});
  }
  *guard = std::move(opened).value();
  log->info("BLE adapter reset: fresh central installed");
  co_return std::nullopt;
}

// --- discovery -----------------------------------------------------------------------------------

std::shared_ptr<async::AsyncMutex> scan_lock() {
  static auto lock = std::make_shared<async::AsyncMutex>();
  return lock;
}

std::string scan_failure_text(const CoreError& error) {
  std::string out = "Bluetooth scan failed: ";
  const auto* ble = std::get_if<CoreError::Ble>(&error.kind);
  if (!ble) return out + error.message();
  std::string_view cause = ble->text;
  // Avoids saying it twice: "scan start failed: no power" becomes "Bluetooth scan failed: no
  // power". Other Ble texts are appended whole.
  if (constexpr std::string_view start = "scan start failed: "; cause.substr(0, start.size()) == start)
    cause.remove_prefix(start.size());
  return out.append(cause);
}

std::string search_failure_text(std::string_view not_found, const CoreError& error) {
  const auto* missing = std::get_if<CoreError::DeviceNotFound>(&error.kind);
  if (!missing) return scan_failure_text(error);
  // Room enough for the widest value: 16 hex digits and the terminator. Shorter serials are padded
  // to eight, so 0x1A2B reads "00001A2B".
  char serial[32];
  std::snprintf(serial, sizeof serial, "%08llX", static_cast<unsigned long long>(missing->serial));
  std::string out(not_found);
  out.append(": ");
  // Said once: a front that names the serial, or Bluetooth, is not told it again.
  if (not_found.find(serial) == std::string_view::npos) out.append("serial ").append(serial).append(" was");
  else out.append("it was");
  out.append(" not heard");
  if (not_found.find("Bluetooth") == std::string_view::npos) out.append(" over Bluetooth");
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  auto trim = [](long long whole, long long frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros lost in to_string: 1,050,000 ns is 1 ms and 50000 over, padded
      // to "050000" and trimmed to "05", which gives "1.05ms".
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  // Picks the largest unit that yields at least 1. Zero and negative durations fall through to
  // plain nanoseconds.
  if (ns >= 1'000'000'000) return trim(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trim(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trim(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

async::Task<Result<ScanWindowResult, CoreError>> scan_window(AdapterHandle adapter, std::chrono::nanoseconds window) {
  auto log = ble_log(kScannerTarget);
  // Released in reverse order on every way out: the event stream, the guard, then the lock.
  auto lock = co_await scan_lock()->lock();
  // Armed before start_scan, because a start that is cancelled or times out may still have reached
  // the radio.
  ScanGuard guard(adapter, co_await asio::this_coro::executor);
  std::unique_ptr<platform::ble::EventStream> events;

  // Subscribed before the scan starts so that early advertisements are not missed. Failing to
  // subscribe is not an error: the window runs without a record of who was heard.
  if (auto sub = co_await async::with_timeout(adapter->events(), scaled(kScanStepTimeout)); sub && *sub) {
    events = std::move(sub->value());
  }

  const platform::ble::ScanFilter every_advertiser;
  auto started = co_await async::with_timeout(adapter->start_scan(every_advertiser), scaled(kScanStepTimeout));
  if (!started) co_return fail(CoreError(CoreError::ScanTimeout{}));
  if (!*started) co_return fail(stack_error("scan start failed", started->error()));
  log->info("BLE scan started, window = {}", duration_text(window));

  ScanWindowResult result;
  // Tells discover_devices whether an empty `seen_ids` means silence or merely that nobody was
  // listening.
  result.heard_tracked = events != nullptr;
  // The result is ignored because running into the time-out is the normal end of a window.
  co_await async::with_timeout(listen_for_window(events.get(), &result.seen_ids, window), window);
  events.reset();

  auto stopped = co_await async::with_timeout(adapter->stop_scan(), scaled(kScanStepTimeout));
  if (!stopped) co_return fail(CoreError(CoreError::ScanTimeout{}));
  if (!*stopped) co_return fail(stack_error("scan stop failed", stopped->error()));
  // Only a confirmed stop disarms the guard. After a stop that failed or timed out, the cleanup
  // task tries once more.
  guard.disarm();

  auto listed = co_await async::with_timeout(adapter->peripherals(), scaled(kScanStepTimeout));
  if (!listed) co_return fail(CoreError(CoreError::ScanTimeout{}));
  if (!*listed) co_return fail(stack_error("failed to list peripherals", listed->error()));
  result.total_peripherals = listed->value().size();

  // What the listing carried is taken here at once; only peripherals without it are asked, a few at a
  // time (spawning the readers and their time-outs costs more than a whole listing of a few devices).
  auto reads = std::make_shared<PropertyReads>();
  for (auto& p : listed->value()) {
    if (auto props = p->take_listed_properties()) {
      reads->done.emplace_back(std::move(p), std::move(*props));
    } else {
      reads->list.push_back(std::move(p));
    }
  }
  if (!reads->list.empty()) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, read_properties_worker(reads), asio::deferred));
    std::vector<Op> workers;
    // Starts no more workers than there are peripherals to ask. Being deferred, they begin only
    // when the group below launches them.
    for (std::size_t i = 0; i < std::min(kMaxPropertyReadsInFlight, reads->list.size()); ++i)
      workers.push_back(asio::co_spawn(ex, read_properties_worker(reads), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(workers))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The group hands back exceptions as values; rethrowing lets a worker's unexpected failure
    // reach the caller instead of yielding a shortened list.
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }
  result.peripherals = std::move(reads->done);
  co_return result;
}

async::Task<Result<std::vector<DiscoveredDevice>, CoreError>> discover_devices(AdapterHandle adapter,
                                                                               std::chrono::nanoseconds window) {
  auto log = ble_log(kScannerTarget);
  auto scanned = co_await scan_window(std::move(adapter), window);
  if (!scanned) co_return fail(std::move(scanned).error());

  std::size_t name_matches = 0;
  std::unordered_map<std::uint64_t, DiscoveredDevice> by_serial;
  std::size_t not_heard = 0;
  for (auto& [peripheral, props] : scanned->peripherals) {
    // Applies only when events were tracked; otherwise remembered peripherals cannot be told from
    // live ones and all are kept. Both sides use address_text, so the keys compare equal.
    if (scanned->heard_tracked && !scanned->seen_ids.count(platform::ble::address_text(props.address))) {
      ++not_heard;  // remembered from an earlier scan, silent now
      continue;
    }
    if (name_looks_halvora(props.local_name)) {
      ++name_matches;
      log->debug("found Halvora-like peripheral{}{}{}", field("name", *props.local_name),
                 field("manufacturer_data_keys", keys_text(props.manufacturer_data)),
                 field("manufacturer_data_len", static_cast<long long>(props.manufacturer_data.size())));
    }
    auto device = parse_advertisement(*peripheral, props);
    // The first peripheral that parses to a given serial wins; later ones with the same serial are
    // dropped.
    if (!device || by_serial.count(device->serial_number)) continue;
    log->debug("discovered Halvora device{}{}{}", field("serial", static_cast<long long>(device->serial_number)),
               field("fw", device->firmware_version), field("points", device->point_count));
    by_serial.emplace(device->serial_number, std::move(*device));
  }
  log->info("scan complete{}{}{}", field("total_peripherals", static_cast<long long>(scanned->total_peripherals)),
            field("halvora_peripherals", static_cast<long long>(name_matches)),
            field("parsed_devices", static_cast<long long>(by_serial.size())),
            field("not_heard", static_cast<long long>(not_heard)));
  std::vector<DiscoveredDevice> out;
  out.reserve(by_serial.size());
  // Follows the hash map's order, so callers cannot rely on any sorting.
  for (auto& [serial, d] : by_serial) out.push_back(std::move(d));
  co_return out;
}

async::Task<Result<DiscoveredDevice, CoreError>> find_target_device(AdapterHandle adapter, std::uint64_t serial,
                                                                    std::chrono::nanoseconds window,
                                                                    std::uint32_t windows) {
  auto log = ble_log(kScannerTarget);
  // Zero windows still means one scan. A match is returned only after its window has run in full,
  // and a scan error ends the search without using the remaining windows.
  for (std::uint32_t n = 1; n <= std::max<std::uint32_t>(1, windows); ++n) {
    auto found = co_await discover_devices(adapter, window);
    if (!found) co_return fail(std::move(found).error());
    for (auto& d : found.value())
      if (d.serial_number == serial) co_return std::move(d);
    log->debug("target not seen this scan window; retrying{}{}", field("serial_number", static_cast<long long>(serial)),
               field("attempt", n));
  }
  co_return fail(CoreError(CoreError::DeviceNotFound{serial}));
}

async::Task<void> cleanup_cancelled_scan(AdapterHandle adapter) {
  auto log = ble_log(kScannerTarget);
  // Keeps this late stop from cutting into a window that currently holds the lock.
  auto lock = co_await scan_lock()->lock();
  // Nobody awaits this task, so the outcome is only logged.
  auto stopped = co_await async::with_timeout(adapter->stop_scan(), scaled(kStopScanTimeout));
  if (!stopped) {
    log->warn("cancelled BLE scan cleanup timed out");
  } else if (!*stopped) {
    log->warn("cancelled BLE scan cleanup failed{}", field("error", stopped->error().detail()));
  } else {
    log->debug("cancelled BLE scan stopped during cleanup");
  }
}

}  // namespace halvora::core::ble
