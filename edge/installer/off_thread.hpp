// Runs a blocking function (a child process to its end) on a thread of its own and resumes the
// awaiting task on its executor when it returns. The Edge installers run a few such commands one
// after the other; a thread each keeps them off the shared pool, where a long "compose up" would
// hold a worker for minutes.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "core/async/asio.hpp"

namespace halvora::edge::installer {

template <class F>
auto off_thread(F f) -> async::Task<std::invoke_result_t<F>> {
  namespace asio = async::asio;
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "the function answers a value");
  std::optional<R> out;
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&f, &out, &error](auto handler) {
        std::thread([&f, &out, &error, handler = std::move(handler)]() mutable {
          try {
            out.emplace(f());
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        }).detach();
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

}  // namespace halvora::edge::installer
