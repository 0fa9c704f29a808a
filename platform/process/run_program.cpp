/*
 * Runs a program to its end within a time limit and collects its output and error streams
 * separately. The caller first waits on a third pipe that tells whether exec worked, then polls
 * both streams until they close, and finally waits for the exit within the same deadline. A failed
 * start and a time-out are returned as different error kinds; a non-zero exit code is a normal
 * outcome.
 */
#include "platform/process/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/state_file.hpp"

extern char** environ;

namespace halvora::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call harmless, and start_error can pass pipes that were not opened.
  fd = -1;
}

// Inherited entries whose name is in env_set are left out before the new ones are added, so no
// name appears twice: LANG=C with LANG set to "en" gives just LANG=en.
std::vector<std::string> child_environment(const ProgramRun& run) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : run.env_set) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : run.env_set) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

Result<ProgramOutcome, ProgramRunError> run_program(const ProgramRun& run) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_text;
  argv_text.push_back(run.program.string());
  argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(run);
  std::vector<char*> envp;
  // These pointers lead into env_text, which must stay unchanged until the child has called
  // execve.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = run.cwd ? run.cwd->string() : std::string();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto start_error = [&](int err) {
    for (int* p : {out_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return fail(ProgramRunError{ProgramRunError::Kind::Start, os_error_text(err)});
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0)
    return start_error(errno);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return start_error(errno);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(devnull);
    return start_error(err);
  }
  if (pid == 0) {
    // Its own process group, so that the kill at the time-out reaches what it started too; killed
    // when the thread that started it (and waits for it) goes away with this process.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal will come. The changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // A failed chdir is reported through the same pipe as a failed execve, so both become start
    // errors.
    int err = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(devnull);
  // The caller's copies of the write ends must go, or the reads below would not see an end of
  // stream.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return fail(ProgramRunError{ProgramRunError::Kind::Start, os_error_text(exec_error)});
  }

  ProgramOutcome outcome;
  // The clock starts once exec has succeeded.
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  bool timed_out = false;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  char buf[16384];
  // A stream ends only when every holder of its write end has closed it, including processes the
  // program started. Reading both together keeps the program from blocking on a full pipe.
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        // Maps the poll slot back to its stream: with only the error stream open, slot 0 belongs
        // to index 1.
        which[n++] = i;
      }
    const int r = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up without data also gets here; read then returns 0 and the stream is closed.
      if (p[k].revents == 0) continue;
      const int i = which[k];
      const auto m = ::read(fds[i], buf, sizeof buf);
      if (m > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(m));
      } else if (m == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  int status = 0;
  // The negative pid addresses the program's whole process group.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  } else {
    // The streams are closed; the program is ending. It still gets the time that is left.
    while (true) {
      // Does not block, since a program may close its streams and keep running past the deadline.
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        break;
      }
      ::usleep(2000);
    }
    if (!timed_out) {
      // A program ended by a signal has no exit code and gives -1.
      outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return outcome;
    }
  }
  // Collects the killed child so that no zombie stays. Output gathered before the time-out is
  // discarded.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(ProgramRunError{ProgramRunError::Kind::Timeout, "did not finish in time and was stopped"});
}

}  // namespace halvora::platform
