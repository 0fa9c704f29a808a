// Bounds a wait: every wait on a device, a process or the network goes through here or a timer.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/asio.hpp"

namespace halvora::async {

namespace detail {

// Wraps the value so that the race below needs no default-constructed T.
template <class T>
Task<std::optional<T>> as_optional(Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

inline Task<bool> finished(Task<void> op) {
  co_await std::move(op);
  co_return true;
}

// Races `op` against a timer on the current executor, which the caller makes a strand: both
// branches and the cancellation of the loser are then never on two threads at once. The first
// to finish cancels the other, and the race returns only once both are done, so whatever the
// loser held is released by then. An error of the operation is rethrown, never taken for a
// time-out; a cancellation from outside is rethrown as operation_aborted.
template <class T>
Task<std::optional<T>> race_timer(Task<T> op, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, op_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, as_optional(std::move(op)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(value);
  }
  if (timer_error) throw boost::system::system_error(timer_error);  // cancelled from outside
  co_return std::nullopt;
}

}  // namespace detail

// Runs `op` for at most `limit`. An empty result means the time ran out; the operation was then
// cancelled (and whatever it held released) before this returns. An exception of `op` reaches
// the caller as it is.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer(std::move(op), limit), asio::use_awaitable);
}

// The same for an operation without a value: true when it finished in time.
inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto done =
      co_await asio::co_spawn(strand, detail::race_timer(detail::finished(std::move(op)), limit), asio::use_awaitable);
  co_return done.has_value();
}

inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace halvora::async
