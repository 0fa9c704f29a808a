// /proc scans, signals and detached starts.
#include "platform/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/state_file.hpp"

namespace halvora::platform {

// A process that ends while its file is read makes read() fail (ESRCH); a stream would throw for that,
// so the file is read by hand.
std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Drops what was read so far, so that callers get the whole file or nothing, not a cut line.
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

constexpr std::chrono::milliseconds kExitPoll{20};

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  uid_t uid;
  char state;
};

// Takes one snapshot of /proc. Processes may come and go during the scan, so an entry that
// vanishes between two steps is skipped and does not end the scan.
std::vector<ProcEntry> list_processes() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to their last character are processes; "self" parses as 0 and is
    // skipped.
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) continue;
    const std::string text = read_proc_file(base + "/stat");
    // "pid (comm) S ppid ...": comm may hold spaces and parentheses; the last ')' ends it.
    const auto close = text.rfind(')');
    // For "7 (a) b) S 1" the last ')' is at 7, so the state starts at 9. The length test ensures
    // that there is text after the state letter.
    if (close == std::string::npos || close + 4 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = '?';
    long ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), st.st_uid, state});
  }
  ::closedir(d);
  return out;
}

// An unreadable stat file means the process is gone. Text of an unexpected form counts as alive,
// so a caller rather waits too long than too short. In "7 (sh) Z 1" the ')' is at 5 and the state
// at 7.
bool alive(pid_t pid) {
  // A zombie has ended: only its parent's wait is missing.
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return false;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The processes and their descendants, among this account's.
std::vector<pid_t> with_descendants(const std::vector<pid_t>& roots) {
  const uid_t me = ::getuid();
  const auto all = list_processes();
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, uid_t> owner;
  for (const auto& p : all) {
    children.emplace(p.ppid, p.pid);
    owner[p.pid] = p.uid;
  }
  // Keeps a process from being listed twice when a root is also a descendant of another root, and
  // ends the walk should the snapshot hold a loop.
  std::set<pid_t> seen;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  std::vector<pid_t> out;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    // Values up to 1 must not reach kill: 0 and negative numbers address whole groups there, and 1
    // is the init process.
    if (p <= 1 || !seen.insert(p).second) continue;
    auto o = owner.find(p);
    // Drops roots that have already ended and processes of other accounts. The walk does not
    // continue below them either.
    if (o == owner.end() || o->second != me) continue;
    out.push_back(p);
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) todo.push_back(it->second);
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

std::vector<pid_t> find_processes_by_exe(const std::filesystem::path& exe) {
  std::vector<pid_t> out;
  const uid_t me = ::getuid();
  const std::string want = exe.string();
  // The kernel adds this suffix to the link target once the file has been unlinked.
  const std::string replaced = want + " (deleted)";
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  // The exe link first: it is what tells our program apart, and a zombie has none. The owner is
  // looked at only for a match.
  char link[64];
  char buf[4096];
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    const auto n = ::readlink(link, buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is not compared.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (target != want && target != replaced) continue;
    std::snprintf(link, sizeof link, "/proc/%ld", pid);
    struct stat st {};
    if (::stat(link, &st) == 0 && st.st_uid == me) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

void terminate_process_trees(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  if (pids.empty()) return;
  // The tree is collected before the first signal. Once a parent ends, its children get a new
  // parent and could no longer be found from the given processes.
  auto tree = with_descendants(pids);
  for (pid_t p : tree) ::kill(p, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto any_alive = [&] {
    for (pid_t p : tree)
      if (alive(p)) return true;
    return false;
  };
  while (any_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kExitPoll);
  if (!any_alive()) return;
  // What ignored the request, with whatever it started meanwhile.
  auto rest = with_descendants(tree);
  // The second search started from the whole first tree, not from the given processes, so a child
  // whose parent ended at SIGTERM is still covered.
  for (pid_t p : rest) ::kill(p, SIGKILL);
  // SIGKILL cannot be ignored, but the end may come a little later. The wait is limited to two
  // seconds, and the function then returns even if something is left.
  const auto kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < kill_deadline) {
    bool left = false;
    for (pid_t p : rest) left = left || alive(p);
    if (!left) break;
    std::this_thread::sleep_for(kExitPoll);
  }
}

// Forks twice: the first child starts a session and exits at once, and the second runs the
// program, so it is adopted elsewhere and needs no wait here. The report pipe carries the error
// number of a failed exec back to the caller.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string path = program.string();

  int report[2];
  // Close-on-exec makes the pipe the success signal: a successful exec closes the last write end
  // and the reader sees the end of the stream.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  const pid_t first = ::fork();
  if (first < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(os_error_text(err));
  }
  if (first == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t second = ::fork();
    // Exit code 1 tells the waiting caller that the second fork failed.
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    // A signal mask and ignored signals survive exec. Without this reset the program could start
    // deaf to SIGTERM because this process blocked or ignored it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // Every other descriptor (sockets, locks of this process) stays with us, except the report pipe,
    // which closes on exec.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report[1]) ::close(fd);
    ::execv(path.c_str(), argv.data());
    // Saved first, since write may change errno.
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // The first child exits right after its fork, so this wait is short and leaves no zombie.
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A full int is the errno of execv, such as 2 (ENOENT) for a missing program; an end of stream
  // gives n == 0.
  if (n == static_cast<ssize_t>(sizeof err)) return fail(os_error_text(err));
  // When the second fork fails nobody writes to the pipe, so only the exit code shows it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("cannot start a new process");
  return {};
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // Without another colon the length is npos and the part runs to the end. Empty parts are
    // skipped: "/usr/bin::/bin" tries two folders.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / name;
      struct stat st {};
      // stat follows links, so a linked program is accepted. The type test is needed because
      // folders usually pass X_OK too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace halvora::platform
