// Fuzzes the Edge download site's "latest.json" as the update check reads it (HTTP from a loopback
// server named by HALVORA_EDGE_BASE_URL, against an installed Edge 1.4.0): a version is reported only
// when it parses, and then without an error; the page's record always serializes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/edge_link/edge_update.hpp"
#include "tests/fuzz/edge_link/answer_input.hpp"
#include "tests/fuzz/support/runtime.hpp"
#include "tests/fuzz/support/temp_folder.hpp"

namespace el = halvora::core::edge_link;
namespace fz = halvora::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvora::fuzz::prepare_network_target(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* server = [] {
    auto* s = new fz::LoopbackServer(fz::LoopbackServer::Kind::Plain);
    const auto edge = fz::temp_folder() / "edge";
    std::filesystem::create_directories(edge);
    fz::write_file(edge / "docker-compose.yml", "services: {}\n");
    fz::write_file(edge / "VERSION", "1.4.0\n");
    ::setenv("HALVORA_EDGE_DIR", edge.c_str(), 1);
    ::setenv(el::kEdgeBaseUrlEnv, ("http://127.0.0.1:" + std::to_string(s->port()) + "//").c_str(), 1);
    return s;
  }();
  if (size == 0) return 0;
  server->set_answer(fz::answer_from_input(data, size));
  const auto check = fz::run(el::check_latest_edge_version());
  if (!check.installed) __builtin_trap();
  if (check.latest && (check.error || !el::parse_edge_version(*check.latest))) __builtin_trap();
  if (!check.latest && (!check.error || check.update_available)) __builtin_trap();
  (void)el::edge_update_check_json(check).dump();
  return 0;
}
