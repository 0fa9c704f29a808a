// Test helper: records one authorized bond and kills itself with SIGKILL at the named step of the
// atomic save.   bond_save_crasher DATA_HOME USER SERIAL8 GENERATION staged|renamed|none
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/controller/authorized_bonds.hpp"
#include "core/edge_link/state_file.hpp"

namespace el = halvora::core::edge_link;
namespace ctl = halvora::core::controller;

static el::detail::SaveStage g_stage;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  ::setenv("XDG_DATA_HOME", argv[1], 1);
  if (std::strcmp(argv[5], "none") != 0) {
    g_stage = std::strcmp(argv[5], "staged") == 0 ? el::detail::SaveStage::Staged : el::detail::SaveStage::Renamed;
    el::detail::set_save_hook([](el::detail::SaveStage stage) {
      if (stage == g_stage) ::raise(SIGKILL);
    });
  }
  auto bonds = ctl::load_authorized_bonds();
  auto saved = ctl::record_authorized_bond(bonds, argv[2], argv[3], static_cast<std::uint8_t>(std::atoi(argv[4])));
  if (!saved) {
    std::cerr << saved.error() << "\n";
    return 1;
  }
  return 0;
}
