// Reading a page message whose arguments are one object of 100,000 keys chosen to collide under the
// standard library's std::hash, against the same reading of 100,000 ordinary keys of the same length
// made of the same bytes: the reader's check for repeated keys must cost the same whatever keys it
// is given. Blocks of the two take turns going first; the goal is judged on the median of the
// per-block ratios. The plain timings of each (ordinary keys, and a small message of ten keys)
// follow, for comparing builds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/args.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/support/colliding_keys.hpp"

namespace {

constexpr double kGoal = 3.0;
constexpr int kRounds = 15;
constexpr std::size_t kKeys = 100'000;

const std::string& chosen_text() {
  static const std::string text = halvora::test::json_object_of(halvora::test::keys_colliding_under_std_hash(kKeys));
  return text;
}

const std::string& ordinary_text() {
  static const std::string text = halvora::test::json_object_of(halvora::test::ordinary_keys(kKeys));
  return text;
}

// As the page's arguments are read (halvora::desktop::parse_invocation_json).
bool read_all(const std::string& text, std::size_t members) {
  auto args = halvora::parse_json_bounded<nlohmann::ordered_json>(text, halvora::desktop::kInvocationJsonLimits);
  benchmark::DoNotOptimize(args);
  return args.ok() && args->size() == members;
}

void BM_ChosenKeysVersusOrdinaryKeys(benchmark::State& state) {
  const auto& chosen = chosen_text();
  const auto& ordinary = ordinary_text();
  for (auto _ : state) {
    const auto s =
        halvora::bench::alternated_blocks([&] { return read_all(chosen, kKeys); },
                                          [&] { return read_all(ordinary, kKeys); }, halvora::bench::rounds(kRounds));
    if (s.n == 0) {
      state.SkipWithError("a message of 100,000 keys was not read whole");
      return;
    }
    state.counters["ratio_median"] = s.median;
    halvora::bench::report_goal(
        "json_chosen_keys", "100,000 keys chosen to collide under std::hash / 100,000 ordinary keys, read", s, kGoal);
  }
}
BENCHMARK(BM_ChosenKeysVersusOrdinaryKeys)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OrdinaryKeys(benchmark::State& state) {
  const auto& text = ordinary_text();
  for (auto _ : state) {
    if (!read_all(text, kKeys)) state.SkipWithError("not read whole");
  }
}
BENCHMARK(BM_OrdinaryKeys)->Unit(benchmark::kMillisecond);

void BM_TenKeys(benchmark::State& state) {
  const std::string text = R"({"portName":"/dev/ttyUSB0","baudRate":115200,"deviceId":"HALVORA-QEL-12AB",
    "serialNumber":4043313835,"gblPath":"/tmp/a.gbl","accessToken":"token","imageId":1,"chunkSize":512,
    "sigPath":"/tmp/a.gbl.sig","timeoutMs":30000})";
  for (auto _ : state) {
    if (!read_all(text, 10)) state.SkipWithError("not read whole");
  }
}
BENCHMARK(BM_TenKeys)->Unit(benchmark::kMicrosecond);

}  // namespace
