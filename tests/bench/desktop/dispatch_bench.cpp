// Cost of reading and checking a command's arguments, against the floor of merely walking the same
// JSON object's keys. Reports the ratio in one run.
#include <benchmark/benchmark.h>

#include "desktop/args.hpp"
#include "desktop/dispatcher.hpp"

namespace {

using halvora::desktop::Json;

const Json& sample_args() {
  static const Json args = Json::parse(R"({"portName":"/dev/ttyUSB0","baudRate":115200,"deviceId":"HALVORA-QEL-12AB",
    "serialNumber":4043313835,"gblPath":"/tmp/a.gbl","accessToken":"token","imageId":1,"chunkSize":512})");
  return args;
}

void BM_FloorWalkKeys(benchmark::State& state) {
  const auto& args = sample_args();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const char* k : {"portName", "baudRate", "deviceId", "serialNumber", "gblPath", "accessToken", "imageId",
                          "sigPath", "chunkSize"}) {
      auto it = args.find(k);
      n += it == args.end() ? 0 : 1;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FloorWalkKeys);

void BM_CheckArgs(benchmark::State& state) {
  const auto& args = sample_args();
  const auto* spec = halvora::desktop::find_command("qel_usb_rs485_ota");
  for (auto _ : state) {
    auto ok = halvora::desktop::check_args(spec->name, args, spec->args);
    benchmark::DoNotOptimize(ok.ok());
  }
}
BENCHMARK(BM_CheckArgs);

}  // namespace

