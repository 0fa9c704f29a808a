// Fuzzes the local Edge's identity answer, read over TLS from a loopback server as the local
// auto-trust reads it: an accepted identity is exactly the fingerprint of the certificate presented.
#include <cstddef>
#include <cstdint>

#include "core/edge_link/local_edge.hpp"
#include "tests/fuzz/edge_link/answer_input.hpp"
#include "tests/fuzz/support/runtime.hpp"

namespace el = halvora::core::edge_link;
namespace fz = halvora::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvora::fuzz::prepare_network_target(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* server = new fz::LoopbackServer(fz::LoopbackServer::Kind::Tls);
  if (size == 0) return 0;
  server->set_answer(fz::answer_from_input(data, size));
  auto identity = fz::run(el::fetch_local_edge_identity(server->port()));
  if (identity.ok() && *identity != fz::loopback_certificate_fingerprint()) __builtin_trap();
  if (!identity.ok() && identity.error().empty()) __builtin_trap();
  return 0;
}
