// A child process driven one line at a time: each line sent on its standard input is answered by one
// line on its standard output, and the time in between is what a benchmark measures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace halvora::bench {

// A child that answers one line of standard output for each line of standard input.
class Session {
 public:
  Session(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (!env.count(v.substr(0, v.find('='))) && v.rfind("HALVORA_SENTRY_DSN=", 0) != 0) vars.push_back(v);
    }
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Session() { finish(); }

  // Sends a line that is not answered (a directive of the session).
  void tell(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }

  // Sends one line and waits for the answer; the milliseconds in between.
  double ask(const std::string& line, std::string& answer) {
    const auto t0 = std::chrono::steady_clock::now();
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    char* buf = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, from_);
    const auto t1 = std::chrono::steady_clock::now();
    answer.assign(buf != nullptr && n > 0 ? buf : "");
    std::free(buf);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }

  // Ends the session; its peak resident memory in KiB.
  long finish() {
    if (pid_ < 0) return max_rss_kib_;
    std::fclose(to_);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    std::fclose(from_);
    pid_ = -1;
    max_rss_kib_ = usage.ru_maxrss;
    return max_rss_kib_;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  long max_rss_kib_ = 0;
};

}  // namespace halvora::bench
