// The outlet's frames, its scan and its link.
#include "core/ble/moko_outlet.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "base/crash.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::ble {

namespace asio = async::asio;
using platform::ble::Characteristic;
using platform::ble::PeripheralProperties;
using Kind = OutletLinkErrorKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t kOutletService = 0xAA00;
constexpr std::uint16_t kPasswordChar = 0xAA00;
constexpr std::uint16_t kClosingChar = 0xAA01;
constexpr std::uint16_t kLowKeysChar = 0xAA02;
constexpr std::uint16_t kHighKeysChar = 0xAA03;
constexpr std::size_t kNotificationBacklog = 256;
// After the link went down, notifications that BlueZ sent before saying so may still be on their
// way through our readers; they get this long to arrive before the stream ends.
constexpr std::chrono::milliseconds kDisconnectDrain{100};
constexpr std::size_t kPropertyReadsInFlight = 16;

OutletLinkError link_error(Kind kind, std::string message) { return OutletLinkError{kind, std::move(message)}; }

std::string key_text(std::uint8_t key) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", key);
  return buf;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// --- the peripheral's notifications as one stream ------------------------------------------------

struct OutletNotification {
  platform::ble::Uuid characteristic;
  Bytes value;
};

using NotificationChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, OutletNotification)>;

// The notifications of every subscribed characteristic in one stream, which ends once the link is
// down. Readers on a strand feed it; close() cancels them, which drops their subscriptions.
class OutletNotifications {
 public:
  explicit OutletNotifications(async::Executor ex)
      : strand_(asio::make_strand(ex)), channel_(std::make_shared<NotificationChannel>(ex, kNotificationBacklog)) {}
  OutletNotifications(const OutletNotifications&) = delete;
  OutletNotifications& operator=(const OutletNotifications&) = delete;
  ~OutletNotifications() { close(); }

  // Ends the stream once the adapter reports `address` disconnected.
  void watch_link(std::unique_ptr<platform::ble::EventStream> events, platform::ble::Address address) {
    spawn(watch(std::move(events), address, channel_));
  }

  void add(platform::ble::Uuid characteristic, std::unique_ptr<platform::ble::NotificationStream> stream) {
    spawn(forward(characteristic, std::move(stream), channel_));
  }

  // The link is known to be down already.
  void end() { channel_->close(); }

  async::Task<std::optional<OutletNotification>> next() {
    try {
      co_return co_await channel_->async_receive(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::experimental::error::channel_closed) co_return std::nullopt;
      throw;
    }
  }

  void close() {
    if (signals_.empty()) return;
    asio::post(strand_, [signals = std::move(signals_)] {
      for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
    });
    signals_.clear();
  }

 private:
  void spawn(async::Task<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The completion handler keeps the signal alive until the task has ended: its slot is in use until then.
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    signals_.push_back(std::move(signal));
  }

  static async::Task<void> forward(platform::ble::Uuid characteristic,
                                   std::unique_ptr<platform::ble::NotificationStream> stream,
                                   std::shared_ptr<NotificationChannel> channel) {
    try {
      while (auto value = co_await stream->next()) {
        if (!channel->try_send(boost::system::error_code{}, OutletNotification{characteristic, std::move(*value)}))
          ble_log(kOutletTarget)->debug("outlet notification dropped: the backlog is full");
      }
    } catch (const std::exception&) {
      // cancelled by close()
    }
  }

  static async::Task<void> watch(std::unique_ptr<platform::ble::EventStream> events, platform::ble::Address address,
                                 std::shared_ptr<NotificationChannel> channel) {
    try {
      while (auto ev = co_await events->next()) {
        if (ev->kind != platform::ble::AdapterEvent::Kind::DeviceDisconnected || ev->address != address) continue;
        co_await async::sleep_for(kDisconnectDrain);
        channel->close();
        co_return;
      }
    } catch (const std::exception&) {
      // cancelled by close()
    }
  }

