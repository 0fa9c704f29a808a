// The process's async runtime: one multi-threaded io_context running coroutines, and a pool of
// threads for blocking work (serial I/O, dialogs, file locks, child processes).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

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

  // Starts a detached task. A task that ends with an exception is logged, never rethrown.
  template <class F>
  void spawn(F&& make_task, std::string name = {}) {
    asio::co_spawn(io_, std::forward<F>(make_task), [name = std::move(name)](std::exception_ptr e) {
      if (e) log_task_failure(name, e);
    });
  }

  // Runs a blocking function on the pool and resumes the awaiting task when it is done.
  // Its exception, if any, is rethrown in the task.
  template <class F>
  auto blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool_.get_executor(), [f = std::move(f)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
  }

  // Stops the io threads and waits for them (pending tasks are dropped).
  void shutdown();

  static void log_task_failure(const std::string& name, std::exception_ptr e);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace halvora::async
