// A scripted serial port: replies queued per write, with time-outs where the script has none.
#pragma once

#include <deque>
#include <vector>

#include "platform/serial/serial_port.hpp"

namespace halvora::test {

class FakePort : public platform::serial::Port {
 public:
  // Bytes that become readable after the next write (one entry per write; an empty entry is silence).
  std::deque<std::vector<std::uint8_t>> replies;
  std::vector<std::vector<std::uint8_t>> writes;
  int clears = 0;
  std::size_t reads = 0;

  Result<std::uint8_t> read_byte() override {
    ++reads;
    if (pending_.empty()) return fail(std::string("Operation timed out"));
    auto b = pending_.front();
    pending_.pop_front();
    return b;
  }
  Status write_all(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    if (!replies.empty()) {
      pending_.insert(pending_.end(), replies.front().begin(), replies.front().end());
      replies.pop_front();
    }
    return {};
  }
  Status flush() override { return {}; }
  Status clear_input() override {
    ++clears;
    pending_.clear();
    return {};
  }
  Status set_timeout(std::chrono::nanoseconds t) override {
    timeout_ = t;
    return {};
  }
  std::chrono::nanoseconds timeout() const override { return timeout_; }

 private:
  std::deque<std::uint8_t> pending_;
  std::chrono::nanoseconds timeout_{std::chrono::seconds(2)};
};

}  // namespace halvora::test
