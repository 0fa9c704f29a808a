// Fuzzes the answer to the WebSocket opening request, read by the product's client over a TLS
// connection to a loopback server. The first byte chooses the offered subprotocols; the rest is what
// the server answers. An accepted answer names a subprotocol only when one was offered, and then
// one of those offered; a refused one always says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/net/ws_session.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvora::fuzz::prepare_network_target(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> protocols;
  if (data[0] & 1) protocols = {"realtime-v1", "graphql-ws"};
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  auto out = halvora::fuzz::run_ws_session(answer, protocols, {}, 1);
  if (!out.connected) __builtin_trap();
  if (out.handshake_error) {
    if (out.handshake_error->empty()) __builtin_trap();
    return 0;
  }
  if (protocols.empty() ? !out.protocol.empty() : (out.protocol != protocols[0] && out.protocol != protocols[1]))
    __builtin_trap();
  return 0;
}
