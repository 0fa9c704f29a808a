// Advertisement decoding throughput, and what one GATT read through the client costs over a bare
// D-Bus call to the same simulator, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/ble/advertisement.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"
#include "platform/ble/bluez_central.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/support/ble/ble_sim.hpp"
#include "tests/unit/async/test_support.hpp"

namespace {

using namespace halvora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> p(27, 0);
  const std::uint8_t head[] = {0x01, 0x00, 0x00, 0xA1, 3, 0x21, 87, 22, 55, 0xD2, 0x04, 0x9F, 0x01,
                               0x02, 0x01, 7, 9, 0x62, 15, 0x21, 0x05, 0xB0, 0x04, 0xE2, 0x04, 0x10, 0x27};
  std::memcpy(p.data(), head, sizeof head);
  p.resize(n);
  return p;
}

// Target: at least one million decodes per second on one core (items_per_second).
void BM_DecodeAdvertisement(benchmark::State& state) {
  const auto p = payload(static_cast<std::size_t>(state.range(0)));
  const platform::ble::Address addr{0xC0, 0x12, 0x34, 0x56, 0x78, 0x9A};
  for (auto _ : state) {
    auto d = core::ble::decode_advertisement(p, addr);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAdvertisement)->Arg(23)->Arg(24)->Arg(27);

// The goal: a decode takes at most 1 us (one million per second on one core), for each payload form,
// in rounds of 100,000 decodes; the ratio is the time of one decode over that 1 us.
void BM_DecodeAdvertisementGoal(benchmark::State& state) {
  const platform::ble::Address addr{0xC0, 0x12, 0x34, 0x56, 0x78, 0x9A};
  const std::vector<std::vector<std::uint8_t>> forms{payload(23), payload(24), payload(27)};
  constexpr int kBlock = 100'000;
  std::vector<double> ratios;
  const int rounds = halvora::bench::rounds(9);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const auto& p = forms[static_cast<std::size_t>(r) % forms.size()];
      const auto t0 = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        auto d = core::ble::decode_advertisement(p, addr);
        benchmark::DoNotOptimize(d);
      }
      ratios.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBlock);
    }
  }
  halvora::bench::report_goal("ble_advertisement_decode", "one advertisement decode / 1 us",
                              halvora::bench::spread(ratios), 1.0);
}
BENCHMARK(BM_DecodeAdvertisementGoal)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of the decode: copying the payload bytes.
void BM_CopyPayloadFloor(benchmark::State& state) {
  const auto p = payload(27);
  std::vector<std::uint8_t> out(27);
  for (auto _ : state) {
    std::memcpy(out.data(), p.data(), p.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyPayloadFloor);

// One GATT read through read_characteristic (async client, proxies, time-out) against a bare
// synchronous D-Bus call (Echo of the same size) to the same simulator, alternating so that both see
// the same load. Reports both means and their ratio.
void BM_GattReadVersusBareCall(benchmark::State& state) {
  const auto service = core::ble::kSecurityService;
  const auto characteristic = core::ble::kSecurityControl;
  test::BleSim sim(nlohmann::json{{"devices",
                     {{{"address", "C0:12:34:56:78:01"},
                       {"advert", {{"serial", 0xF1000001}}},
                       {"services",
                        {{{"uuid", service.text()},
                          {"characteristics",
                           {{{"uuid", characteristic.text()}, {"flags", {"read"}}, {"value", "00112233445566778899aabbccddeeff"}}}}}}}}}}});
  core::ble::set_central_manager_factory([] { return platform::ble::create_bluez_manager(); });
  async::Runtime rt(2, 2);
  auto adapter = async::test::run(rt, core::ble::shared_central()).value();
  (void)async::test::run(rt, core::ble::discover_devices(adapter, 200ms));
  auto peripheral = async::test::run(rt, core::ble::lookup_peripheral(adapter, "C0:12:34:56:78:01")).value();
  if (auto err = async::test::run(rt, core::ble::connect_peripheral(peripheral, 3))) {
    state.SkipWithError(err->message().c_str());
    return;
  }
  auto conn = sdbus::createSessionBusConnectionWithAddress(sim.address());
  auto echo = sdbus::createProxy(*conn, "app.halvora.BleSim", "/app/halvora/BleSim");
  const std::vector<std::uint8_t> sixteen(16, 0xAB);

  Clock::duration gatt{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto v = async::test::run(rt, core::ble::read_characteristic(peripheral, service, characteristic));
    auto t1 = Clock::now();
    std::vector<std::uint8_t> back;
    echo->callMethod("Echo").onInterface("app.halvora.BleSim1").withArguments(sixteen).storeResultsTo(back);
    auto t2 = Clock::now();
    if (!v.ok() || v->size() != 16 || back.size() != 16) {
      state.SkipWithError("round trip failed");
      break;
    }
    gatt += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double gatt_us = std::chrono::duration<double, std::micro>(gatt).count() / n;
  const double bare_us = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["gatt_read_us"] = gatt_us;
  state.counters["bare_call_us"] = bare_us;
  state.counters["overhead_ratio"] = gatt_us / bare_us;
}
BENCHMARK(BM_GattReadVersusBareCall)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
