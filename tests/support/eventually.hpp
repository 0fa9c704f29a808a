// Waits for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace halvora::test {

// Polls `condition` until it holds; false once `limit` has passed without it. The limit is only
// reached when the condition never holds, so it is generous for a loaded machine.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace halvora::test
