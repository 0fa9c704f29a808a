// What a wired status read costs on a cached session, and what opening a session costs (hello,
// confirmation, device information and the identity check; the link key is handed in rather than
// read from the keyring), against the floor of the same bytes: the simulated controller's link time
// at 115200 baud both ways plus its own processing, both read from the simulator after each round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/wired/wired_reads.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/serial_sim_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.2;
constexpr std::uint32_t kSerial = 0xF1001234;

// The same controller as the other wired tests.
constexpr const char* kScenario = R"({"controllers":[{"serial":"F1001234",
  "link_key":"00112233445566778899aabbccddeeff",
  "device_info":{"provisioned":true,"hw_rev":3,"dev_eui":"0a1b2c3d40001234","fw_version":"2.1.0"},
  "status":"00020100000000000064000000F401000000000000"}]})";

void BM_WiredSessionVersusLinkTime(benchmark::State& state) {
  using namespace halvora::core::wired;
  halvora::bench::SerialSimProcess sim(QEL_SERIAL_SIM_PY, kScenario);
  ::setenv("HALVORA_EXTRA_SERIAL_PORTS", sim.pty.c_str(), 1);
  LinkKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = std::uint8_t(0x11 * i);
  WiredTarget target{sim.pty, "HALVORA-QEL-1234", kSerial, kWiredBaudRate};

  std::vector<double> status_ratio, open_ratio;
  const int rounds = halvora::bench::rounds(15);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double before = sim.floor_so_far();
      auto t0 = Clock::now();
      auto link = session_hello(target.port_name, target.baud_rate, key);
      if (!link) {
        state.SkipWithError(link.error().message().c_str());
        return;
      }
      auto info = read_wired_device_info(*link);
      if (!info || !halvora::protocol::check_controller_identity(kSerial, *info, target.device_id).ok()) {
        state.SkipWithError("device information");
        return;
      }
      double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
      double open_floor = sim.floor_so_far() - before;
      open_ratio.push_back(open_s / open_floor);

      for (int k = 0; k < 3; ++k) {
        before = sim.floor_so_far();
        t0 = Clock::now();
        auto body = wired_exchange(*link, 0x03, {});
        if (!body || !decode_wired_status(*body).ok()) {
          state.SkipWithError("status");
          return;
        }
        auto json_answer = status_json(*decode_wired_status(*body));
        benchmark::DoNotOptimize(json_answer);
        double status_s = std::chrono::duration<double>(Clock::now() - t0).count();
        status_ratio.push_back(status_s / (sim.floor_so_far() - before));
      }
      close_wired_link(*link);
    }
  }
  auto s = halvora::bench::spread(status_ratio);
  auto o = halvora::bench::spread(open_ratio);
  state.counters["status_ratio"] = s.median;
  state.counters["open_ratio"] = o.median;
  halvora::bench::report_goal("wired_status_cached", "cached status read / link time and simulator processing", s,
                              kGoal);
  halvora::bench::report_goal("wired_session_open", "session open / link time and simulator processing", o, kGoal);
}
BENCHMARK(BM_WiredSessionVersusLinkTime)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
