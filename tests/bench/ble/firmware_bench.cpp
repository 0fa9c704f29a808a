// How fast the program streams firmware: the data chunks per second of a controller update
// (ble_qel_ota) and of a sensor update through its bootloader (ble_sensor_firmware_update), against
// a bare sdbus-c++ client writing the same chunks with the same pauses and acknowledgement waits
// (bare_firmware.cpp), both on one BlueZ look-alike. The simulator times each data phase from its
// first chunk to its last, so scans, connections and the waits around the transfer do not count;
// the two take turns going first. Each interval between two chunks holds the protocol's pacing pause
// (22 ms for the controller, 12 ms for the sensor, scaled), which both sides wait alike: the second
// ratio of each, reported beside its goal, weighs only the time above it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/edge_link/base64.hpp"
#include "sim/cloud/fake_cloud_process.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/line_session.hpp"
#include "tests/support/ble/ble_sim.hpp"

namespace {

namespace fs = std::filesystem;
using halvora::bench::Session;
using nlohmann::json;

// Both sides get this same factor as text, the program through --ble-time-scale and the bare
// client as its last argument, so their pauses shrink alike. The constants below must follow it:
// 22 ms becomes 2.2 ms and 12 ms becomes 1.2 ms.
constexpr double kTimeScale = 0.1;
constexpr double kControllerPauseMs = 22 * kTimeScale;  // after every chunk
constexpr double kSensorPauseMs = 12 * kTimeScale;      // between two chunks
// Chunks per second at least 0.9 times the bare client's: time per chunk at most 1/0.9 of its.
constexpr double kGoal = 1.0 / 0.9;

// The same serial number is written again as the text F1000001 in the cloud's data and in the bare
// client's arguments, so a change here must be made there too.
constexpr std::uint32_t kController = 0xF1000001;
const std::string kControllerAddress = "C0:12:34:56:00:01";
// The cloud's data holds this one in decimal, 2701131783, while the bare client is given the hex
// text A1000007.
constexpr std::uint32_t kSensor = 0xA1000007;
const std::string kSensorAddress = "C0:12:34:56:70:07";
const std::string kHost = std::string("us-central1-halvora-test.") + HALVORA_CLOUD_FUNCTIONS_DOMAIN;
const std::string kToken = "eyJhbGciOiAibm9uZSIsICJ0eXAiOiAiSldUIn0.eyJ1c2VyX2lkIjogInUxIn0.unsigned";

// Brings both answer shapes to one: the program's wrapped answer yields its "value", the bare
// client's flat object is returned whole. Text that does not parse, a non-object or an answer
// without a true "ok" becomes null, which the caller's is_object test then refuses.
json value_of(const std::string& answer) {
  auto j = json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  if (j.contains("command")) return j.value("ok", false) ? j["value"] : json(nullptr);
  return j.value("ok", false) ? j : json(nullptr);
}

// Milliseconds per chunk of the last data phase the simulator saw; 0 when there was none.
double ms_per_chunk(const json& phase) {
  // The time runs from the first chunk to the last, so n chunks span n - 1 intervals: 101 chunks
  // in 0.25 s give 2.5 ms. A single chunk has no interval and gives 0, which the measured rounds
  // reject.
  const double chunks = phase.value("chunks", 0);
  return chunks > 1 ? phase.value("seconds", 0.0) * 1000.0 / (chunks - 1) : 0.0;
}

// An empty failure means the transfer succeeded, but the time can still be 0, so the measured
// rounds check both fields.
struct Lap {
  double ms_per_chunk = 0;
  std::string failure;
};

void BM_FirmwareChunksVersusBareDbus(benchmark::State& state) {
  // The process id keeps runs going on at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("firmware-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const std::string gbl = (dir / "controller.gbl").string(), sensor_gbl = (dir / "sensor.gbl").string();
  const std::string make = std::string("/usr/bin/python3 ") + OTA_IMAGES_PY;
  // The signed controller image is needed with its ".sig" neighbour, which the bare client is
  // handed by path. The sensor image's version must equal the expectedVersion sent in the update
  // command.
  if (std::system((make + " image 49152 " + gbl + " --sign").c_str()) != 0 ||
      std::system((make + " image 24576 " + sensor_gbl + " --version 1.2.3").c_str()) != 0) {
    state.SkipWithError("cannot make the test images");
    return;
  }
  // The program takes the sensor image as base64 inside its command, the bare client reads the
  // file by path; both come from the same bytes.
  std::ifstream in(sensor_gbl, std::ios::binary);
  const std::string sensor_image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string sensor_base64 = halvora::core::edge_link::base64_encode(sensor_image);

  halvora::sim::FakeCloudProcess cloud((dir / "ca.pem").string(),
                                       json{{"sensors", {{std::to_string(kSensor), {{"members", {"u1"}}}}}},
                                            {"controllers", {{"F1000001", {{"members", {"u1"}}}}}}}.dump());
  // The simulated sensor starts at 1.2.2, one patch below the 1.2.3 image it is sent.
  json sensor = halvora::test::sensor(kSensorAddress, kSensor,
                                      {{"firmware_major", 1}, {"firmware_minor", 2}, {"firmware_patch", 2}, {"length", 27}});
  sensor["kind"] = "sensor";
  const json scenario = {
      {"devices", json::array({halvora::test::controller(kControllerAddress, kController, {{"pairing_window", true}}),
                               sensor})}};
  // Declared before the two sessions, so it is destroyed after them on every return path.
  halvora::test::BleSim sim(scenario);

  Session ours({HALVORA_INVOKE_BIN, "--ble-time-scale=" + std::to_string(kTimeScale), "--confirm=yes",
                "--connect-to=" + cloud.connect_to(kHost), "--session"},
               {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()},
                {"SSL_CERT_FILE", cloud.ca_file()}});
  ours.tell("@cloud-target halvora-test");
  Session floor({BARE_FIRMWARE_BIN, "F1000001", "A1000007", std::to_string(kTimeScale)}, {});

