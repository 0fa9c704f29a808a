// Time from exec to the first paint of "/index.html", and resident memory after it, of
// halvora-desktop against a minimal WebKitGTK program showing the same page: the files the program
// embeds, read from disk. Needs an X display (run it under xvfb-run -a -s "-screen 0 1600x1000x24").
// Both programs start from a fresh HOME, are watched the same way (the screen area of the page's
// header, polled until it shows content), and take turns going first; the goals are judged on the
// medians of the per-round ratios.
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

#include "tests/bench/bench_goal.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPaintTimeout = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::milliseconds(1000);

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
  std::vector<double> h_ms, m_ms, h_rss, m_rss, time_ratio, rss_ratio;
  const int rounds = halvora::bench::rounds(5);
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      Launch h, m;
      if (i % 2 == 0) {
        h = launch({HALVORA_DESKTOP_BIN}, d);
        m = launch({MINIMAL_WEBKIT_BIN, HALVORA_WEB_INPUT}, d);
      } else {
        m = launch({MINIMAL_WEBKIT_BIN, HALVORA_WEB_INPUT}, d);
        h = launch({HALVORA_DESKTOP_BIN}, d);
      }
      if (h.ms < 0 || m.ms < 0) {
        state.SkipWithError("a program did not paint within the time limit");
        XCloseDisplay(d);
        return;
      }
      h_ms.push_back(h.ms);
      m_ms.push_back(m.ms);
      h_rss.push_back(h.rss_mib);
      m_rss.push_back(m.rss_mib);
      time_ratio.push_back(h.ms / m.ms);
      rss_ratio.push_back(h.rss_mib / m.rss_mib);
    }
  }
  XCloseDisplay(d);
  using halvora::bench::spread;
  state.counters["halvora_ms"] = spread(h_ms).median;
  state.counters["minimal_ms"] = spread(m_ms).median;
  state.counters["halvora_rss_mib"] = spread(h_rss).median;
  state.counters["minimal_rss_mib"] = spread(m_rss).median;
  std::printf("first paint: halvora-desktop median %.0f ms, %.1f MiB; minimal WebKitGTK median %.0f ms, %.1f MiB\n",
              spread(h_ms).median, spread(h_rss).median, spread(m_ms).median, spread(m_rss).median);
  halvora::bench::report_goal("shell_startup_time", "exec to first paint, halvora-desktop / minimal WebKitGTK",
                              spread(time_ratio), 1.3);
  halvora::bench::report_goal("shell_startup_memory", "resident memory after first paint, halvora-desktop / minimal",
                              spread(rss_ratio), 1.2);
}
BENCHMARK(BM_StartupToFirstPaint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
