// Fuzzes an Edge's "edge-info.json" answer as discovery reads it (HTTP from a loopback server): the
// outcome is a key, a trust problem or a failure with a text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/edge_link/edge_connect.hpp"
#include "tests/fuzz/edge_link/answer_input.hpp"
#include "tests/fuzz/support/runtime.hpp"

namespace {

namespace el = halvora::core::edge_link;
namespace fz = halvora::fuzz;

halvora::async::Task<el::DiscoveryOutcome> discover(std::uint16_t port) {
  auto client = halvora::net::HttpClient::create({.connect_timeout = std::chrono::seconds(3),
                                                  .total_timeout = std::chrono::seconds(5)});
  if (!client) __builtin_trap();
  auto endpoint = el::Url::parse("http://127.0.0.1:" + std::to_string(port) + "/");
  if (!endpoint) __builtin_trap();
  el::EdgeClient edge = *client;
  co_return co_await el::discover_edge(edge, *endpoint);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvora::fuzz::prepare_network_target(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* server = new fz::LoopbackServer(fz::LoopbackServer::Kind::Plain);
  if (size == 0) return 0;
  server->set_answer(fz::answer_from_input(data, size));
  auto outcome = fz::run(discover(server->port()));
  if (auto* f = std::get_if<el::DiscoveryFailure>(&outcome); f && f->text.empty()) __builtin_trap();
  return 0;
}