  const std::string ota_line =
      "ble_qel_ota " + json{{"serialNumber", kController}, {"deviceId", "HALVORA-QEL-0001"}, {"accessToken", kToken},
                            {"gblPath", gbl}}.dump();
  const std::string update_line =
      "ble_sensor_firmware_update " + json{{"serialNumber", kSensor}, {"imageBase64", sensor_base64},
                                           {"expectedVersion", "1.2.3"}, {"accessToken", kToken}}.dump();
  const std::string bare_ota = "controller " + gbl + " " + gbl + ".sig";
  const std::string bare_update = "sensor " + sensor_gbl;

  // These read what the simulator recorded last for a device, whichever side caused it, so a lap
  // must fetch its phase before the other side transfers to the same device.
  auto controller_phase = [&] { return sim.device_state(kControllerAddress)["ota"]["data_phase"]; };
  auto sensor_phase = [&] { return sim.device_state(kSensorAddress)["firmware"]["bootloader"]["data_phase"]; };
  // The sensor is back in its application after the update, before the next one starts.
  auto sensor_back = [&] {
    // Gives up after 200 looks 50 ms apart, about ten seconds.
    for (int i = 0; i < 200; ++i) {
      if (sim.device_state(kSensorAddress)["firmware"].value("mode", "") == "app") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Runs one transfer and returns its time as the simulator measured it; the duration of the
  // request itself is not used.
  auto lap = [&](Session& side, const std::string& line, bool is_sensor, const char* who) {
    std::string answer;
    side.ask(line, answer);
    const json v = value_of(answer);
    // For a sensor, the program reports the outcome "updated" and the bare client a plain "ok";
    // for the controller, any object left by value_of counts as success.
    const bool ok = is_sensor ? (v.is_object() && (v.value("outcome", "") == "updated" || v.value("ok", false)))
                              : v.is_object();
    if (!ok) return Lap{0, std::string(who) + " failed: " + answer.substr(0, 300)};
    if (is_sensor && !sensor_back()) return Lap{0, std::string(who) + ": the sensor did not come back"};
    return Lap{ms_per_chunk(is_sensor ? sensor_phase() : controller_phase()), ""};
  };

  // One lap each first: opening the adapter, imports and the like.
  for (const Lap& l : {lap(ours, ota_line, false, "program"), lap(floor, bare_ota, false, "bare client"),
                       lap(ours, update_line, true, "program"), lap(floor, bare_update, true, "bare client")}) {
    // The braced list is built in full before the loop starts, so all four laps have run by the
    // first check. Their times are dropped.
    if (!l.failure.empty()) {
      state.SkipWithError(l.failure.c_str());
      return;
    }
  }

  std::vector<double> ctl_ours, ctl_floor, ctl_ratio, sen_ours, sen_floor, sen_ratio, ctl_above, sen_above;
  const int rounds = halvora::bench::rounds(5);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      Lap co, cf, so, sf;
      // Even rounds start with the program, odd ones with the bare client; the controller comes
      // before the sensor in both.
      if (r % 2 == 0) {
        co = lap(ours, ota_line, false, "program");
        cf = lap(floor, bare_ota, false, "bare client");
        so = lap(ours, update_line, true, "program");
        sf = lap(floor, bare_update, true, "bare client");
      } else {
        cf = lap(floor, bare_ota, false, "bare client");
        co = lap(ours, ota_line, false, "program");
        sf = lap(floor, bare_update, true, "bare client");
        so = lap(ours, update_line, true, "program");
      }
      for (const Lap* l : {&co, &cf, &so, &sf}) {
        // Refusing a zero time also keeps the bare client's time usable as a divisor below.
        if (!l->failure.empty() || l->ms_per_chunk <= 0) {
          state.SkipWithError(l->failure.empty() ? "no data phase measured" : l->failure.c_str());
          return;
        }
      }
      ctl_ours.push_back(co.ms_per_chunk);
      ctl_floor.push_back(cf.ms_per_chunk);
      ctl_ratio.push_back(co.ms_per_chunk / cf.ms_per_chunk);
      // Taking the pause off both sides magnifies the difference: 2.5 ms against 2.4 ms is a ratio
      // of 1.04, but above the 2.2 ms pause it is 0.3 / 0.2 = 1.5.
      ctl_above.push_back((co.ms_per_chunk - kControllerPauseMs) / (cf.ms_per_chunk - kControllerPauseMs));
      sen_ours.push_back(so.ms_per_chunk);
      sen_floor.push_back(sf.ms_per_chunk);
      sen_ratio.push_back(so.ms_per_chunk / sf.ms_per_chunk);
      sen_above.push_back((so.ms_per_chunk - kSensorPauseMs) / (sf.ms_per_chunk - kSensorPauseMs));
    }
  }
  // Both sessions end before the folder is removed, because the program's home and data folders
  // lie inside it.
  ours.finish();
  floor.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);

  // From here these names hold the spread over all rounds, no longer single laps.
  const auto co = halvora::bench::spread(ctl_ours), cf = halvora::bench::spread(ctl_floor);
  const auto so = halvora::bench::spread(sen_ours), sf = halvora::bench::spread(sen_floor);
  // Milliseconds per chunk turned into a rate: a median of 2.5 ms is 400 chunks per second.
  state.counters["controller_chunks_per_s"] = 1000.0 / co.median;
  state.counters["controller_bare_chunks_per_s"] = 1000.0 / cf.median;
  state.counters["sensor_chunks_per_s"] = 1000.0 / so.median;
  state.counters["sensor_bare_chunks_per_s"] = 1000.0 / sf.median;
  std::printf("controller OTA data phase: program median %.0f chunks/s (%.2f ms/chunk, min %.2f, max %.2f), "
              "bare sdbus-c++ median %.0f chunks/s (%.2f ms/chunk, min %.2f, max %.2f)\n",
              1000.0 / co.median, co.median, co.min, co.max, 1000.0 / cf.median, cf.median, cf.min, cf.max);
  std::printf("sensor bootloader data phase: program median %.0f chunks/s (%.2f ms/chunk, min %.2f, max %.2f), "
              "bare sdbus-c++ median %.0f chunks/s (%.2f ms/chunk, min %.2f, max %.2f)\n",
              1000.0 / so.median, so.median, so.min, so.max, 1000.0 / sf.median, sf.median, sf.min, sf.max);
  const auto ca = halvora::bench::spread(ctl_above), sa = halvora::bench::spread(sen_above);
  std::printf("above the %.1f ms pause, controller OTA time per chunk, program / bare sdbus-c++: min %.2f median %.2f "
              "max %.2f over %zu rounds\n",
              kControllerPauseMs, ca.min, ca.median, ca.max, ca.n);
  std::printf("above the %.1f ms pause, sensor bootloader time per chunk, program / bare sdbus-c++: min %.2f median %.2f "
              "max %.2f over %zu rounds\n",
              kSensorPauseMs, sa.min, sa.median, sa.max, sa.n);
  // One buffer serves both goals, so the first must be reported before the second text overwrites
  // it.
  char what[200];
  std::snprintf(what, sizeof what,
                "controller OTA time per chunk, program / bare sdbus-c++ (above the %.1f ms pause: median %.2f)",
                kControllerPauseMs, ca.median);
  // The goal is judged on the ratio with the pause included; the one above the pause appears only
  // in the text.
  halvora::bench::report_goal("controller_ota_chunk_time", what, halvora::bench::spread(ctl_ratio), kGoal);
  std::snprintf(what, sizeof what,
                "sensor bootloader time per chunk, program / bare sdbus-c++ (above the %.1f ms pause: median %.2f)",
                kSensorPauseMs, sa.median);
  halvora::bench::report_goal("sensor_ota_chunk_time", what, halvora::bench::spread(sen_ratio), kGoal);
}
// One iteration is enough because the rounds are repeated inside the body, which times nothing by
// the library's own clock.
BENCHMARK(BM_FirmwareChunksVersusBareDbus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
