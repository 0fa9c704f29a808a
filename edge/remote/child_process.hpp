// The OpenSSH programs of a remote installation as child processes: started directly (no shell),
// standard input from /dev/null, both output streams captured, and ended with this process (a
// harness or application that dies takes its ssh sessions and tunnels with it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvora::edge::installer {

struct ChildOutput {
  int exit_status = -1;  // the exit code; -1 when the program ended by a signal
  int signal = 0;        // the signal that ended it, else 0
  std::string out;
  std::string err;
  bool ok() const { return exit_status == 0; }
};

// Runs `program` (looked up on PATH) with `args` and waits for it. The error is the reason it could
// not be started (the system's text). With `limit`, a program still running then is killed
// (SIGKILL) and reported as ended by that signal.
Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A program that runs beside the caller (an SSH tunnel) until stop(). It is started and reaped by a
// thread of its own that lives as long as the program: the kernel's parent-death signal follows the
// starting thread, so a short-lived starter would end the program at once.
class BackgroundChild {
 public:
  static Result<BackgroundChild> start(const std::string& program, const std::vector<std::string>& args);
  BackgroundChild(BackgroundChild&& other) noexcept = default;
  BackgroundChild& operator=(BackgroundChild&&) = delete;
  ~BackgroundChild();

  // Whether it still runs.
  bool running() const;
  // What it wrote on standard error so far (read without waiting).
  std::string error_output();
  // SIGTERM, then SIGKILL after `grace`; waits for it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  struct State;

 private:
  explicit BackgroundChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace halvora::edge::installer
