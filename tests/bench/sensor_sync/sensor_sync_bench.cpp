// What one history sync of 50,000 points costs over a link that answers every read after 15 ms: the
// program (halvora-invoke: ble_sync_device to the fake Edge, so the download, staging, upload and
// erase) against a bare python-dbus client making the same writes, reads and fixed waits of the
// download and the erase (bare_sensor_sync.py), both on one BlueZ look-alike whose sensor log is
// filled again before each side. One run each (the two take turns when more rounds are asked for).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/edge/fake_edge_process.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/line_session.hpp"
#include "tests/support/ble/ble_sim.hpp"

namespace {

namespace fs = std::filesystem;
using halvora::bench::Session;
using nlohmann::json;

constexpr std::uint32_t kSerial = 0xA1000001;
constexpr int kPoints = 50'000;
constexpr int kReadMs = 15;
constexpr int kWindowMs = 5000;  // the sensor search's scan window, not scaled
constexpr double kGoal = 1.1;
const std::string kAddress = "C0:A1:00:00:00:01";

void BM_SyncVersusBarePythonDbus(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("sensor-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  halvora::sim::FakeEdgeProcess edge({"--plain"});
  const std::string base = "http://127.0.0.1:" + std::to_string(edge.port());
  const json sensor = {{"kind", "sensor"},
                       {"address", kAddress},
                       {"advert", {{"serial", "0xA1000001"}, {"firmware_major", 4}, {"firmware_minor", 1}, {"firmware_patch", 2}}},
                       {"history", {{"points", 0}, {"interval_s", 900}}},
                       {"link", {{"read_ms", kReadMs}}}};
  halvora::test::BleSim sim(json{{"devices", json::array({sensor})}});

  Session ours({HALVORA_INVOKE_BIN, "--confirm=yes", "--session"},
               {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}});
  std::string answer;
  ours.ask("set_storage_target " + json{{"timescaleApiUrl", base}, {"supabaseUrl", base}, {"supabaseAnonKey", "k"}}.dump(),
           answer);
  Session floor({"/usr/bin/python3", BARE_SENSOR_SYNC_PY, "A1000001", std::to_string(kWindowMs)}, {});
  const std::string sync = "ble_sync_device " + json{{"serialNumber", kSerial}, {"accessToken", "t"}}.dump();

  const auto fill = [&] { sim.set_device_state(kAddress, {{"history", {{"points", kPoints}}}}); };
  const auto ours_lap = [&](std::string& failure) {
    fill();
    std::string a;
    const double ms = ours.ask(sync, a);
    auto j = json::parse(a, nullptr, false);
    if (j.is_discarded() || !j.value("ok", false) || j["value"].value("pointsPersisted", 0) != kPoints ||
        !j["value"].value("logsCleared", false)) {
      failure = "program: " + a.substr(0, 300);
    }
    return ms;
  };
  const auto floor_lap = [&](std::string& failure) {
    fill();
    std::string a;
    const double ms = floor.ask("sync", a);
    auto j = json::parse(a, nullptr, false);
    if (j.is_discarded() || !j.value("ok", false) || j.value("points", 0) != kPoints) failure = "bare client: " + a;
    return ms;
  };

  std::vector<double> ours_ms, floor_ms, ratios;
  const int rounds = std::getenv("HALVORA_BENCH_ROUNDS") ? halvora::bench::rounds(1) : 1;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      std::string failure;
      double o, f;
      if (r % 2 == 0) {
        o = ours_lap(failure);
        f = floor_lap(failure);
      } else {
        f = floor_lap(failure);
        o = ours_lap(failure);
      }
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
      }
      ours_ms.push_back(o);
      floor_ms.push_back(f);
      ratios.push_back(o / f);
    }
  }
  ours.finish();
  floor.finish();
  edge.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  const auto o = halvora::bench::spread(ours_ms), f = halvora::bench::spread(floor_ms);
  state.counters["program_ms"] = o.median;
  state.counters["bare_ms"] = f.median;
  std::printf("history sync of %d points at %d ms per read: program median %.0f ms (max %.0f), bare python-dbus "
              "median %.0f ms\n",
              kPoints, kReadMs, o.median, o.max, f.median);
  halvora::bench::report_goal("sensor_sync_download", "sensor sync / bare D-Bus client", halvora::bench::spread(ratios),
                              kGoal);
  if (o.max > 120'000) std::printf("GOAL sensor_sync_download_time: %.0f ms above 120 s NOT met\n", o.max);
}
BENCHMARK(BM_SyncVersusBarePythonDbus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
