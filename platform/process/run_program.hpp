// Runs a program to its end with its output captured, bounded in time: started directly (no shell),
// standard input from /dev/null, both output streams read at once, killed with its process group
// when the time runs out or when this process dies.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform {

struct ProgramRun {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) in the inherited environment.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::chrono::milliseconds timeout{60'000};
};

struct ProgramOutcome {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

struct ProgramRunError {
  enum class Kind { Start, Timeout };
  Kind kind = Kind::Start;
  std::string text;  // the system's error text, or "did not finish in time and was stopped"
};

// Blocks until the program ends (or is killed at the time-out).
Result<ProgramOutcome, ProgramRunError> run_program(const ProgramRun& run);

}  // namespace halvora::platform