  asio::strand<async::Executor> strand_;
  std::shared_ptr<NotificationChannel> channel_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

// One connected outlet: its characteristics of service 0xAA00 and their notifications.
struct OutletSession {
  PeripheralHandle peripheral;
  std::map<std::uint16_t, Characteristic> characteristics;
  std::unique_ptr<OutletNotifications> notifications;
};

std::optional<std::uint16_t> short_id(const platform::ble::Uuid& u) {
  auto base = outlet_uuid(0);
  for (std::size_t i = 0; i < 16; ++i)
    if (i != 2 && i != 3 && u.bytes[i] != base.bytes[i]) return std::nullopt;
  return static_cast<std::uint16_t>(u.bytes[2] << 8 | u.bytes[3]);
}

// The characteristics of service 0xAA00, by their 16-bit identifier.
std::map<std::uint16_t, Characteristic> collect_outlet_characteristics(const platform::ble::Peripheral& p) {
  std::map<std::uint16_t, Characteristic> out;
  const auto service = outlet_uuid(kOutletService);
  for (auto& c : p.characteristics()) {
    if (c.service != service) continue;
    if (auto id = short_id(c.uuid)) out.emplace(*id, c);
  }
  return out;
}

async::Task<platform::ble::BleStatus> write_frame(OutletSession& s, const Characteristic& c, const Bytes& frame,
                                                  platform::ble::WriteType type) {
  auto r = co_await async::with_timeout(s.peripheral->write(c, frame, type), scaled(kGattTimeout));
  if (!r) co_return fail(platform::ble::BleError{"", "write timed out after " + std::to_string(kGattTimeout.count()) + "s"});
  co_return std::move(*r);
}

// Writes one request and waits for its reply.
async::Task<Result<Bytes, OutletLinkError>> exchange_outlet_frame(OutletSession& s, const Bytes& frame,
                                                                  std::uint8_t key, bool password) {
  auto log = ble_log(kOutletTarget);
  const std::uint16_t id = password ? kPasswordChar : key <= kOutletLastLowKey ? kLowKeysChar : kHighKeysChar;
  auto it = s.characteristics.find(id);
  if (it == s.characteristics.end())
    co_return fail(link_error(Kind::Protocol, "the outlet has no characteristic " + outlet_uuid(id).text()));
  log->debug("outlet ->{}{}", field("key", key_text(key)), field("frame", outlet_frame_trace(frame)));

  auto written = co_await write_frame(s, it->second, frame, platform::ble::WriteType::WithResponse);
  if (!written) {
    log->debug("write with response failed; trying without{}", field("error", written.error().detail()));
    written = co_await write_frame(s, it->second, frame, platform::ble::WriteType::WithoutResponse);
    if (!written) co_return fail(link_error(Kind::Protocol, "write failed: " + written.error().text()));
  }

  // Other notifications do not move the deadline: the outlet has this long for its answer.
  const auto deadline = std::chrono::steady_clock::now() + scaled(kOutletReplyTimeout);
  const auto closing = outlet_uuid(kClosingChar);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = co_await async::with_timeout(s.notifications->next(), left);
    if (!got) break;
    if (!*got) co_return fail(link_error(Kind::Disconnected, "the outlet disconnected"));
    const OutletNotification& n = **got;
    if (n.characteristic == closing)
      co_return fail(link_error(Kind::Disconnected, "the outlet is closing the link"));
    if (is_outlet_reply(n.value, key)) {
      log->debug("outlet <-{}{}", field("key", key_text(key)), field("frame", outlet_frame_trace(n.value)));
      co_return std::move((*got)->value);
    }
  }
  co_return fail(link_error(Kind::Timeout, "key " + key_text(key) + " got no reply"));
}

// Accepted (true) or refused (false).
async::Task<Result<bool, OutletLinkError>> write_outlet_key(OutletSession& s, std::uint8_t key, const Bytes& bytes,
                                                           bool password) {
  Bytes frame = build_outlet_frame(OutletDirection::Write, key, bytes);
  auto reply = co_await exchange_outlet_frame(s, frame, key, password);
  if (password) secure_wipe(frame.data(), frame.size());
  if (!reply) co_return fail(std::move(reply).error());
  co_return outlet_write_accepted(*reply);
}

