// A whole wired firmware update of the largest image (1,572,864 bytes) at chunk sizes 512 and 1020,
// from BEGIN to the acknowledged END on an open session, against its floor: the simulated
// controller's link time for every byte both ways at the line speed plus its own processing (erase,
// writes, verification), read from the simulator around the same transfer. The floor is taken from
// the transfer itself, so there is no second side to run; what alternates is the order of the two
// chunk sizes from one round to the next. Five rounds (HALVORA_BENCH_ROUNDS), each goal on the median.
// The simulator's time runs at HALVORA_BENCH_WIRED_OTA_SCALE of the real line's (default 0.1: a run's
// 1.8 MB both ways take 2.7 minutes at 115200 baud, the ten runs 27); the program's time-outs shrink
// with it. A faster line leaves the program's own share of each chunk's round trip larger, so the
// ratio is stricter than at the real speed, never looser.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/wired/controller_ota_wired.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/serial_sim_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace wired = halvora::core::wired;

constexpr double kGoal = 1.1;
constexpr std::uint32_t kSerial = 0xF1001234;
constexpr std::uint32_t kImageBytes = 1572864;
constexpr double kDefaultScale = 0.1;

constexpr const char* kScenario = R"({"controllers":[{"serial":"F1001234",
  "link_key":"00112233445566778899aabbccddeeff",
  "device_info":{"provisioned":true,"hw_rev":3,"dev_eui":"0a1b2c3d40001234","fw_version":"2.1.0"},
  "ota":{"erase_s":1.0,"verify_s":0.2}}]})";

std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double scale_from_env() {
  const char* v = std::getenv("HALVORA_BENCH_WIRED_OTA_SCALE");
  const double s = v ? std::atof(v) : kDefaultScale;
  return s > 0 ? s : kDefaultScale;
}

void BM_WiredOtaVersusLinkTime(benchmark::State& state) {
  const double scale = scale_from_env();
  halvora::bench::SerialSimProcess sim(QEL_SERIAL_SIM_PY, kScenario, scale);
  wired::set_time_scale_for_tests(scale);
  ::setenv("HALVORA_EXTRA_SERIAL_PORTS", sim.pty.c_str(), 1);

  const auto dir = std::filesystem::temp_directory_path() / ("wired-ota-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto gbl = dir / "fw.gbl";
  const std::string make = std::string("/usr/bin/python3 ") + OTA_IMAGE_PY + " " + gbl.string() + " --size " +
                           std::to_string(kImageBytes) + " > /dev/null";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("cannot make the test image");
    return;
  }
  wired::WiredOtaRequest request;
  request.port_name = sim.pty;
  request.device_id = "HALVORA-QEL-1234";
  request.serial = kSerial;
  request.baud_rate = wired::kWiredBaudRate;
  request.image = slurp(gbl);
  request.signature = slurp(gbl.string() + ".sig");
  std::filesystem::remove_all(dir);

  wired::LinkKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = std::uint8_t(0x11 * i);

  std::map<std::uint32_t, std::vector<double>> ratios;
  const int rounds = halvora::bench::rounds(5);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (std::uint32_t chunk : r % 2 ? std::vector<std::uint32_t>{1020, 512} : std::vector<std::uint32_t>{512, 1020}) {
        auto link = wired::session_hello(sim.pty, wired::kWiredBaudRate, key);
        if (!link) {
          state.SkipWithError(link.error().message().c_str());
          return;
        }
        request.chunk_size = chunk;
        const auto before = sim.call({{"op", "state"}})["link"];
        const auto t0 = Clock::now();
        auto outcome = wired::deliver_wired_ota(*link, request);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto after = sim.call({{"op", "state"}})["link"];
        wired::close_wired_link(*link);
        if (!outcome || *outcome != wired::WiredOtaOutcome::Staged) {
          state.SkipWithError(outcome ? "not staged" : outcome.error().message().c_str());
          return;
        }
        const double wire = after["time_s"].get<double>() - before["time_s"].get<double>();
        const double processing = after["processing_s"].get<double>() - before["processing_s"].get<double>();
        const auto bytes = after["bytes_in"].get<double>() + after["bytes_out"].get<double>() -
                           before["bytes_in"].get<double>() - before["bytes_out"].get<double>();
        std::printf("round %d, chunk %u: transfer %.2f s; wire time of %.0f bytes both ways %.2f s; simulator "
                    "processing %.2f s; ratio %.3f\n",
                    r + 1, chunk, took, bytes, wire, processing, took / (wire + processing));
        std::fflush(stdout);
        ratios[chunk].push_back(took / (wire + processing));
      }
    }
  }
  std::printf("image bytes x 10 / 115200 x time scale = %.2f s (time scale %.3g)\n",
              kImageBytes * 10.0 / 115200.0 * scale, scale);
  for (const auto& [chunk, r] : ratios) {
    const auto s = halvora::bench::spread(r);
    state.counters["ratio_" + std::to_string(chunk)] = s.median;
    halvora::bench::report_goal("wired_ota_chunk_" + std::to_string(chunk),
                                "wired OTA of 1572864 bytes at chunk " + std::to_string(chunk) +
                                    " / link time and simulator processing",
                                s, kGoal);
  }
}
BENCHMARK(BM_WiredOtaVersusLinkTime)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
