// Test helper: saves one pin and kills itself with SIGKILL at the named step of the atomic save.
//   pin_save_crasher DATA_HOME ORIGIN FINGERPRINT staged|renamed|none
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/state_file.hpp"

namespace el = halvora::core::edge_link;

static el::detail::SaveStage g_stage;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  ::setenv("XDG_DATA_HOME", argv[1], 1);
  if (std::strcmp(argv[4], "none") != 0) {
    g_stage = std::strcmp(argv[4], "staged") == 0 ? el::detail::SaveStage::Staged : el::detail::SaveStage::Renamed;
    el::detail::set_save_hook([](el::detail::SaveStage stage) {
      if (stage == g_stage) ::raise(SIGKILL);
    });
  }
  auto saved = el::save_edge_pin(el::edge_pins_path().value(), argv[2], argv[3]);
  if (!saved.ok()) {
    std::cerr << saved.error() << "\n";
    return 1;
  }
  return 0;
}
