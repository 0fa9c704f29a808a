// The process's async runtime: one multi-threaded io_context running coroutines, and a pool of
// threads for blocking work (serial I/O, dialogs, file locks, child processes).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/asio.hpp"

namespace halvora::async {

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Starts a detached task on a strand of its own, so that what one task runs side by side (the
  // branches of a race, a time-out and the operation it bounds) never runs on two threads at once.
  // A task that ends with an exception is logged, never rethrown.
  template <class F>
  void spawn(F&& make_task, std::string name = {}) {
    asio::co_spawn(asio::make_strand(io_), std::forward<F>(make_task),
                   [name = std::move(name)](std::exception_ptr e) {
                     if (e) log_task_failure(name, e);
                   });
  }

  // Starts a detached task on the runtime's lane: an io_context of its own with a single thread.
  // Meant for tasks that relay many small messages between a socket and another thread (the web
  // interface's WebSockets, its requests to the Edge over kept-alive connections): there a hand-off
  // in or out wakes exactly one thread, where the shared multi-threaded context wakes two or three
  // per round trip (another thread to finish the write, another to take over the poller). Tasks here
  // must stay short between waits: they share one thread. A task's own strand keeps the same
  // guarantees as with spawn.
  template <class F>
  void spawn_on_lane(F&& make_task, std::string name = {}) {
    asio::co_spawn(asio::make_strand(lane_), std::forward<F>(make_task),
                   [name = std::move(name)](std::exception_ptr e) {
                     if (e) log_task_failure(name, e);
                   });
  }

  // Runs a blocking function on the pool and resumes the awaiting task on its own executor when it
  // is done. Its exception, if any, is rethrown in the task. The function cannot be interrupted, so
  // the wait ignores cancellation: a cancelled task goes on once the function has returned.
  template <class F>
  auto blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "a blocking function returns a value");
    // The result lives in this frame, which stays suspended until the pool hands it back; no
    // default-constructed R is needed, so results without a default (Result<T>) work.
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> out;
    std::exception_ptr error;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &f, &out, &error](auto handler) {
          asio::post(pool_, [&f, &out, &error, handler = std::move(handler)]() mutable {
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
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return std::move(*out);
    }
  }

  // Stops the io threads and waits for them and for blocking functions already running (pending
  // tasks are dropped). Call it from outside the runtime's threads.
  void shutdown();

  static void log_task_failure(const std::string& name, std::exception_ptr e);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // One thread: the hint lets completions queued by the lane's own thread stay on it.
  asio::io_context lane_{1};
  asio::executor_work_guard<asio::io_context::executor_type> lane_guard_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace halvora::async
