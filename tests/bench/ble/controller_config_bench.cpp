// What a configuration push (the 16-link sensor table, 345 body bytes in BEGIN, two DATA frames and
// COMMIT) and a 255-entry schedule sync cost once the scan window has closed: the program
// (halvora-invoke: ble_qel_config_push, ble_qel_push_schedule_sync) against a bare sdbus-c++ client
// making the same D-Bus calls and writing the same frames with the same pauses (bare_config), both on
// one BlueZ look-alike with one controller whose pairing window is open. The two take turns going
// first; each side's time minus its scan window is its cost. Both also wait the same fixed pauses
// after the window (the settle wait before the authorization and the pacing between frames): the
// ratio of the time above them is reported as well.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/device/identity.hpp"
#include "core/controller/schedule_sync.hpp"
#include "protocol/controller_downlink.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/line_session.hpp"
#include "tests/support/ble/ble_sim.hpp"

namespace {

namespace fs = std::filesystem;
using halvora::bench::Session;
using nlohmann::json;

// Scales the waits of both sides: the program receives it as --ble-time-scale, and the pauses in
// the frames file are multiplied by it. The two constants below are written out already scaled, so
// a new scale means changing them by hand as well.
constexpr double kTimeScale = 0.1;
// Handed to the bare client as its window and subtracted from every timed request on both sides,
// so it has to match the window the program really uses at this scale.
constexpr int kWindowMs = 1500;  // the 15 s scan window, scaled
constexpr int kSettleMs = 200;   // the 2 s wait before the authorization, scaled
// Limit for the ratio of the times after the window with the fixed pauses still in them; the
// ratios above the pauses are printed but not held to it.
constexpr double kGoal = 1.1;

// The same serial is spelled out as the text F1000001 in the bare client's arguments; the two
// change together.
constexpr std::uint32_t kSerial = 0xF1000001;
const std::string kAddress = "C0:12:34:56:00:01";
const std::string kDeviceId = "HALVORA-QEL-0001";

// Sixteen links, four to a channel. Adding 16 to the index gives the serials A1000010 to A100001F,
// always eight characters, which with the terminator exactly fill the nine-byte buffer.
json sensor_links() {
  json links = json::array();
  for (int i = 0; i < 16; ++i) {
    char serial[9];
    std::snprintf(serial, sizeof serial, "A10000%02X", i + 16);
    links.push_back({{"zone_id", "zone-" + std::to_string(i)}, {"sensor_device_id", serial}, {"ch", i % 4}});
  }
  return {{"type", "sensor_links_set"},
          {"payload", {{"links", {{"version", 7}, {"updated_at", 1760000000}, {"links", links}}}}}};
}

// Each field wraps at its own range: entry 100, for example, gets channel 0 and the time 04:40.
json schedule_entries() {
  json entries = json::array();
  for (int i = 0; i < 255; ++i)
    entries.push_back({{"ch", i % 4}, {"days_mask", 127}, {"hour", i % 24}, {"minute", i % 60}, {"action", "on"},
                       {"duration_s", 60}, {"level", 0}});
  return entries;
}

// Parsing runs without exceptions, so a malformed answer counts as a failure instead of ending the
// benchmark. The object test comes before value(), which throws on any other JSON type.
bool answered(const std::string& answer) {
  auto j = json::parse(answer, nullptr, false);
  return !j.is_discarded() && j.is_object() && j.value("ok", false);
}

struct Lap {
  double push_ms = 0, schedule_ms = 0;
  std::string failure;
};

// Runs the push, then the schedule, and takes one window off each, because each request opens its
// own scan. The schedule is sent even after a failed push; only the first failure is kept, with
// the answer cut to 300 characters.
Lap lap(Session& side, const std::string& push, const std::string& schedule, const char* who) {
  std::string a, b;
  Lap l;
  l.push_ms = side.ask(push, a) - kWindowMs;
  l.schedule_ms = side.ask(schedule, b) - kWindowMs;
  if (!answered(a)) l.failure = std::string(who) + " push failed: " + a.substr(0, 300);
  else if (!answered(b)) l.failure = std::string(who) + " schedule failed: " + b.substr(0, 300);
  return l;
}

void BM_ConfigPushAndScheduleVersusBareDbus(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("controller-config-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const json command = sensor_links();
  const json entries = schedule_entries();
  // Built from the same command and entries that go into the program's arguments below, so both
  // sides carry the same content. The schedule version 3 here must equal the one in schedule_args.
  auto transfer = halvora::protocol::encode_downlink_command(command, "ble", 1, std::nullopt);
  auto schedule = halvora::core::controller::build_schedule_sync(3, entries);
  if (!transfer || !schedule) {
    state.SkipWithError("the frames do not encode");
    return;
  }
  json frames = {{"transfer", json::array()}, {"schedule", json::array()},
                 {"transfer_pause_ms", 250 * kTimeScale}, {"schedule_pause_ms", 40 * kTimeScale}};
  for (const auto& f : *transfer) frames["transfer"].push_back(halvora::core::hex_lower(f));
  for (const auto& f : *schedule) frames["schedule"].push_back(halvora::core::hex_lower(f));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the bare client is started with its path.
  std::ofstream(dir / "frames.json") << frames.dump();

  const json scenario = {
      {"devices", json::array({halvora::test::controller(kAddress, kSerial, {{"pairing_window", true}})})}};
  // Declared before the sessions and so destroyed after them, on the early returns too.
  halvora::test::BleSim sim(scenario);

  Session ours({HALVORA_INVOKE_BIN, "--ble-time-scale=" + std::to_string(kTimeScale), "--session"},
               {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}});
  Session floor({BARE_CONFIG_BIN, "F1000001", std::to_string(kWindowMs), std::to_string(kSettleMs),
                 (dir / "frames.json").string()},
                {});
  // The fixed pauses of each side after the window: the settle wait, then 25 ms between transfer
  // frames and 4 ms after every schedule frame.
  const double push_pauses_ms = kSettleMs + (transfer->size() - 1) * frames["transfer_pause_ms"].get<double>();
  const double sched_pauses_ms = kSettleMs + schedule->size() * frames["schedule_pause_ms"].get<double>();

  const json base = {{"serialNumber", kSerial}, {"deviceId", kDeviceId}, {"accessToken", ""}};
  json push_args = base, schedule_args = base;
  push_args["command"] = command;
  schedule_args["version"] = 3;
  schedule_args["entries"] = entries;
  const std::string push = "ble_qel_config_push " + push_args.dump();
  const std::string sync = "ble_qel_push_schedule_sync " + schedule_args.dump();

  // One unmeasured lap per side keeps first-use costs out of the rounds. The braced list is
  // evaluated left to right, and both laps have run before either failure is looked at.
  for (const Lap& l : {lap(ours, push, sync, "program"), lap(floor, "push", "schedule", "bare client")}) {
    if (!l.failure.empty()) {
      state.SkipWithError(l.failure.c_str());
      return;
    }
  }

  std::vector<double> push_ours, push_floor, sched_ours, sched_floor, push_ratio, sched_ratio, push_above, sched_above;
  const int rounds = halvora::bench::rounds(5);
  // This loop passes once; the samples come from the rounds inside it.
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      Lap o, f;
      if (r % 2 == 0) {
        o = lap(ours, push, sync, "program");
        f = lap(floor, "push", "schedule", "bare client");
      } else {
        f = lap(floor, "push", "schedule", "bare client");
        o = lap(ours, push, sync, "program");
      }
      if (!o.failure.empty() || !f.failure.empty()) {
        state.SkipWithError((o.failure + " " + f.failure).c_str());
        return;
      }
      push_ours.push_back(o.push_ms);
      push_floor.push_back(f.push_ms);
      sched_ours.push_back(o.schedule_ms);
      sched_floor.push_back(f.schedule_ms);
      // Ratios are taken within a round, so both times come from neighbouring laps under similar
      // load.
      push_ratio.push_back(o.push_ms / f.push_ms);
      sched_ratio.push_back(o.schedule_ms / f.schedule_ms);
      // Taking the shared pauses off both sides exposes differences they would hide: with 275 ms
      // of pauses, 290 ms against 280 ms is 1.04 as a whole but 15 / 5 = 3 above them.
      push_above.push_back((o.push_ms - push_pauses_ms) / (f.push_ms - push_pauses_ms));
      sched_above.push_back((o.schedule_ms - sched_pauses_ms) / (f.schedule_ms - sched_pauses_ms));
    }
  }
  // Both sessions are finished before the directory holding their files is removed. The error code
  // keeps a failed removal from throwing and losing the results.
  ours.finish();
  floor.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);

  const auto po = halvora::bench::spread(push_ours), pf = halvora::bench::spread(push_floor);
  const auto so = halvora::bench::spread(sched_ours), sf = halvora::bench::spread(sched_floor);
  state.counters["push_program_ms"] = po.median;
  state.counters["push_bare_ms"] = pf.median;
  state.counters["schedule_program_ms"] = so.median;
  state.counters["schedule_bare_ms"] = sf.median;
  const auto pa = halvora::bench::spread(push_above), sa = halvora::bench::spread(sched_above);
  std::printf("configuration push after the scan window: program median %.1f ms (min %.1f, max %.1f), bare sdbus-c++ "
              "median %.1f ms (min %.1f, max %.1f); fixed pauses %.0f ms of each\n", po.median, po.min, po.max,
              pf.median, pf.min, pf.max, push_pauses_ms);
  std::printf("above the fixed pauses, configuration push / bare sdbus-c++: min %.2f median %.2f max %.2f over %zu "
              "rounds\n", pa.min, pa.median, pa.max, pa.n);
  std::printf("255-entry schedule sync after the scan window: program median %.1f ms (min %.1f, max %.1f), bare "
              "sdbus-c++ median %.1f ms (min %.1f, max %.1f); fixed pauses %.0f ms of each\n", so.median, so.min,
              so.max, sf.median, sf.min, sf.max, sched_pauses_ms);
  std::printf("above the fixed pauses, 255-entry schedule sync / bare sdbus-c++: min %.2f median %.2f max %.2f over "
              "%zu rounds\n", sa.min, sa.median, sa.max, sa.n);
  char what[160];
  std::snprintf(what, sizeof what, "configuration push, program / bare sdbus-c++ (above the %.0f ms of fixed pauses: "
                "median %.2f)", push_pauses_ms, pa.median);
  halvora::bench::report_goal("controller_config_push", what, halvora::bench::spread(push_ratio), kGoal);
  std::snprintf(what, sizeof what, "255-entry schedule sync, program / bare sdbus-c++ (above the %.0f ms of fixed "
                "pauses: median %.2f)", sched_pauses_ms, sa.median);
  halvora::bench::report_goal("controller_schedule_sync", what, halvora::bench::spread(sched_ratio), kGoal);
}
// The fixed count keeps the library from rerunning the function to find an iteration count, which
// would set up the simulator and both sessions again each time.
BENCHMARK(BM_ConfigPushAndScheduleVersusBareDbus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
