// Time from exec to the first paint of "/index.html", and resident memory after it, of
// halvora-desktop against a minimal WebKitGTK program showing the same page. Needs an X display
// (run it under xvfb-run -a -s "-screen 0 1600x1000x24"). Both programs start from a fresh HOME,
// are watched the same way (the screen area of the page's header, polled until it shows content),
// and are measured alternately; the counters give the ratios.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPaintTimeout = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::milliseconds(1000);
constexpr int kRounds = 5;

struct Launch {
  double ms = 0;
  double rss_mib = 0;
};

// Resident memory of a process and all its descendants (the web and network processes).
double tree_rss_mib(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, ppid
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    procs.emplace_back(pid, ppid);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : procs) {
      if (tree.count(ppid) && !tree.count(pid)) grew = tree.insert(pid).second;
    }
  }
  double kib = 0;
  for (pid_t pid : tree) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) kib += std::atof(line.c_str() + 6);
    }
  }
  return kib / 1024.0;
}

// The page's header area, where both programs draw the title text.
bool header_painted(Display* d) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 80, 50, 600, 120, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < 120 && colours.size() < 8; y += 2) {
    for (int x = 0; x < 600 && colours.size() < 8; x += 2) colours.insert(XGetPixel(img, x, y));
  }
  XDestroyImage(img);
  return colours.size() >= 8;
}

Launch launch(const std::vector<std::string>& argv, Display* d) {
  fs::path home = fs::temp_directory_path() / ("halvora-bench-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  Launch out;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  while (!header_painted(d)) {
    if (Clock::now() - t0 > kPaintTimeout) {
      out.ms = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (out.ms == 0) out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(kSettle);
  out.rss_mib = tree_rss_mib(pid);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Let the window disappear before the next launch is watched.
  for (int i = 0; i < 500 && header_painted(d); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::error_code ec;
  fs::remove_all(home, ec);
  return out;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    state.SkipWithError("needs an X display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"");
    return;
  }
  double h_ms = 0, m_ms = 0, h_rss = 0, m_rss = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      Launch h = launch({HALVORA_DESKTOP_BIN}, d);
      Launch m = launch({MINIMAL_WEBKIT_BIN, HALVORA_WEB_INPUT}, d);
      if (h.ms < 0 || m.ms < 0) {
        state.SkipWithError("a program did not paint within the time limit");
        XCloseDisplay(d);
        return;
      }
      h_ms += h.ms;
      m_ms += m.ms;
      h_rss += h.rss_mib;
      m_rss += m.rss_mib;
    }
  }
  state.counters["halvora_ms"] = h_ms / kRounds;
  state.counters["minimal_ms"] = m_ms / kRounds;
  state.counters["time_ratio"] = h_ms / m_ms;
  state.counters["halvora_rss_mib"] = h_rss / kRounds;
  state.counters["minimal_rss_mib"] = m_rss / kRounds;
  state.counters["rss_ratio"] = h_rss / m_rss;
  XCloseDisplay(d);
}
BENCHMARK(BM_StartupToFirstPaint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
