// Runs one task on a runtime and waits for its value on the calling (test) thread.
#pragma once

#include <future>

#include "core/async/runtime.hpp"

namespace halvora::test {

template <class T>
T run(async::Runtime& rt, async::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn([&]() -> async::Task<void> { p.set_value(co_await std::move(task)); });
  return f.get();
}

}  // namespace halvora::test
