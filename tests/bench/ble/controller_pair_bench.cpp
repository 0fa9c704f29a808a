// What pairing a Qel controller by cloud proof and then switching one output costs once the scan
// windows have closed: the program (halvora-invoke: pair_qel_controller with a claim challenge, then
// ble_qel_output_command output_on) against a bare sdbus-c++ client making the same D-Bus calls and
// HTTPS requests (bare_controller, libcurl with one kept-alive connection) and recording the bond on
// disk as durably, both on one BlueZ look-alike with one controller and one fake cloud. Each round
// gives the controller a new bond generation, so both pair by proof again; the two take turns going
// first; each side's time minus its two scan windows is its cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/cloud/fake_cloud_process.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/line_session.hpp"
#include "tests/support/ble/ble_sim.hpp"

namespace {

namespace fs = std::filesystem;
using halvora::bench::Session;
using nlohmann::json;

constexpr double kTimeScale = 0.1;
constexpr int kPairWindowMs = 500;      // the 5 s window of a pairing, scaled
constexpr int kCommandWindowMs = 1000;  // the 10 s window of a command, scaled
constexpr double kWindowsMs = kPairWindowMs + kCommandWindowMs;
constexpr double kGoal = 1.2;

constexpr std::uint32_t kSerial = 0xF1000A2B;
const std::string kAddress = "C0:12:34:56:0A:2B";
const std::string kHost = std::string("us-central1-halvora-test.") + HALVORA_CLOUD_FUNCTIONS_DOMAIN;
const std::string kChallenge = "8f3a61c2d94e07b5a1c6e2f09b3d4a58";
const std::string kTimezone = "Europe/Berlin";

// An unsigned test token for user u1: the fake cloud reads the user and checks nothing else.
const std::string kToken = "eyJhbGciOiAibm9uZSIsICJ0eXAiOiAiSldUIn0.eyJ1c2VyX2lkIjogInUxIn0.unsigned";

std::string pair_line() {
  return "pair_qel_controller " + json{{"serialNumber", kSerial}, {"accessToken", kToken},
                                       {"claimChallenge", kChallenge}, {"timezone", kTimezone}}.dump();
}

std::string command_line() {
  return "ble_qel_output_command " +
         json{{"serialNumber", kSerial}, {"deviceId", "HALVORA-QEL-0A2B"}, {"accessToken", kToken},
              {"command", {{"type", "output_on"}, {"payload", {{"ch", 2}}}}}}.dump();
}

// The value of an answer when it succeeded (the program wraps it in {"command","ok","value"}).
json value_of(const std::string& answer) {
  auto j = json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.value("ok", false)) return nullptr;
  return j["value"];
}

bool paired(const json& v) { return v.is_object() && v.value("claimed", false) && v["claimToken"].is_string(); }
bool switched_on(const json& v) {
  return v.is_object() && v.contains("channels") && v["channels"][2].value("state", -1) == 2;
}

struct Lap {
  double ms = 0;
  std::string failure;
};

// One pairing and one command on a side; the time of both minus the scan windows.
Lap lap(Session& side, const std::string& pair, const std::string& command, const char* who) {
  std::string a, b;
  const double ms = side.ask(pair, a) + side.ask(command, b) - kWindowsMs;
  if (!paired(value_of(a))) return {ms, std::string(who) + " did not pair: " + a.substr(0, 300)};
  if (!switched_on(value_of(b))) return {ms, std::string(who) + " did not switch the output: " + b.substr(0, 300)};
  return {ms, ""};
}

void BM_PairAndOutputVersusBareDbus(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("controller-pair-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  halvora::sim::FakeCloudProcess cloud(
      (dir / "ca.pem").string(),
      json{{"controllers", {{"F1000A2B", {{"members", json::array()}}}}}, {"challenges", json::array({kChallenge})}}.dump());
  int generation = 1;
  const json scenario = {
      {"devices", json::array({halvora::test::controller(kAddress, kSerial, {{"bond_generation", generation}})})}};
  halvora::test::BleSim sim(scenario);

  Session ours({HALVORA_INVOKE_BIN, "--ble-time-scale=" + std::to_string(kTimeScale),
                "--connect-to=" + cloud.connect_to(kHost), "--session"},
               {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()},
                {"SSL_CERT_FILE", cloud.ca_file()}});
  ours.tell("@cloud-target halvora-test");
  Session floor({BARE_CONTROLLER_BIN, "F1000A2B", std::to_string(kPairWindowMs),
                 std::to_string(kCommandWindowMs), kHost, std::to_string(cloud.port()), kToken, kChallenge, kTimezone},
                {{"SSL_CERT_FILE", cloud.ca_file()}, {"BARE_STATE_DIR", dir.string()}});

  const std::string pair = pair_line(), command = command_line();
  // One lap each first: opening the bus and the adapter, the first TLS set-up and the like.
  for (const Lap& l : {(sim.set_device_state(kAddress, {{"bond_generation", ++generation}}),
                        lap(ours, pair, command, "program")),
                       (sim.set_device_state(kAddress, {{"bond_generation", ++generation}}),
                        lap(floor, "pair", "command", "bare client"))}) {
    if (!l.failure.empty()) {
      state.SkipWithError(l.failure.c_str());
      return;
    }
  }

  std::vector<double> ours_ms, floor_ms, ratios;
  const int rounds = halvora::bench::rounds(7);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      // A new generation: the remembered bond no longer counts, so both pair by proof again.
      sim.set_device_state(kAddress, {{"bond_generation", ++generation}});
      Lap o, f;
      if (r % 2 == 0) {
        o = lap(ours, pair, command, "program");
        f = lap(floor, "pair", "command", "bare client");
      } else {
        f = lap(floor, "pair", "command", "bare client");
        o = lap(ours, pair, command, "program");
      }
      if (!o.failure.empty() || !f.failure.empty()) {
        state.SkipWithError((o.failure + " " + f.failure).c_str());
        return;
      }
      ours_ms.push_back(o.ms);
      floor_ms.push_back(f.ms);
      ratios.push_back(o.ms / f.ms);
    }
  }
  const json proofs = json::parse(cloud.calls("authorizeQelBle"), nullptr, false);
  ours.finish();
  floor.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!proofs.is_array() || proofs.size() != static_cast<std::size_t>(2 * rounds + 2)) {
    state.SkipWithError("not every lap paired by proof");
    return;
  }

  const auto o = halvora::bench::spread(ours_ms), f = halvora::bench::spread(floor_ms);
  state.counters["program_ms"] = o.median;
  state.counters["bare_ms"] = f.median;
  std::printf("pairing by proof and one output command after the scan windows: program median %.1f ms "
              "(min %.1f, max %.1f), bare sdbus-c++ median %.1f ms (min %.1f, max %.1f)\n",
              o.median, o.min, o.max, f.median, f.min, f.max);
  halvora::bench::report_goal("controller_pair_and_output", "pairing by proof and one output command, program / bare sdbus-c++",
                              halvora::bench::spread(ratios), kGoal);
}
BENCHMARK(BM_PairAndOutputVersusBareDbus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
