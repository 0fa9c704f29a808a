// What linking a smart outlet with 20 settings costs: the program (halvora-invoke: ble_outlet_link,
// the password, the three identity reads and 20 writes) against a bare sdbus-c++ client making the
// same D-Bus calls: Connect, subscribes, writes and notification waits (bare_outlet), both on one
// BlueZ look-alike with one outlet. The two take turns going first; both wait the same scaled settle
// time, and the ratio of the time above it is reported as well.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/line_session.hpp"
#include "tests/support/ble/ble_sim.hpp"

namespace {

namespace fs = std::filesystem;
using halvora::bench::Session;
using nlohmann::json;

constexpr double kTimeScale = 0.1;
constexpr int kSettleMs = 50;  // the 500 ms wait after subscribing, scaled
constexpr int kWrites = 20;
constexpr double kGoal = 1.2;

const std::string kAddress = "C0:11:22:33:44:01";
const std::string kPassword = "Aa3#5678";

std::string link_line() {
  json writes = json::array();
  for (int i = 0; i < kWrites; ++i) writes.push_back({{"key", 0x10 + i}, {"bytes", {i & 0xFF}}});
  return "ble_outlet_link " + json{{"peripheralId", kAddress}, {"password", kPassword}, {"writes", writes}}.dump();
}

// The identity when the link succeeded (the program wraps it in {"command","ok","value"}).
json value_of(const std::string& answer) {
  auto j = json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.value("ok", false)) return nullptr;
  return j["value"];
}

struct Lap {
  double ms = 0;
  std::string failure;
};

Lap lap(Session& side, const std::string& line, const char* who) {
  std::string a;
  const double ms = side.ask(line, a);
  const json v = value_of(a);
  if (!v.is_object() || !v["app_key"].is_array() || v["app_key"].size() != 16)
    return {ms, std::string(who) + " did not link: " + a.substr(0, 300)};
  return {ms, ""};
}

void BM_OutletLinkVersusBareDbus(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("outlet-link-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const json scenario = {{"devices", json::array({{{"kind", "outlet"},
                                                   {"address", kAddress},
                                                   {"name", "LW005-MP-BENCH"},
                                                   {"rssi", -50},
                                                   {"password", kPassword}}})}};
  halvora::test::BleSim sim(scenario);

  Session ours({HALVORA_INVOKE_BIN, "--ble-time-scale=" + std::to_string(kTimeScale), "--session"},
               {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}});
  // The scan makes the outlet known to the adapter, for the program and the bare client alike.
  std::string scanned;
  ours.ask("ble_outlet_scan {\"windowMs\":0}", scanned);
  if (value_of(scanned).size() != 1) {
    state.SkipWithError(("the scan did not find the outlet: " + scanned.substr(0, 300)).c_str());
    return;
  }
  Session floor({BARE_OUTLET_BIN, kAddress, kPassword, std::to_string(kSettleMs),
                 std::to_string(kWrites)},
                {});

  const std::string line = link_line();
  // One lap each first: the first connection and the like.
  for (const Lap& l : {lap(ours, line, "program"), lap(floor, "link", "bare client")}) {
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
        o = lap(ours, line, "program");
        f = lap(floor, "link", "bare client");
      } else {
        f = lap(floor, "link", "bare client");
        o = lap(ours, line, "program");
      }
      if (!o.failure.empty() || !f.failure.empty()) {
        state.SkipWithError((o.failure + " " + f.failure).c_str());
        return;
      }
      ours_ms.push_back(o.ms);
      floor_ms.push_back(f.ms);
      ratios.push_back(o.ms / f.ms);
      above.push_back((o.ms - kSettleMs) / (f.ms - kSettleMs));
    }
  }
  ours.finish();
  floor.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);

  const auto o = halvora::bench::spread(ours_ms), f = halvora::bench::spread(floor_ms);
  state.counters["program_ms"] = o.median;
  state.counters["bare_ms"] = f.median;
  const auto a = halvora::bench::spread(above);
  std::printf("outlet link with %d settings: program median %.1f ms (min %.1f, max %.1f), "
              "bare sdbus-c++ median %.1f ms (min %.1f, max %.1f); fixed settle wait %d ms of each\n",
              kWrites, o.median, o.min, o.max, f.median, f.min, f.max, kSettleMs);
  std::printf("above the settle wait, outlet link / bare sdbus-c++: min %.2f median %.2f max %.2f over %zu rounds\n",
              a.min, a.median, a.max, a.n);
  char what[160];
  std::snprintf(what, sizeof what, "outlet link with 20 settings, program / bare sdbus-c++ (above the %d ms settle "
                "wait: median %.2f)", kSettleMs, a.median);
  halvora::bench::report_goal("outlet_link", what, halvora::bench::spread(ratios), kGoal);
}
BENCHMARK(BM_OutletLinkVersusBareDbus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
