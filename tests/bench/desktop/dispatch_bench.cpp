// Checking a command's arguments (the dispatcher's check_args over the command's table of argument
// specifications: every key looked up, its value's type and range checked, optional ones allowed to be
// absent or null) against the floor of the same checks written out by hand for this one command's
// nine arguments: the same lookups in the same JSON object, the same type and range tests, no table.
// Blocks of the two take turns going first; the goal is judged on the median of the per-block ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "desktop/args.hpp"
#include "desktop/dispatcher.hpp"
#include "tests/bench/bench_goal.hpp"

namespace {

using halvora::desktop::Json;

constexpr double kGoal = 1.2;
// Pairs of blocks of some 20 ms each; many short blocks keep a stretch of a loaded machine from
// deciding the median.
constexpr int kRounds = 51;

const Json& sample_args() {
  static const Json args = Json::parse(R"({"portName":"/dev/ttyUSB0","baudRate":115200,"deviceId":"HALVORA-QEL-12AB",
    "serialNumber":4043313835,"gblPath":"/tmp/a.gbl","accessToken":"token","imageId":1,"chunkSize":512})");
  return args;
}

// qel_usb_rs485_ota's arguments checked by hand: portName, deviceId, gblPath, accessToken strings;
// baudRate a u32; serialNumber a u64; imageId and chunkSize optional u32; sigPath an optional string.
// Keys are looked up as views, as the table holds them: no key string is built.
bool bare_check(const Json& args) {
  using namespace std::literals;
  if (!args.is_object()) return false;
  const auto end = args.end();
  auto string = [&](std::string_view key) {
    auto it = args.find(key);
    return it != end && it->is_string();
  };
  auto unsigned_at_most = [&](std::string_view key, std::uint64_t max) {
    auto it = args.find(key);
    return it != end && it->is_number_unsigned() && it->get<std::uint64_t>() <= max;
  };
  auto optional = [&](std::string_view key, auto&& test) {
    auto it = args.find(key);
    return it == end || it->is_null() || test(*it);
  };
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  auto u32 = [&](const Json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= kU32; };
  return string("portName"sv) && unsigned_at_most("baudRate"sv, kU32) && string("deviceId"sv) &&
         unsigned_at_most("serialNumber"sv, std::numeric_limits<std::uint64_t>::max()) && string("gblPath"sv) &&
         string("accessToken"sv) && optional("imageId"sv, u32) &&
         optional("sigPath"sv, [](const Json& v) { return v.is_string(); }) && optional("chunkSize"sv, u32);
}

void BM_CheckArgsVersusHandWrittenChecks(benchmark::State& state) {
  const auto& args = sample_args();
  const auto* spec = halvora::desktop::find_command("qel_usb_rs485_ota");
  auto ours = [&] {
    auto ok = halvora::desktop::check_args(spec->name, args, spec->args);
    benchmark::DoNotOptimize(ok);
    return ok.ok();
  };
  auto floor = [&] {
    const bool ok = bare_check(args);
    benchmark::DoNotOptimize(ok);
    return ok;
  };
  for (auto _ : state) {
    const auto s = halvora::bench::alternated_blocks(ours, floor, halvora::bench::rounds(kRounds), 10'000);
    if (s.n == 0) {
      state.SkipWithError("a check refused the sample arguments");
      return;
    }
    state.counters["ratio_median"] = s.median;
    halvora::bench::report_goal("dispatch_check_args", "qel_usb_rs485_ota arguments checked / the same checks by hand",
                                s, kGoal);
  }
}
BENCHMARK(BM_CheckArgsVersusHandWrittenChecks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
