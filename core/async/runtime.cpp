#include "core/async/runtime.hpp"

#include <sched.h>

#include <spdlog/spdlog.h>

namespace halvora::async {

namespace {

// The processors this process may run on (taskset, a container's cpuset), which can be fewer than
// the machine has: more io threads than that only take turns on them, and every hand-off between
// them then waits for one to be scheduled.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : guard_(io_.get_executor()), lane_guard_(lane_.get_executor()), pool_(blocking_threads) {
  if (io_threads == 0) io_threads = std::max(2u, usable_processors());
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  threads_.emplace_back([this] { lane_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  lane_guard_.reset();
  io_.stop();
  lane_.stop();
  for (auto& t : threads_) t.join();
  pool_.stop();
  pool_.join();
}

void Runtime::log_task_failure(const std::string& name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::warn("task {} ended with an error: {}", name.empty() ? "(unnamed)" : name, ex.what());
  } catch (...) {
    spdlog::warn("task {} ended with an unknown error", name.empty() ? "(unnamed)" : name);
  }
}

}  // namespace halvora::async
