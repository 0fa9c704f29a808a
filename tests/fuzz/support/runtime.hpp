// The async runtime that fuzz targets of network readers run the product's tasks on: one I/O
// thread, made once and never torn down.
#pragma once

#include "core/async/runtime.hpp"
#include "tests/support/run_task.hpp"

namespace halvora::fuzz {

inline async::Runtime& runtime() {
  static auto* rt = new async::Runtime(1, 1);
  return *rt;
}

template <class T>
T run(async::Task<T> task) {
  return test::run(runtime(), std::move(task));
}

}  // namespace halvora::fuzz