async::Task<Result<Bytes, OutletLinkError>> read_outlet_key(OutletSession& s, std::uint8_t key) {
  auto reply = co_await exchange_outlet_frame(s, build_outlet_frame(OutletDirection::Read, key, {}), key, false);
  if (!reply) co_return fail(std::move(reply).error());
  auto value = outlet_read_value(*reply);
  if (!value) co_return fail(link_error(Kind::Protocol, "unexpected reply for key " + key_text(key)));
  co_return std::move(*value);
}

// Steps from the characteristic map to the last setting, on a connected outlet.
async::Task<Result<OutletIdentity, OutletLinkError>> run_outlet_link(OutletSession& s, AdapterHandle central,
                                                                     const SecretString& password,
                                                                     const std::vector<OutletWrite>& writes) {
  auto log = ble_log(kCommandsTarget);
  s.characteristics = collect_outlet_characteristics(*s.peripheral);
  s.notifications = std::make_unique<OutletNotifications>(co_await asio::this_coro::executor);
  auto events = co_await async::with_timeout(central->events(), scaled(kGattTimeout));
  if (!events) co_return fail(link_error(Kind::Protocol, "notifications failed: timed out"));
  if (!*events) co_return fail(link_error(Kind::Protocol, "notifications failed: " + events->error().text()));
  s.notifications->watch_link(std::move(events->value()), s.peripheral->address());
  // A link that went down before the watch started is not reported by it.
  auto connected = co_await async::with_timeout(s.peripheral->is_connected(), scaled(kConnectedCheckTimeout));
  if (connected && *connected && !connected->value()) s.notifications->end();

  for (std::uint16_t id : {kPasswordChar, kClosingChar, kLowKeysChar, kHighKeysChar}) {
    auto it = s.characteristics.find(id);
    if (it == s.characteristics.end())
      co_return fail(link_error(Kind::Protocol, "this device is not an LW005-MP outlet"));
    auto sub = co_await async::with_timeout(s.peripheral->subscribe(it->second), scaled(kGattTimeout));
    if (!sub)
      co_return fail(link_error(Kind::Protocol, "subscribe failed: timed out after " +
                                                    std::to_string(kGattTimeout.count()) + "s"));
    if (!*sub) co_return fail(link_error(Kind::Protocol, "subscribe failed: " + sub->error().text()));
    s.notifications->add(it->second.uuid, std::move(sub->value()));
  }
  co_await async::sleep_for(scaled(kOutletSettleDelay));

  {
    Bytes pw(password.view().begin(), password.view().end());
    auto accepted = co_await write_outlet_key(s, kOutletPasswordKey, pw, true);
    secure_wipe(pw.data(), pw.size());
    if (!accepted) co_return fail(std::move(accepted).error());
    if (!*accepted) co_return fail(link_error(Kind::Password, "the outlet refused the password"));
  }

  OutletIdentity identity;
  for (auto [key, out] : {std::pair{kOutletDevEuiKey, &identity.dev_eui}, std::pair{kOutletAppEuiKey, &identity.app_eui},
                          std::pair{kOutletAppKeyKey, &identity.app_key}}) {
    auto value = co_await read_outlet_key(s, key);
    if (!value) co_return fail(std::move(value).error());
    *out = std::move(*value);
  }

  for (std::size_t i = 0; i < writes.size(); ++i) {
    const OutletWrite& w = writes[i];
    const std::string label = w.label.value_or("setting");
    auto accepted = co_await write_outlet_key(s, w.key, w.bytes, false);
    if (!accepted) {
      const bool last = i + 1 == writes.size();
      if (!last || accepted.error().kind == Kind::Protocol) co_return fail(std::move(accepted).error());
      // Outlets restart their radio once the last setting is in, often before answering it.
      log->info("outlet dropped the link on its last write: {}", accepted.error().display());
    } else if (!*accepted) {
      co_return fail(link_error(Kind::Rejected, "the outlet refused: " + label));
    }
    if (w.verify) {
      auto back = co_await read_outlet_key(s, w.key);
      if (!back) co_return fail(std::move(back).error());
      if (*back != w.bytes) co_return fail(link_error(Kind::Rejected, "the outlet did not keep: " + label));
    }
  }
  co_return identity;
}

