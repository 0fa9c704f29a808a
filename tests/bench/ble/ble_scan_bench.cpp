// What a device list refresh costs per device once the scan window has closed: the program's
// ble_refresh_devices (through halvora-invoke: stop, list, decode, the device list as JSON) against a
// bare sdbus-c++ client doing the same D-Bus calls (bare_scan: LE filter, start, the window, stop,
// GetManagedObjects, the same decoding and JSON list), both on one BlueZ look-alike with 10,
// 100 and 1,000 sensors. Both run as sessions that scan once per line; the two take turns going
// first; each scan's time minus the window is its cost. Peak resident memory of both sessions gives
// the memory each needs per device, from the growth between 10 and 1,000 devices.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/line_session.hpp"
#include "tests/support/ble/ble_sim.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using halvora::bench::Session;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kTimeScale = 0.1;  // the 5 s window of a refresh lasts 0.5 s
constexpr double kWindowMs = 5000 * kTimeScale;
constexpr double kGoal = 1.5;

json scenario(int devices) {
  json list = json::array();
  for (int i = 0; i < devices; ++i) {
    char address[24];
    std::snprintf(address, sizeof address, "C0:00:00:00:%02X:%02X", i >> 8, i & 0xFF);
    list.push_back(halvora::test::sensor(address, 0xA1000000u + static_cast<std::uint32_t>(i),
                                         {{"firmware_major", 3}, {"vpd", 1.234}, {"region", 6}, {"network", 5},
                                          {"point_count", i}, {"length", 27}}));
  }
  return {{"devices", list}};
}

std::size_t listed(const std::string& answer, bool wrapped) {
  auto j = json::parse(answer, nullptr, false);
  if (j.is_discarded()) return 0;
  if (wrapped) {
    if (!j.value("ok", false)) return 0;
    j = j["value"];
  }
  return j.is_array() ? j.size() : 0;
}

struct Measured {
  long ours_rss_kib = 0, floor_rss_kib = 0;
};
std::map<int, Measured> g_memory;

void BM_ScanPerDeviceVersusBareDbus(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const fs::path home = fs::temp_directory_path() / ("ble-scan-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "home");
  halvora::test::BleSim sim(scenario(devices));
  Session ours({HALVORA_INVOKE_BIN, "--ble-time-scale=" + std::to_string(kTimeScale), "--session"},
               {{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", (home / "home").string()}});
  Session floor({BARE_SCAN_BIN, std::to_string(static_cast<int>(kWindowMs))}, {});

  const std::string command = "ble_refresh_devices";
  std::string answer;
  // One scan each first: opening the bus and the adapter are not per-device work.
  ours.ask(command, answer);
  if (listed(answer, true) != static_cast<std::size_t>(devices)) {
    state.SkipWithError(("the program listed something else: " + answer.substr(0, 200)).c_str());
    return;
  }
  floor.ask("scan", answer);
  if (listed(answer, false) != static_cast<std::size_t>(devices)) {
    state.SkipWithError(("the floor listed something else: " + answer.substr(0, 200)).c_str());
    return;
  }

  std::vector<double> ours_ms, floor_ms, ratios;
  const int rounds = halvora::bench::rounds(7);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double o = 0, f = 0;
      std::string a, b;
      if (r % 2 == 0) {
        o = ours.ask(command, a) - kWindowMs;
        f = floor.ask("scan", b) - kWindowMs;
      } else {
        f = floor.ask("scan", b) - kWindowMs;
        o = ours.ask(command, a) - kWindowMs;
      }
      if (listed(a, true) != static_cast<std::size_t>(devices) ||
          listed(b, false) != static_cast<std::size_t>(devices)) {
        state.SkipWithError("a scan did not list every device");
        return;
      }
      ours_ms.push_back(o);
      floor_ms.push_back(f);
      ratios.push_back(o / f);
    }
  }
  auto& mem = g_memory[devices];
  mem.ours_rss_kib = ours.finish();
  mem.floor_rss_kib = floor.finish();
  std::error_code ec;
  fs::remove_all(home, ec);

  const auto o = halvora::bench::spread(ours_ms), f = halvora::bench::spread(floor_ms);
  state.counters["program_ms_per_device"] = o.median / devices;
  state.counters["bare_ms_per_device"] = f.median / devices;
  state.counters["program_peak_rss_mib"] = mem.ours_rss_kib / 1024.0;
  state.counters["bare_peak_rss_mib"] = mem.floor_rss_kib / 1024.0;
  std::printf("scan of %d devices after the window: program median %.3f ms (%.4f ms per device), "
              "bare sdbus-c++ median %.3f ms (%.4f ms per device)\n",
              devices, o.median, o.median / devices, f.median, f.median / devices);
  halvora::bench::report_goal("ble_scan_" + std::to_string(devices) + "_devices",
                              "scan of " + std::to_string(devices) + " devices, program / bare sdbus-c++",
                              halvora::bench::spread(ratios), kGoal);

  if (devices == 1000 && g_memory.count(10)) {
    // Growth of the peak between 10 and 1,000 devices, per device: what each further device costs.
    const auto& small = g_memory[10];
    const double ours_kib = double(mem.ours_rss_kib - small.ours_rss_kib) / 990;
    const double floor_kib = double(mem.floor_rss_kib - small.floor_rss_kib) / 990;
    std::printf("peak resident memory per further device (10 -> 1,000 devices): program %.2f KiB, bare %.2f KiB; "
                "program peak %.1f MiB at 10 devices, %.1f MiB at 1,000\n",
                ours_kib, floor_kib, small.ours_rss_kib / 1024.0, mem.ours_rss_kib / 1024.0);
    const double ratio = floor_kib > 0 ? std::max(0.0, ours_kib) / floor_kib : 0;
    halvora::bench::report_goal("ble_scan_memory_per_device", "peak memory per device, program / bare sdbus-c++",
                                halvora::bench::Spread{ratio, ratio, ratio, 1}, kGoal);
  }
}
BENCHMARK(BM_ScanPerDeviceVersusBareDbus)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
