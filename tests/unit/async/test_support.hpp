// Helpers for the async tests: run a task to its end on the runtime, or step tasks one by one on a
// single-threaded context so that "is it still waiting?" has a definite answer.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "core/async/runtime.hpp"

namespace halvora::async::test {

// Long enough never to be hit unless a task hangs; a hang aborts the test binary.
inline constexpr auto kHangLimit = std::chrono::seconds(60);

template <class T>
Task<void> deliver(Task<T> task, std::promise<T>* p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      p->set_value();
    } else {
      p->set_value(co_await std::move(task));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

template <class T>
T run(Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn(deliver(std::move(task), &p));
  if (f.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "task did not finish\n");
    std::abort();
  }
  return f.get();
}

// What became of a task started on a Stepper.
template <class T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

// A single-threaded context driven by the test.
class Stepper {
 public:
  template <class T>
  std::shared_ptr<Outcome<T>> start(Task<T> task) {
    auto out = std::make_shared<Outcome<T>>();
    asio::co_spawn(ctx_, track(std::move(task), out), asio::detached);
    return out;
  }

  // Runs everything that is ready; afterwards every task is finished or waiting.
  void poll() {
    ctx_.restart();
    ctx_.poll();
  }

  // Runs until `pred` holds (timers included).
  template <class P>
  void run_until(P pred) {
    auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "condition never met\n");
        std::abort();
      }
      ctx_.restart();
      ctx_.run_one_for(std::chrono::milliseconds(100));
    }
  }

  asio::io_context& context() { return ctx_; }

 private:
  template <class T>
  static Task<void> track(Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out->value = true;
      } else {
        out->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  }

  asio::io_context ctx_;
};

// Lets other ready tasks run before this one goes on.
inline Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace halvora::async::test
