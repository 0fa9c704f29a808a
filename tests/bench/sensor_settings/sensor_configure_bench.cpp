// What setting a sensor's LoRaWAN network and interval costs: the program (halvora-invoke:
// ble_configure_lora with its dialog answered: the maintenance check at the fake Edge, the search,
// connection, live read, three writes with a 500 ms pause between them, and disconnection) against a
// bare sdbus-c++ client doing the same check, scan window, calls and pauses in the same order
// (bare_sensor_configure.cpp), both on one BlueZ look-alike. The two take turns going first. The goal
// weighs both less the two pauses; the ratio less the scan window as well, the time above every fixed
// pause of the protocol, is reported beside it.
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

constexpr double kTimeScale = 0.1;
constexpr int kWindowMs = 500;        // the sensor search's 5 s scan window, scaled
constexpr int kPauseMs = 50;          // each of the two 500 ms pauses between the writes, scaled
constexpr double kPausesMs = 2 * kPauseMs;
constexpr double kGoal = 1.2;
constexpr std::uint32_t kSerial = 0xA1000001;
const std::string kAddress = "C0:A1:00:00:00:01";
const std::string kAnonKey = "fake-anon-key.abc_DEF-123~";
const std::string kToken = "sensor-configure-bench-session-of-the-local-edge";

struct Lap {
  double ms = 0;
  std::string failure;
};

bool ok_answer(const std::string& a) {
  auto j = json::parse(a, nullptr, false);
  return !j.is_discarded() && j.is_object() && j.value("ok", false);
}

void BM_ConfigureLoraVersusBareDbus(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("sensor-configure-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  halvora::sim::FakeEdgeProcess edge({"--plain"});
  const std::string base = "http://127.0.0.1:" + std::to_string(edge.port());
  const json sensor = {{"kind", "sensor"},
                       {"address", kAddress},
                       {"advert", {{"serial", "0xA1000001"}, {"firmware_major", 4}}},
                       {"control", {{"reboot_ms", 1}}}};
  halvora::test::BleSim sim(json{{"devices", json::array({sensor})}});

  Session ours({HALVORA_INVOKE_BIN, "--confirm=yes", "--ble-time-scale=" + std::to_string(kTimeScale), "--session"},
               {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}});
  std::string answer;
  ours.ask("set_storage_target " +
               json{{"timescaleApiUrl", base}, {"supabaseUrl", base}, {"supabaseAnonKey", kAnonKey}}.dump(),
           answer);
  // The local Edge's session, as its sign-in through the program records it.
  ours.tell("@signed-in " + kToken + " " + base);
  Session floor({BARE_SENSOR_CONFIGURE_BIN, "A1000001", std::to_string(kWindowMs), std::to_string(kPauseMs), base, kAnonKey,
                 kToken},
                {});
  const std::string line = "ble_configure_lora " + json{{"serialNumber", kSerial},
                                                        {"network", "ttn"},
                                                        {"intervalMinutes", 30},
                                                        {"accessToken", kToken}}
                                                       .dump();
  const auto ours_lap = [&] {
    std::string a;
    const double ms = ours.ask(line, a) - kPausesMs;
    return Lap{ms, ok_answer(a) ? "" : "program: " + a.substr(0, 300)};
  };
  const auto floor_lap = [&] {
    std::string a;
    const double ms = floor.ask("configure 4 30", a) - kPausesMs;
    return Lap{ms, ok_answer(a) ? "" : "bare client: " + a.substr(0, 300)};
  };
  // One lap each first: the first connection, imports and the like.
  for (const Lap& l : {ours_lap(), floor_lap()}) {
    if (!l.failure.empty()) {
      state.SkipWithError(l.failure.c_str());
      return;
    }
  }

  std::vector<double> ours_ms, floor_ms, ratios, above;
  const int rounds = halvora::bench::rounds(7);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      Lap o, f;
      if (r % 2 == 0) {
        o = ours_lap();
        f = floor_lap();
      } else {
        f = floor_lap();
        o = ours_lap();
      }
      if (!o.failure.empty() || !f.failure.empty()) {
        state.SkipWithError((o.failure + " " + f.failure).c_str());
        return;
      }
      ours_ms.push_back(o.ms);
      floor_ms.push_back(f.ms);
      ratios.push_back(o.ms / f.ms);
      above.push_back((o.ms - kWindowMs) / (f.ms - kWindowMs));
    }
  }
  ours.finish();
  floor.finish();
  const json control = sim.device_state(kAddress)["control"];
  std::error_code ec;
  fs::remove_all(dir, ec);

  const auto o = halvora::bench::spread(ours_ms), f = halvora::bench::spread(floor_ms);
  state.counters["program_ms"] = o.median;
  state.counters["bare_ms"] = f.median;
  std::printf("sensor LoRaWAN network and interval: program less its pauses median %.1f ms (min %.1f, max %.1f), "
              "bare sdbus-c++ less its pauses median %.1f ms (min %.1f, max %.1f); the sensor restarted %zu times\n",
              o.median, o.min, o.max, f.median, f.min, f.max, control["restarts"].size());
  const auto a = halvora::bench::spread(above);
  std::printf("above the pauses and the %d ms scan window, ble_configure_lora / bare sdbus-c++: min %.2f median %.2f "
              "max %.2f over %zu rounds\n",
              kWindowMs, a.min, a.median, a.max, a.n);
  char what[200];
  std::snprintf(what, sizeof what,
                "ble_configure_lora / bare sdbus-c++, both less the two pauses (above the scan window too: median %.2f)",
                a.median);
  halvora::bench::report_goal("sensor_configure_lora", what, halvora::bench::spread(ratios), kGoal);
}
BENCHMARK(BM_ConfigureLoraVersusBareDbus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
