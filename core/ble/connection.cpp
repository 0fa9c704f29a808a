// Connection steps and GATT exchanges with one peripheral.
#include "core/ble/connection.hpp"

#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/log.hpp"
#include "core/ble/timing.hpp"

namespace halvora::core::ble {

namespace asio = async::asio;
using platform::ble::Characteristic;

namespace {

CoreError ble_error(std::string text) { return CoreError(CoreError::Ble{std::move(text)}); }

// Callers pass the plain constant, not the scaled() duration they wait for, so the text names the
// nominal limit.
std::string timed_out(const char* what, std::chrono::seconds limit) {
  return std::string(what) + " timed out after " + std::to_string(limit.count()) + "s";
}

// Disconnects a peripheral whose connect its caller abandoned. Disconnect also cancels a connection
// that the stack is still making.
async::Task<void> disconnect_abandoned(PeripheralHandle peripheral) {
  auto log = ble_log(kConnectionTarget);
  // The result has two layers, here and in the other timed calls: an empty outer result means the
  // time ran out, an empty inner one that the stack reported an error.
  auto r = co_await async::with_timeout(peripheral->disconnect(), scaled(kDisconnectTimeout));
  if (!r) {
    log->warn("disconnect after abandoned connect timed out");
  } else if (!*r) {
    log->debug("disconnect after abandoned connect reported an error{}", field("error", r->error().detail()));
  } else {
    log->debug("disconnected peripheral after abandoned connect");
  }
}

// Armed while a connect or its service discovery runs; dropped armed (the caller went away), it
// starts disconnect_abandoned as a detached task.
class AbandonedConnectGuard {
 public:
  AbandonedConnectGuard(PeripheralHandle p, async::Executor ex) : p_(std::move(p)), ex_(std::move(ex)) {}
  AbandonedConnectGuard(const AbandonedConnectGuard&) = delete;
  AbandonedConnectGuard& operator=(const AbandonedConnectGuard&) = delete;
  // A destructor cannot await, so the disconnect runs as a task of its own on the stored executor.
  // The handle moves into that task, which therefore does not depend on the guard.
  ~AbandonedConnectGuard() {
    if (!p_) return;
    ble_log(kConnectionTarget)->debug("connect abandoned by its caller; disconnecting");
    asio::co_spawn(ex_, disconnect_abandoned(std::move(p_)), asio::detached);
  }
  // Clearing the handle is what disarms: the destructor then returns at once.
  void disarm() { p_.reset(); }