// The whole link: every way out after the connection goes through the disconnect, and the lease
// is held until the end.
async::Task<Result<OutletIdentity, OutletLinkError>> link_outlet_steps(
    std::shared_ptr<async::AsyncSemaphore> radio_permits, async::Executor blocking, const std::string& peripheral_id,
    const SecretString& password, const std::vector<OutletWrite>& writes) {
  if (auto bad = validate_outlet_write(writes)) co_return fail(std::move(*bad));
  auto lease = co_await acquire_ble_radio_lease(std::move(radio_permits), kRadioLeaseWait, std::move(blocking));
  if (!lease) co_return fail(link_error(Kind::Connect, std::move(lease).error()));
  auto central = co_await shared_central();
  if (!central) co_return fail(link_error(Kind::NotFound, "Bluetooth is unavailable: " + central.error().message()));
  auto peripheral = co_await lookup_peripheral(central.value(), peripheral_id);
  if (!peripheral) co_return fail(link_error(Kind::NotFound, peripheral.error().message()));
  const auto pw = password.view();
  if (pw.size() != kOutletPasswordLength ||
      std::any_of(pw.begin(), pw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    co_return fail(link_error(Kind::Password, "the outlet password is 8 characters"));
  if (auto e = co_await connect_peripheral(peripheral.value(), kOutletConnectAttempts)) {
    co_await disconnect_peripheral(peripheral.value());
    crash::report_message("BLE connection failed: " + e->message());
    co_return fail(link_error(Kind::Connect, e->message()));
  }
  OutletSession session{peripheral.value(), {}, nullptr};
  auto linked = co_await run_outlet_link(session, central.value(), password, writes);
  if (session.notifications) session.notifications->close();
  co_await disconnect_peripheral(session.peripheral);
  co_return linked;
}

async::Task<std::optional<PeripheralProperties>> read_properties(PeripheralHandle p) {
  auto r = co_await async::with_timeout(p->properties(), scaled(kPropertiesReadTimeout));
  if (!r) {
    ble_log(kOutletTarget)->debug("outlet scan: peripheral properties timed out");
    co_return std::nullopt;
  }
  if (!*r) {
    ble_log(kOutletTarget)->debug("outlet scan: peripheral properties unavailable{}", field("error", r->error().detail()));
    co_return std::nullopt;
  }
  co_return std::move(r->value());
}

// Stops the scan when the scan is abandoned while the radio may still be scanning.
class OutletScanGuard {
 public:
  OutletScanGuard(AdapterHandle adapter, async::Executor ex) : adapter_(std::move(adapter)), ex_(std::move(ex)) {}
  OutletScanGuard(const OutletScanGuard&) = delete;
  OutletScanGuard& operator=(const OutletScanGuard&) = delete;
  ~OutletScanGuard() {
    if (adapter_) asio::co_spawn(ex_, cleanup_cancelled_scan(std::move(adapter_)), asio::detached);
  }
  void disarm() { adapter_.reset(); }

 private:
  AdapterHandle adapter_;
  async::Executor ex_;
};

}  // namespace

// --- frames ----------------------------------------------------------------------------------------

platform::ble::Uuid outlet_uuid(std::uint16_t id) {
  platform::ble::Uuid u = *platform::ble::Uuid::parse("0000aa00-0000-1000-8000-00805f9b34fb");
  u.bytes[2] = static_cast<std::uint8_t>(id >> 8);
  u.bytes[3] = static_cast<std::uint8_t>(id & 0xFF);
  return u;
}

Bytes build_outlet_frame(OutletDirection direction, std::uint8_t key, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  out.push_back(kOutletFrameMark);
  out.push_back(static_cast<std::uint8_t>(direction));
  out.push_back(key);
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool is_outlet_reply(std::span<const std::uint8_t> f, std::uint8_t key) {
  return f.size() >= 4 && f[0] == kOutletFrameMark && f.size() >= std::size_t{f[3]} + 4 && f[2] == key;
}

std::optional<Bytes> outlet_read_value(std::span<const std::uint8_t> reply) {
  if (reply.size() < 4 || reply[1] != static_cast<std::uint8_t>(OutletDirection::Read)) return std::nullopt;
  if (reply.size() < std::size_t{reply[3]} + 4) return std::nullopt;
  return Bytes(reply.begin() + 4, reply.begin() + 4 + reply[3]);
}

bool outlet_write_accepted(std::span<const std::uint8_t> reply) {
  return reply.size() >= 5 && reply[1] == static_cast<std::uint8_t>(OutletDirection::Write) && reply[3] >= 1 &&
         reply[4] == 0x01;
}

std::string outlet_frame_trace(std::span<const std::uint8_t> frame) {
  const bool secret = frame.size() >= 4 && (frame[2] == kOutletPasswordKey || frame[2] == kOutletAppKeyKey);
  if (!secret) return hex_lower(frame);
  return hex_lower(frame.first(4)) + "+" + std::to_string(frame.size() - 4) + "B";
}

// --- errors ----------------------------------------------------------------------------------------

std::string_view outlet_error_kind_name(OutletLinkErrorKind kind) {
  switch (kind) {
    case Kind::NotFound: return "not_found";
    case Kind::Connect: return "connect";
    case Kind::Password: return "password";
    case Kind::Rejected: return "rejected";
    case Kind::Timeout: return "timeout";
    case Kind::Disconnected: return "disconnected";
    case Kind::Protocol: return "protocol";
  }
  return "protocol";
}

std::string OutletLinkError::display() const {
  static constexpr const char* kVariants[] = {"NotFound", "Connect",      "Password", "Rejected",
                                              "Timeout",  "Disconnected", "Protocol"};
  const auto i = static_cast<std::size_t>(kind);
  return std::string(i < std::size(kVariants) ? kVariants[i] : "Protocol") + ": " + message;
}

// --- scan helpers ----------------------------------------------------------------------------------

std::chrono::milliseconds clamp_outlet_window(std::uint64_t window_ms) {
  const auto lo = static_cast<std::uint64_t>(kOutletScanMin.count());
  const auto hi = static_cast<std::uint64_t>(kOutletScanMax.count());
  return std::chrono::milliseconds(std::clamp(window_ms, lo, hi));
}

std::optional<OutletScanEntry> outlet_scan_entry(const PeripheralProperties& props) {
  auto md = props.manufacturer_data.find(kOutletCompanyId);
  const bool named = props.local_name && props.local_name->size() >= kOutletNamePrefix.size() &&
                     upper_ascii(*props.local_name).starts_with(kOutletNamePrefix);
  if (md == props.manufacturer_data.end() && !named) return std::nullopt;
  OutletScanEntry e;
  e.peripheral_id = platform::ble::address_text(props.address);
  e.name = props.local_name;
  e.rssi = props.rssi;
  if (md != props.manufacturer_data.end()) e.manufacturer_data = md->second;
  return e;
}

void sort_outlet_entries(std::vector<OutletScanEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const OutletScanEntry& a, const OutletScanEntry& b) {
    if (a.rssi && b.rssi) return *a.rssi > *b.rssi;
    return a.rssi.has_value() && !b.rssi.has_value();
  });
}

