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
#include <thread>

#include "platform/process/process.hpp"

namespace halvora::edge::installer {

namespace {

struct Started {
  pid_t pid;
  int out_fd;
  int err_fd;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts the program; the error is the system's text.
Result<Started> spawn(const std::string& program, const std::vector<std::string>& args, bool capture_out) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = platform::find_program(program);
    if (!found) return fail(std::string(std::strerror(ENOENT)));
    path = found->string();
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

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
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path.c_str(), argv.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  int child_errno = 0;
  ssize_t n;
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

void fill_status(int status, ChildOutput& o) {
  if (WIFEXITED(status)) {
    o.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.exit_status = -1;
    o.signal = WTERMSIG(status);
  }
}

}  // namespace

Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args,
                              std::optional<std::chrono::milliseconds> limit) {
  auto started = spawn(program, args, true);
  if (!started) return fail(started.error());
  ChildOutput result;
  int fds[2] = {started->out_fd, started->err_fd};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
    }
    const int r = ::poll(p, count, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (limit && !killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(started->pid, SIGKILL);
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

Result<BackgroundChild> BackgroundChild::start(const std::string& program, const std::vector<std::string>& args) {
  auto started = spawn(program, args, false);
  if (!started) return fail(started.error());
  ::fcntl(started->err_fd, F_SETFL, ::fcntl(started->err_fd, F_GETFL) | O_NONBLOCK);
  return BackgroundChild(started->pid, started->err_fd);
}

BackgroundChild::BackgroundChild(BackgroundChild&& o) noexcept : pid_(o.pid_), err_fd_(o.err_fd_), err_(std::move(o.err_)) {
  o.pid_ = -1;
  o.err_fd_ = -1;
}

BackgroundChild::~BackgroundChild() { stop(); }

bool BackgroundChild::running() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string BackgroundChild::error_output() {
  if (err_fd_ >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
  }
  return err_;
}

void BackgroundChild::stop(std::chrono::milliseconds grace) {
  if (pid_ >= 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  error_output();
  close_fd(err_fd_);
}

}  // namespace halvora::edge::installer
