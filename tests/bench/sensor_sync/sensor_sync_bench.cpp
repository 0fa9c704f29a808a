// What one history sync costs: the program (halvora-invoke: ble_sync_device to the fake Edge, so the
// download, staging, upload and erase) against a bare sdbus-c++ client doing the same work in the same
// order (bare_sensor_sync.cpp: the same D-Bus calls and fixed waits of the download and the erase, the
// readings staged on disk in the same document and uploaded to the same fake Edge in the same batches),
// both on one BlueZ look-alike whose sensor log is filled again before each side. Five rounds
// (HALVORA_BENCH_ROUNDS), the two taking turns going first; the goals are judged on the median ratios.
//
// The scenario: the largest log a sync takes (50,000 points, 6,250 frames of eight) over a link that
// answers every read at once (HALVORA_BENCH_SYNC_POINTS and HALVORA_BENCH_SYNC_READ_MS set others).
// At the 15 ms a read of a real sensor takes, the download alone needs some 120 s, the command's own
// download limit; with no link delay a side takes some 25 s, well inside it. Both sides wait the
// protocol's fixed pauses alike (the 5 s scan window; 400 ms, 100 ms, 1 s and 1 s before the frames;
// 1 ms after each frame; 800 ms, 400 ms, 1 s and 800 ms of the erase): the second goal weighs only
// the time above them, each side's own cost per D-Bus call, per point and per upload batch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
constexpr int kDefaultPoints = 50'000;  // HALVORA_BENCH_SYNC_POINTS sets another count
constexpr int kDefaultReadMs = 0;       // HALVORA_BENCH_SYNC_READ_MS sets another delay
constexpr int kWindowMs = 5000;         // the sensor search's scan window, not scaled
constexpr int kPointsPerFrame = 8;      // 'M' 8
// The fixed waits of the download (settle, after 'M', before the description, before the frames) and of
// the erase (before the connection, settle, before the description, after 'G'); then 1 ms per frame.
constexpr double kWaitsMs = 400 + 100 + 1000 + 1000 + 800 + 400 + 1000 + 800;
constexpr double kGoal = 1.1;
constexpr double kLimitMs = 120'000;  // the command's download limit
const std::string kAddress = "C0:A1:00:00:00:01";

void BM_SyncVersusBareDbus(benchmark::State& state) {
  const char* points_env = std::getenv("HALVORA_BENCH_SYNC_POINTS");
  const int kPoints = points_env && std::atoi(points_env) > 0 ? std::atoi(points_env) : kDefaultPoints;
  const char* read_env = std::getenv("HALVORA_BENCH_SYNC_READ_MS");
  const int kReadMs = read_env && std::atoi(read_env) >= 0 ? std::atoi(read_env) : kDefaultReadMs;
  const double pauses_ms = kWindowMs + kWaitsMs + (kPoints + kPointsPerFrame - 1) / kPointsPerFrame;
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
  // The local Edge's session, as its sign-in through the program records it.
  const std::string token = "sensor-sync-bench-session-of-the-local-edge";
  ours.tell("@signed-in " + token + " " + base);
  fs::create_directories(dir / "floor-staging");
  Session floor({BARE_SENSOR_SYNC_BIN, "A1000001", std::to_string(kWindowMs), base, token, (dir / "floor-staging").string()},
                {});
  const std::string sync = "ble_sync_device " + json{{"serialNumber", kSerial}, {"accessToken", token}}.dump();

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
    if (j.is_discarded() || !j.value("ok", false) || j.value("points", 0) != kPoints ||
        j.value("persisted", 0) != kPoints) {
      failure = "bare client: " + a.substr(0, 300);
    }
    return ms;
  };

  std::vector<double> ours_ms, floor_ms, ratios, above;
  const int rounds = halvora::bench::rounds(5);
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
      std::printf("round %d (%s first): program %.0f ms, bare client %.0f ms\n", r + 1, r % 2 ? "bare client" : "program",
                  o, f);
      std::fflush(stdout);
      ours_ms.push_back(o);
      floor_ms.push_back(f);
      ratios.push_back(o / f);
      above.push_back((o - pauses_ms) / (f - pauses_ms));
    }
  }
  ours.finish();
  floor.finish();
  edge.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  const auto o = halvora::bench::spread(ours_ms), f = halvora::bench::spread(floor_ms);
  const auto a = halvora::bench::spread(above);
  state.counters["program_ms"] = o.median;
  state.counters["bare_ms"] = f.median;
  std::printf("history sync of %d points at %d ms per read: program median %.0f ms (max %.0f), bare sdbus-c++ "
              "median %.0f ms (max %.0f, the command's limit %.0f ms); fixed pauses %.0f ms of each\n",
              kPoints, kReadMs, o.median, o.max, f.median, f.max, kLimitMs, pauses_ms);
  if (f.max >= kLimitMs / 2) std::printf("the bare client took more than half the command's limit: size the scenario down\n");
  halvora::bench::report_goal("sensor_sync_download", "sensor sync / bare D-Bus client", halvora::bench::spread(ratios),
                              kGoal);
  char what[160];
  std::snprintf(what, sizeof what, "sensor sync / bare D-Bus client, above the %.1f s of fixed pauses", pauses_ms / 1000);
  halvora::bench::report_goal("sensor_sync_download_above_pauses", what, a, kGoal);
}
BENCHMARK(BM_SyncVersusBareDbus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