std::optional<OutletLinkError> validate_outlet_write(std::span<const OutletWrite> writes) {
  for (const auto& w : writes) {
    if (w.key == 0x01 || w.key == 0x02 || w.key == 0x03 || w.key == 0x04 || w.key == 0x26)
      return link_error(Kind::Protocol, "key " + key_text(w.key) + " is not a network setting");
    if (w.bytes.size() > kOutletMaxPayload)
      return link_error(Kind::Protocol, "key " + key_text(w.key) + " payload is too long");
  }
  return std::nullopt;
}

// --- commands --------------------------------------------------------------------------------------

async::Task<Result<std::vector<OutletScanEntry>>> scan_outlets(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                                async::Executor blocking, std::uint64_t window_ms) {
  auto log = ble_log(kOutletTarget);
  const auto window = clamp_outlet_window(window_ms);
  auto lease = co_await acquire_ble_radio_lease(std::move(radio_permits), kRadioLeaseWait, std::move(blocking));
  if (!lease) co_return fail(std::move(lease).error());
  auto central = co_await shared_central();
  if (!central) co_return fail("Bluetooth is unavailable: " + central.error().message());
  AdapterHandle adapter = central.value();
  const auto scan_failed = [](const std::string& text) {
    return "Outlet scan failed: " + CoreError(CoreError::Ble{text}).message();
  };

  // The peripherals are listed and read before the scan stops: BlueZ forgets every signal strength
  // when discovery ends, and the list is sorted by it.
  std::vector<OutletScanEntry> entries;
  {
    auto lock = co_await scan_lock()->lock();
    OutletScanGuard guard(adapter, co_await asio::this_coro::executor);
    const platform::ble::ScanFilter every_advertiser;
    auto started = co_await async::with_timeout(adapter->start_scan(every_advertiser), scaled(kScanStepTimeout));
    if (!started) co_return fail("Outlet scan failed: " + CoreError(CoreError::ScanTimeout{}).message());
    if (!*started) co_return fail(scan_failed("scan start failed: " + started->error().text()));
    log->info("outlet scan started{}", field("window", duration_text(window)));
    co_await async::sleep_for(scaled(window));

    auto list = co_await async::with_timeout(adapter->peripherals(), scaled(kScanStepTimeout));
    if (!list) co_return fail("Outlet scan failed: " + CoreError(CoreError::ScanTimeout{}).message());
    if (!*list) co_return fail(scan_failed("failed to list peripherals: " + list->error().text()));
    const std::vector<PeripheralHandle>& listed = list->value();
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t first = 0; first < listed.size(); first += kPropertyReadsInFlight) {
      using Op = decltype(asio::co_spawn(ex, read_properties(listed[0]), asio::deferred));
      std::vector<Op> reads;
      const std::size_t end = std::min(listed.size(), first + kPropertyReadsInFlight);
      for (std::size_t i = first; i < end; ++i)
        reads.push_back(asio::co_spawn(ex, read_properties(listed[i]), asio::deferred));
      auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(reads))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      for (auto& e : errors)
        if (e) std::rethrow_exception(e);
      for (auto& props : results)  // in list order, whatever the completion order
        if (props)
          if (auto entry = outlet_scan_entry(*props)) entries.push_back(std::move(*entry));
    }

    auto stopped = co_await async::with_timeout(adapter->stop_scan(), scaled(kScanStepTimeout));
    if (!stopped) {
      log->warn("outlet scan stop failed{}", field("error", "timed out"));
    } else if (!*stopped) {
      log->warn("outlet scan stop failed{}", field("error", stopped->error().detail()));
    } else {
      guard.disarm();
    }
  }
  sort_outlet_entries(entries);
  log->info("outlet scan complete{}", field("outlets", static_cast<long long>(entries.size())));
  co_return entries;
}

async::Task<Result<OutletIdentity, OutletLinkError>> link_outlet(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                                  async::Executor blocking, std::string peripheral_id,
                                                                  SecretString password,
                                                                  std::vector<OutletWrite> writes) {
  auto log = ble_log(kCommandsTarget);
  auto result = co_await link_outlet_steps(std::move(radio_permits), std::move(blocking), peripheral_id, password, writes);
  if (result) {
    log->info("ble_outlet_link: outlet linked");
  } else {
    log->warn("ble_outlet_link failed: {}", result.error().display());
  }
  co_return result;
}

}  // namespace halvora::core::ble
