// Test helper: stages a manifest of COUNT readings of one sensor and kills itself with SIGKILL at the
// named step of the staging (or finishes with "none").
//   manifest_stage_crasher DATA_HOME COUNT temp|renamed|flushed|none
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/sensor_sync/manifest_store.hpp"

namespace ss = halvora::core::sensor_sync;

static ss::detail::StageStep g_step;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ::setenv("XDG_DATA_HOME", argv[1], 1);
  const int count = std::atoi(argv[2]);
  if (std::strcmp(argv[3], "none") != 0) {
    g_step = std::strcmp(argv[3], "temp") == 0      ? ss::detail::StageStep::TempFlushed
             : std::strcmp(argv[3], "renamed") == 0 ? ss::detail::StageStep::Renamed
                                                    : ss::detail::StageStep::FolderFlushed;
    ss::detail::set_stage_hook([](ss::detail::StageStep step) {
      if (step == g_step) ::raise(SIGKILL);
    });
  }
  ss::SyncManifest m;
  m.serial_number = 2701131777;
  m.interval = 900;
  m.firmware_version = "4.1.2";
  m.points_received = static_cast<std::uint32_t>(count);
  m.total_points = static_cast<std::uint32_t>(count);
  const auto t0 = ss::TimePoint(std::chrono::seconds(1'755'598'500));
  for (int i = 0; i < count; ++i) {
    ss::SensorReading r;
    r.serial_number = m.serial_number;
    r.time = t0 - std::chrono::seconds(900LL * i);
    r.source = "ble-desktop";
    r.cal_vwc = i + 1;
    r.air_temp = 20.5;
    m.readings.push_back(std::move(r));
  }
  auto staged = ss::persist_sync_manifest(m);
  if (!staged) {
    std::cerr << staged.error() << "\n";
    return 1;
  }
  return 0;
}
