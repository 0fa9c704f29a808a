// Processes of this account: the own executable, finding processes by their exact executable,
// stopping them with their descendants, and starting programs detached from this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform {

// The running executable (/proc/self/exe).
Result<std::filesystem::path> own_executable_path();

// This account's processes whose executable link is exactly `exe`, or `exe` followed by
// " (deleted)" (the file was replaced or removed while the process runs). Never fails.
std::vector<pid_t> find_processes_by_exe(const std::filesystem::path& exe);

// Sends SIGTERM to the processes and all their descendants, waits up to `grace` for them to end,
// then sends SIGKILL to what is left (descendants found again). Only this account's processes are
// signalled. Answers when they are gone or after the kill.
void terminate_process_trees(const std::vector<pid_t>& pids, std::chrono::milliseconds grace);

// Starts `program` with `args` in a new session, standard streams on /dev/null, not a child of this
// process (it outlives it and leaves no zombie). Answers once the program runs, or the reason it
// could not be started (the system's error text).
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The whole of a small file of /proc (a process's "stat"), or "" when it cannot be opened or read to its
// end: the process ended meanwhile. Never throws.
std::string read_proc_file(const std::string& path);

// The program's path on $PATH (an executable regular file), or nothing.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace halvora::platform
