// fork/exec with pipes; the child asks for SIGTERM when its parent dies.
#include "edge/remote/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "platform/process/process.hpp"

namespace halvora::edge::installer {

namespace {

// The caller of spawn() owns all three: it closes the descriptors and reaps the pid. out_fd is -1
// when standard output was not captured.
struct Started {
  pid_t pid;
  int out_fd;
  int err_fd;
};

// Resetting the descriptor to -1 makes a second call do nothing, so error paths can close whole
// pipe pairs whether or not they were opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts the program; the error is the system's text.
Result<Started> spawn(const std::string& program, const std::vector<std::string>& args, bool capture_out) {
  // The PATH lookup and the argument list are finished before fork(): in a process with several
  // threads the child may only make async-signal-safe calls until exec, so it must not allocate.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = platform::find_program(program);
    if (!found) return fail(std::string(std::strerror(ENOENT)));
    path = found->string();
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Pointers are taken only once argv_text is complete, because growing it would move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The third pipe carries the errno of a failed exec back to the parent. Being close-on-exec, it
  // simply closes when exec succeeds.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  if ((capture_out && ::pipe2(out, O_CLOEXEC) != 0) || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int* p : {out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return fail(std::string(std::strerror(e)));
  }
  // Read before the fork so that the child can tell whether its parent died before the death
  // signal was requested; that signal would then never come.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int* p : {out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return fail(std::string(std::strerror(e)));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(capture_out ? out[1] : devnull, 1);
    ::dup2(err[1], 2);
    // A blocked-signal mask survives exec. Without this reset, a SIGTERM blocked in the calling
    // thread would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path.c_str(), argv.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // The parent must drop its write ends, or its reads would never see the end of a stream.
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  int child_errno = 0;
  ssize_t n;
  // Blocks until exec has either happened (0 bytes) or failed (a whole errno arrives, such as
  // ENOENT).
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    close_fd(out[0]);
    close_fd(err[0]);
    return fail(std::string(std::strerror(child_errno)));
  }
  return Started{pid, out[0], err[0]};
}

// Exit code 3 gives exit_status 3 and signal 0; death by SIGKILL gives exit_status -1 and signal
// 9.
void fill_status(int status, ChildOutput& o) {
  if (WIFEXITED(status)) {
    o.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.exit_status = -1;
    o.signal = WTERMSIG(status);
  }
}

}  // namespace

// Collects both streams until each reaches its end, then reaps the program.
Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args,
                              std::optional<std::chrono::milliseconds> limit) {
  auto started = spawn(program, args, true);
  if (!started) return fail(started.error());
  ChildOutput result;
  int fds[2] = {started->out_fd, started->err_fd};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  // Both pipes are served in one loop, since a program blocked on a full error pipe would never
  // finish its output.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int count = 0;
    // Maps a poll slot back to its stream: once standard output has closed, slot 0 is standard
    // error and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // One wait is at most a second and never negative: with 2500 ms left the waits are about
      // 1000, 1000 and 500 ms.
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
    }
    const int r = ::poll(p, count, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (limit && !killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(started->pid, SIGKILL);
      // Set so that the signal is sent once; the loop goes on to gather what is still in the
      // pipes.
      killed = true;
    }
    for (int k = 0; k < count && r > 0; ++k) {
      if (p[k].revents == 0) continue;
      char buf[16384];
      const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[which[k]]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  int status = 0;
  while (::waitpid(started->pid, &status, 0) < 0 && errno == EINTR) {
  }
  fill_status(status, result);
  return result;
}

// Shared by the owner and the keeper thread, hence the atomics. The keeper holds a plain pointer
// to it, so it must be joined before the State goes away.
struct BackgroundChild::State {
  std::thread keeper;
  std::atomic<pid_t> pid{-1};
  std::atomic<bool> ended{false};
  int err_fd = -1;
  std::string err;
};

Result<BackgroundChild> BackgroundChild::start(const std::string& program, const std::vector<std::string>& args) {
  auto state = std::make_shared<State>();
  std::promise<Result<Started>> started_promise;
  auto started_future = started_promise.get_future();
  state->keeper = std::thread([state_ptr = state.get(), &started_promise, program, args] {
    auto started = spawn(program, args, false);
    const bool ok = started.ok();
    const pid_t pid = ok ? started->pid : -1;
    started_promise.set_value(std::move(started));
    if (!ok) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_ptr->ended = true;
  });
  auto started = started_future.get();
  if (!started) {
    // A thread that is still joinable ends the whole process when destroyed, so the failure path
    // joins it too.
    state->keeper.join();
    return fail(started.error());
  }
  state->pid = started->pid;
  // Made non-blocking so that error_output() returns when the pipe is empty instead of waiting for
  // the program.
  state->err_fd = started->err_fd;
  ::fcntl(state->err_fd, F_SETFL, ::fcntl(state->err_fd, F_GETFL) | O_NONBLOCK);
  return BackgroundChild(std::move(state));
}

BackgroundChild::~BackgroundChild() { stop(); }

bool BackgroundChild::running() const { return state_ && !state_->ended; }

// Returns everything gathered since the start, not just the new part; it still answers after
// stop().
std::string BackgroundChild::error_output() {
  if (!state_) return {};
  if (state_->err_fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(state_->err_fd, buf, sizeof buf)) > 0) state_->err.append(buf, static_cast<std::size_t>(n));
  }
  return state_->err;
}

// Does nothing on a moved-from object or on a second call, as the keeper is then no longer
// joinable.
void BackgroundChild::stop(std::chrono::milliseconds grace) {
  if (!state_ || !state_->keeper.joinable()) return;
  // The keeper reaps the program, so its pid stays ours to signal until `ended` is set.
  if (!state_->ended) ::kill(state_->pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!state_->ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!state_->ended) ::kill(state_->pid, SIGKILL);
  state_->keeper.join();
  // Drains the last error text before the pipe is closed.
  error_output();
  close_fd(state_->err_fd);
}

}  // namespace halvora::edge::installer
