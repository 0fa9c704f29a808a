// Time from exec to the top-level window being mapped on the display, time from exec to the first
// paint of "/index.html", and resident memory after it, of halvora-desktop against a minimal
// WebKitGTK program showing the same page: the files the program embeds, read from disk, in a
// window of the same size. Needs an X display (run it under xvfb-run -a -s "-screen 0 1600x1000x24").
// Both programs start from a fresh HOME on a session bus of the benchmark's own (a desktop session
// has one: the program's single-instance check and its tray use it), are watched the same way (a
// MapNotify of a top-level window on the root, heard on a connection of its own; then the screen
// area of the page's header, polled until it shows content), and take turns going first; the goals are
// judged on the medians of the per-round ratios.
// Both run with WebKit's accelerated compositing off: the display has no GPU, so WebKit would composite
// through software GL, whose set-up adds some 2 s at random to either program's first paint (2 to 6 s
// in all) and swamps what separates them. HALVORA_BENCH_WEBKIT_COMPOSITING=1 leaves it as WebKit
// chooses.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
  double visible_ms = 0;  // exec to the top-level window mapped
  double paint_ms = 0;    // exec to the header painted
  double rss_mib = 0;
};

// A session bus for the programs under test, as a desktop session has one; ended with the benchmark.
class SessionBus {
 public:
  SessionBus() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);  // its notes on fd limits are not ours to show
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    address_ = line;
  }
  ~SessionBus() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);  // with the services it started (the accessibility bus)
    waitpid(pid_, nullptr, 0);
    kill(-pid_, SIGKILL);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Hears the first top-level window that a program maps: a MapNotify on the root window, on a display
// connection of its own, so that the time is taken when the server maps it and not when a paint
// poll comes round.
class MapWatcher {
 public:
  MapWatcher() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~MapWatcher() {
    stop();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Forgets what was heard before (the windows of the launch before) and starts listening.
  void arm() {
    stop();
    XSync(d_, True);
    mapped_.store(false);
    done_.store(false);
    thread_ = std::thread([this] { listen(); });
  }
  // The time the window was mapped, waiting up to `limit`.
  std::optional<Clock::time_point> wait(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!mapped_.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop();
    if (!mapped_.load()) return std::nullopt;
    return at_;
  }

 private:
  void listen() {
    pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
    while (!done_.load()) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        // Menus, tooltips and the like are override-redirect; the program's window is not.
        if (e.type == MapNotify && !e.xmap.override_redirect && !mapped_.load()) {
          at_ = Clock::now();
          mapped_.store(true);
        }
      }
      poll(&pfd, 1, 5);
    }
  }
  void stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  Display* d_;
  std::thread thread_;
  std::atomic<bool> mapped_{false}, done_{false};
  Clock::time_point at_;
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