 private:
  PeripheralHandle p_;
  async::Executor ex_;
};

// Both identifiers must match, so a characteristic under another service is not taken by mistake.
// It searches the peripheral's present list and does no discovery of its own.
std::optional<Characteristic> find_characteristic(const platform::ble::Peripheral& p, const Uuid& service,
                                                  const Uuid& characteristic) {
  for (auto& c : p.characteristics())
    if (c.uuid == characteristic && c.service == service) return c;
  return std::nullopt;
}

CoreError not_found(const Uuid& service, const Uuid& characteristic) {
  return ble_error("characteristic " + characteristic.text() + " not found in service " + service.text());
}

}  // namespace

// Comparing with half the maximum first keeps the doubling from overflowing. With a maximum of 10
// s and a current delay of 4 s, calls give 4 s, 8 s, then 10 s from there on.
std::chrono::nanoseconds double_backoff(Backoff& b) {
  const auto now = b.current;
  b.current = now > b.max / 2 ? b.max : std::min(b.max, now * 2);
  return now;
}

async::Task<Result<PeripheralHandle, CoreError>> lookup_peripheral(AdapterHandle central,
                                                                   const std::string& peripheral_id) {
  // A listing that runs out of time becomes ScanTimeout, while a failure from the stack keeps its
  // cause.
  auto listed = co_await async::with_timeout(central->peripherals(), scaled(kPeripheralListTimeout));
  if (!listed) co_return fail(CoreError(CoreError::ScanTimeout{}));
  if (!*listed) co_return fail(stack_error("failed to list peripherals", listed->error()));
  for (auto& p : listed->value())
    if (platform::ble::address_text(p->address()) == peripheral_id) co_return p;
  co_return fail(ble_error("peripheral " + quote_value(peripheral_id, kBareValue) + " no longer available"));
}

async::Task<CoreStatus> connect_peripheral(PeripheralHandle peripheral, std::uint32_t max_attempts) {
  auto log = ble_log(kConnectionTarget);
  Backoff backoff{kBackoffInitial, kBackoffMax, kBackoffInitial};
  // Fetched up front because the guard's destructor has no way to await it.
  const auto ex = co_await asio::this_coro::executor;
  // Armed from each attempt until service discovery has ended; nothing is pending in between.
  std::optional<AbandonedConnectGuard> guard;
  std::uint32_t attempt = 0;
  for (;;) {
    // Counts from 1 and is compared only after a failure, so max_attempts of 0 still makes one
    // attempt.
    ++attempt;
    log->debug("connecting to peripheral{}{}", field("attempt", attempt), field("max_attempts", max_attempts));
    // Armed before the await: if the coroutine is destroyed while suspended in connect, the
    // guard's destructor starts the disconnect.
    guard.emplace(peripheral, ex);
    auto r = co_await async::with_timeout(peripheral->connect(), scaled(kConnectAttemptTimeout));
    if (r && *r) {
      log->info("connected on attempt {}", attempt);
      // Leaves the loop with the guard still armed, so that service discovery is covered too.
      break;
    }
    // This attempt has ended and is handled below. Destroying the guard while armed would start a
    // detached disconnect that could collide with the next attempt.
    guard->disarm();
    guard.reset();
    if (r) {
      log->warn("connection attempt failed{}{}", field("attempt", attempt), field("error", r->error().detail()));
      // The stack's cause alone: the error's own display already says that the connection failed.
      if (attempt >= max_attempts) co_return CoreError(CoreError::ConnectionFailed{max_attempts, r->error().text()}, stack_cause(r->error()));
      // Waits only between attempts: with max_attempts of 3 there is a pause after the first and
      // second failures, and the third returns above.
      co_await async::sleep_for(scaled(double_backoff(backoff)));
      continue;
    }
    // The attempt timed out: cancel the pending connection and give up (no retry).
    log->warn("connect timed out; cancelling the request{}", field("attempt", attempt));
    // The time-out ends only our wait, so the stack may still be connecting; the disconnect
    // withdraws that request. Its outcome is just logged, as the call fails either way.
    auto cancel = co_await async::with_timeout(peripheral->disconnect(), scaled(kConnectCancelTimeout));
    if (!cancel) {
      log->debug("connect cancel not confirmed in time");
    } else if (!*cancel) {
      log->debug("connect cancel reported an error{}", field("error", cancel->error().detail()));
    }
    // Reports the attempts really made, not max_attempts, because a time-out ends the retries
    // early.
    co_return CoreError(CoreError::ConnectionFailed{attempt, timed_out("connect", kConnectAttemptTimeout)});
  }

  auto discovered = co_await async::with_timeout(peripheral->discover_services(), scaled(kServiceDiscoveryTimeout));
  guard->disarm();  // from here the caller owns the link, connected also when discovery failed
  // Both discovery errors return with the link still up, so the caller must disconnect after a
  // failure as well, for example with disconnect_peripheral.
  if (!discovered) co_return ble_error(timed_out("service discovery", kServiceDiscoveryTimeout));
  if (!*discovered) co_return stack_error("service discovery failed", discovered->error());
  co_return std::nullopt;
}

async::Task<void> disconnect_peripheral(PeripheralHandle peripheral) {
  auto log = ble_log(kConnectionTarget);
  auto connected = co_await async::with_timeout(peripheral->is_connected(), scaled(kConnectedCheckTimeout));
  // Returns without a disconnect when the check timed out, when it failed, or when the peripheral
  // is not connected.
  if (!connected || !*connected || !connected->value()) co_return;
  log->debug("disconnecting peripheral");
  auto r = co_await async::with_timeout(peripheral->disconnect(), scaled(kDisconnectTimeout));
  if (!r) {
    log->warn("disconnect timed out");
  } else if (!*r) {
    log->warn("disconnect error (may already be disconnected){}", field("error", r->error().detail()));
  }
}

Uuid vendor_uuid(std::uint16_t index) {
  Uuid u;
  constexpr char kPrefix[] = "JHalvora";
  // Copies the eight letters without the terminating zero. The index follows with its high byte
  // first, so 0x0003 fills bytes 8 and 9 with 00 03.
  for (int i = 0; i < 8; ++i) u.bytes[i] = static_cast<std::uint8_t>(kPrefix[i]);
  u.bytes[8] = static_cast<std::uint8_t>(index >> 8);
  u.bytes[9] = static_cast<std::uint8_t>(index & 0xFF);
  return u;
}

// The parse result is dereferenced unchecked during static initialization, so the literal must
// stay a well-formed UUID. Static initializers in other source files must not rely on these two
// constants being ready.
const Uuid kSecurityService = *Uuid::parse("6cafecc2-28b8-4ba4-b9da-3c4b507275e1");
const Uuid kSecurityControl = *Uuid::parse("52133f54-0877-43a0-a4a7-a214f0e20995");

async::Task<Result<std::vector<std::uint8_t>, CoreError>> read_characteristic(PeripheralHandle peripheral,
                                                                               const Uuid& service,
                                                                               const Uuid& characteristic) {
  // A missing characteristic is reported before any exchange starts. The lookup needs the services
  // discovered, which connect_peripheral does.
  auto c = find_characteristic(*peripheral, service, characteristic);
  if (!c) co_return fail(not_found(service, characteristic));
  auto r = co_await async::with_timeout(peripheral->read(*c), scaled(kGattTimeout));
  if (!r) co_return fail(ble_error(timed_out("read", kGattTimeout)));
  if (!*r) co_return fail(stack_error("read failed", r->error()));
  co_return std::move(r->value());
}

async::Task<CoreStatus> gatt_write_op(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes,
                                      const Uuid& service, const Uuid& characteristic,
                                      std::chrono::milliseconds timeout) {
  auto c = find_characteristic(*peripheral, service, characteristic);
  if (!c) co_return not_found(service, characteristic);
  auto r = co_await async::with_timeout(
      peripheral->write(*c, std::move(bytes), platform::ble::WriteType::WithResponse), scaled(timeout));
  // Given in milliseconds, unlike the other time-outs, because the caller chooses the limit and it
  // need not be whole seconds.
  if (!r) co_return ble_error("write timed out after " + std::to_string(timeout.count()) + "ms");
  if (!*r) co_return stack_error("write failed", r->error());
  co_return std::nullopt;
}

async::Task<CoreStatus> write_characteristic(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes,
                                             const Uuid& service, const Uuid& characteristic) {
  // Hands on the inner task without being a coroutine itself. The two identifiers travel by
  // reference, so they must stay alive until the task has finished with them.
  return gatt_write_op(std::move(peripheral), std::move(bytes), service, characteristic, kGattTimeout);
}

async::Task<Result<std::unique_ptr<platform::ble::NotificationStream>, CoreError>> subscribe_characteristic(
    PeripheralHandle peripheral, const Uuid& service, const Uuid& characteristic) {
  auto c = find_characteristic(*peripheral, service, characteristic);
  if (!c) co_return fail(not_found(service, characteristic));
  auto r = co_await async::with_timeout(peripheral->subscribe(*c), scaled(kGattTimeout));
  if (!r) co_return fail(ble_error(timed_out("subscribe", kGattTimeout)));
  if (!*r) co_return fail(stack_error("subscribe failed", r->error()));
  // The stream passes to the caller, who owns it from here; the time-out covered only the
  // subscribing.
  co_return std::move(r->value());
}

async::Task<Result<std::vector<std::uint8_t>, CoreError>> security_control_read(PeripheralHandle peripheral) {
  return read_characteristic(std::move(peripheral), kSecurityService, kSecurityControl);
}

async::Task<CoreStatus> security_control_write(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes) {
  // The identifiers are namespace constants, so the references held by the returned task stay
  // valid.
  return gatt_write_op(std::move(peripheral), std::move(bytes), kSecurityService, kSecurityControl, kGattTimeout);
}

}  // namespace halvora::core::ble
