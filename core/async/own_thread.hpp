// Runs a blocking function on a thread of its own and resumes the awaiting task on its executor when
// the function returns: for the few blocking calls made from code that has no runtime at hand (a
// gRPC call, a request that must hold a file lock across its wait). The function must end by itself
// (its own time-outs bound it); the wait ignores cancellation.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "core/async/asio.hpp"

namespace halvora::async {

template <class F>
auto on_own_thread(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> out;
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&f, &out, &error](auto handler) {
        std::thread([&f, &out, &error, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        }).detach();
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*out);
  }
}

}  // namespace halvora::async
