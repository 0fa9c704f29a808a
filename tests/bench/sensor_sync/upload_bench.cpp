// Staging and uploading 100,000 readings (persist_sync_manifest, then upload_readings in 100 batches
// of 1,000 to the fake Edge's bulk ingest) against a bare client that POSTs the same 100 bodies,
// serialised beforehand, over the same HTTP layer to the same ingest. Rounds alternate which side
// goes first; the goal is judged on the median ratio of wall time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/net/http_client.hpp"
#include "core/net/session_guard.hpp"
#include "core/sensor_sync/manifest_store.hpp"
#include "core/sensor_sync/upload.hpp"
#include "sim/edge/fake_edge_process.hpp"
#include "tests/bench/bench_goal.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = halvora::core::sensor_sync;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadings = 100'000;
constexpr double kGoal = 1.1;
// This is 0xA1000001 in decimal; it lies above the largest 32-bit signed value, 2147483647, hence
// the 64-bit type.
constexpr std::int64_t kSerial = 2701131777;
const std::string kToken = "upload-bench-session-of-the-local-edge";

// Lets the synchronous benchmark wait for a coroutine: the runtime finishes the task and puts its
// result in the promise, while the calling thread blocks on the future. The lambda captures the
// promise and the task by reference, so this frame has to stay alive until the value is set, which
// the wait in get() ensures. T cannot be void, because set_value is given the awaited result.
template <class T>
T run(halvora::async::Runtime& rt, halvora::async::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn([&]() -> halvora::async::Task<void> { p.set_value(co_await std::move(task)); });
  return f.get();
}

ss::SyncManifest manifest() {
  ss::SyncManifest m;
  m.serial_number = kSerial;
  m.interval = 900;
  m.firmware_version = "4.1.2";
  m.points_received = m.total_points = kReadings;
  const ss::TimePoint t0{std::chrono::seconds(1'755'598'500)};
  for (std::size_t i = 0; i < kReadings; ++i) {
    ss::SensorReading r;
    r.serial_number = kSerial;
    // Newest first: reading i lies i intervals of 900 s before t0, so reading 4 is one hour older
    // and no two share a time. The step matches the interval set on the manifest above.
    r.time = t0 - std::chrono::seconds(900 * static_cast<std::int64_t>(i));
    r.source = "ble-desktop";
    r.battery_level = 90;
    // The fields repeat with different periods, so neighbouring records differ: i = 25 gives
    // air_temp 14, humidity 60 and vpd 0.425.
    r.air_temp = 12 + static_cast<double>(i % 23);
    r.humidity = 35 + static_cast<double>(i % 60);
    r.vpd = 0.4 + static_cast<double>(i % 1800) / 1000;
    r.cal_vwc = r.co2 = 1 + static_cast<double>(i % 60000);
    r.cal_ec = 100;
    r.soil_temp = 8 + static_cast<double>(i % 21);
    // Reads back the value assigned three lines up, so cal_vwc has to be set first; i = 0 gives 1
    // and 11.
    r.raw_vwc = *r.cal_vwc + 10;
    r.raw_ec = 111;
    m.readings.push_back(std::move(r));
  }
  return m;
}

// Sends the bodies strictly one after another, each awaited before the next, and gives up at the
// first transport error or status other than 200. The bodies are held by reference and must
// outlive the task; the client and the URL are kept in the coroutine itself.
halvora::async::Task<bool> bare_posts(std::shared_ptr<halvora::net::HttpClient> client, std::string url,
                                      const std::vector<std::string>& bodies) {
  for (const auto& body : bodies) {
    halvora::net::HttpRequest req(halvora::net::Sender::Program);
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kToken}};
    // A copy, since the same bodies are posted again in the next round.
    req.body = body;
    auto resp = co_await client->send(std::move(req));
    if (!resp || resp->status != 200) co_return false;
  }
  co_return true;
}

void BM_StageAndUploadVersusBarePosts(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("sensor-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  halvora::sim::FakeEdgeProcess edge({"--plain"});
  const std::string base = "http://127.0.0.1:" + std::to_string(edge.port());
  halvora::async::Runtime rt(2, 2);
  const ss::SyncManifest m = manifest();
  const ss::StorageRoute route{ss::StorageRoute::Kind::Edge, base};
  // The local Edge's session, as its sign-in through the program records it.
  halvora::net::claim_session(kToken, base, halvora::net::Claim::SignIn);
  std::vector<std::string> bodies;
  // Cut with the program's own batch size and serialiser, outside the timed laps. The std::min
  // clips the last batch if the count is not a multiple of the batch size.
  for (std::size_t from = 0; from < m.readings.size(); from += ss::kEdgeBatchSize) {
    bodies.push_back(ss::edge_bulk_body(m.readings, from, std::min(m.readings.size(), from + ss::kEdgeBatchSize)));
  }
  const std::string url = base + "/api/v1/data/bulk?serialNumbers=" + std::to_string(kSerial);
  auto client = halvora::net::HttpClient::create({}).value();

  std::vector<double> stage_ms;
  // One lap of the program in milliseconds, or -1 on failure. The clock runs across staging and
  // upload together; the staging share is also kept apart for the summary.
  const auto ours = [&]() -> double {
    const auto t0 = Clock::now();
    if (!ss::persist_sync_manifest(m)) return -1;
    stage_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto confirmed = run(rt, ss::upload_readings(route, m.readings, kToken, kSerial));
    // A partial upload counts as a failure too, since its time would not compare with the full set
    // of posts.
    if (!confirmed || *confirmed != kReadings) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const auto floor = [&]() -> double {
    const auto t0 = Clock::now();
    if (!run(rt, bare_posts(client, url, bodies))) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  std::vector<double> ours_ms, floor_ms, ratios;
  const int rounds = halvora::bench::rounds(5);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double o, f;
      if (r % 2 == 0) {
        o = ours();
        f = floor();
      } else {
        f = floor();
        o = ours();
      }
      // Checked before anything is recorded, so a -1 never enters the medians or the ratios.
      if (o < 0 || f < 0) {
        state.SkipWithError("an upload did not confirm every reading");
        return;
      }
      ours_ms.push_back(o);
      floor_ms.push_back(f);
      // Paired within the round, so a slow spell of the machine that spans both laps largely
      // cancels out; 1,100 ms against 1,000 ms gives 1.1, the goal itself.
      ratios.push_back(o / f);
    }
  }
  edge.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  const auto o = halvora::bench::spread(ours_ms), f = halvora::bench::spread(floor_ms);
  std::printf("staging and upload of 100,000 readings: program median %.0f ms (max %.0f; staging alone median %.0f ms), "
              "bare posts median %.0f ms\n",
              o.median, o.max, halvora::bench::spread(stage_ms).median, f.median);
  state.counters["program_ms"] = o.median;
  state.counters["bare_ms"] = f.median;
  halvora::bench::report_goal("sensor_stage_upload", "staging + upload / bare posts of the same bodies",
                              halvora::bench::spread(ratios), kGoal);
  // Judged on the slowest round rather than the median, and printed only when the limit is passed.
  if (o.max > 30'000) std::printf("GOAL sensor_stage_upload_time: %.0f ms above 30 s NOT met\n", o.max);
}
// One iteration, because the function repeats the rounds itself; setup stays outside the state
// loop.
BENCHMARK(BM_StageAndUploadVersusBarePosts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