double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// One start of a program; negative times when it did not get that far within the time limit.
Launch launch(const std::vector<std::string>& argv, Display* d, MapWatcher& maps, const std::string& bus) {
  fs::path home = fs::temp_directory_path() / ("halvora-bench-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  Launch out;
  maps.arm();
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    if (bus.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (std::getenv("HALVORA_BENCH_WEBKIT_COMPOSITING") == nullptr) setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Nothing can be painted before the window is mapped: the screen is read only from then on, so
  // that reading it takes no time from the program while it starts (on two cores, reading the
  // header's area every 2 ms from the exec on delayed the minimal program's window by some 13 %).
  auto mapped = maps.wait(kPaintTimeout);
  out.visible_ms = mapped ? ms_since(t0, *mapped) : -1;
  while (mapped && !header_painted(d)) {
    if (Clock::now() - t0 > kPaintTimeout) {
      out.paint_ms = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!mapped) out.paint_ms = -1;
  else if (out.paint_ms == 0) out.paint_ms = ms_since(t0, Clock::now());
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

void BM_StartupToWindowAndFirstPaint(benchmark::State& state) {
  XInitThreads();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    state.SkipWithError("needs an X display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"");
    return;
  }
  MapWatcher maps;
  SessionBus bus;
  if (bus.address().empty()) {
    XCloseDisplay(d);
    state.SkipWithError("cannot start a session bus (dbus-daemon)");
    return;
  }
  const std::vector<std::string> halvora{HALVORA_DESKTOP_BIN};
  const std::vector<std::string> minimal{MINIMAL_WEBKIT_BIN, HALVORA_WEB_INPUT};
  std::vector<double> h_vis, m_vis, h_paint, m_paint, h_rss, m_rss, vis_ratio, paint_ratio, rss_ratio;
  // More rounds than elsewhere: with compositing left on, either program's first paint falls into
  // one of two clusters some 0.9 s apart.
  const int rounds = halvora::bench::rounds(11);
  std::printf("WebKit's accelerated compositing: %s\n",
              std::getenv("HALVORA_BENCH_WEBKIT_COMPOSITING") ? "as WebKit chooses" : "off for both programs");
  for (auto _ : state) {
    // Once each, untimed: the first start on a new bus also starts its accessibility bus.
    launch(halvora, d, maps, bus.address());
    launch(minimal, d, maps, bus.address());
    for (int i = 0; i < rounds; ++i) {
      Launch h, m;
      if (i % 2 == 0) {
        h = launch(halvora, d, maps, bus.address());
        m = launch(minimal, d, maps, bus.address());
      } else {
        m = launch(minimal, d, maps, bus.address());
        h = launch(halvora, d, maps, bus.address());
      }
      if (h.paint_ms < 0 || m.paint_ms < 0 || h.visible_ms < 0 || m.visible_ms < 0) {
        state.SkipWithError("a program did not show its window or paint within the time limit");
        XCloseDisplay(d);
        return;
      }
      h_vis.push_back(h.visible_ms);
      m_vis.push_back(m.visible_ms);
      h_paint.push_back(h.paint_ms);
      m_paint.push_back(m.paint_ms);
      h_rss.push_back(h.rss_mib);
      m_rss.push_back(m.rss_mib);
      vis_ratio.push_back(h.visible_ms / m.visible_ms);
      paint_ratio.push_back(h.paint_ms / m.paint_ms);
      rss_ratio.push_back(h.rss_mib / m.rss_mib);
    }
  }
  XCloseDisplay(d);
  using halvora::bench::spread;
  state.counters["halvora_visible_ms"] = spread(h_vis).median;
  state.counters["minimal_visible_ms"] = spread(m_vis).median;
  state.counters["halvora_paint_ms"] = spread(h_paint).median;
  state.counters["minimal_paint_ms"] = spread(m_paint).median;
  state.counters["halvora_rss_mib"] = spread(h_rss).median;
  state.counters["minimal_rss_mib"] = spread(m_rss).median;
  std::printf("window visible: halvora-desktop median %.0f ms (min %.0f, max %.0f); minimal WebKitGTK median %.0f ms "
              "(min %.0f, max %.0f)\n",
              spread(h_vis).median, spread(h_vis).min, spread(h_vis).max, spread(m_vis).median, spread(m_vis).min,
              spread(m_vis).max);
  std::printf("first paint: halvora-desktop median %.0f ms (min %.0f, max %.0f), %.1f MiB; minimal WebKitGTK median "
              "%.0f ms (min %.0f, max %.0f), %.1f MiB\n",
              spread(h_paint).median, spread(h_paint).min, spread(h_paint).max, spread(h_rss).median,
              spread(m_paint).median, spread(m_paint).min, spread(m_paint).max, spread(m_rss).median);
  halvora::bench::report_goal("shell_startup_window_visible",
                              "exec to window visible, halvora-desktop / minimal WebKitGTK", spread(vis_ratio), 1.1);
  halvora::bench::report_goal("shell_startup_time", "exec to first paint, halvora-desktop / minimal WebKitGTK",
                              spread(paint_ratio), 1.1);
  halvora::bench::report_goal("shell_startup_memory", "resident memory after first paint, halvora-desktop / minimal",
                              spread(rss_ratio), 1.2);
}
BENCHMARK(BM_StartupToWindowAndFirstPaint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
