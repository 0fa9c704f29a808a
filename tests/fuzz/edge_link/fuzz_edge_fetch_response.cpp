// Fuzzes what a pinned Edge answers to a proxied request and the filter that hands it to the page:
// the answer comes over TLS from a loopback server whose certificate is pinned in a private data
// folder. Header names reach the page in lower case, grouped by name, without cookies, with plain
// visible values; the body is valid base64; the page's record always serializes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/edge_link/base64.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "core/edge_link/pin_store.hpp"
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
  static auto* server = new fz::LoopbackServer(fz::LoopbackServer::Kind::Tls);
  static const std::string origin = "https://127.0.0.1:" + std::to_string(server->port());
  static const bool pinned = [] {
    fz::temp_folder();
    fz::reset_data_folder();
    return el::save_edge_pin(fz::data_folder() / el::kPinStoreFileName, origin,
                             fz::loopback_certificate_fingerprint())
        .ok();
  }();
  if (!pinned) __builtin_trap();
  if (size == 0) return 0;
  server->set_answer(fz::answer_from_input(data, size));

  el::EdgeFetchRequest request;
  request.url = origin + "/rest/v1/sensors?select=*";
  request.method = "get";
  request.headers = {{"Accept", "application/json"}, {"Cookie", "session=1"}, {"apikey", "anon"}};
  auto response = fz::run(el::edge_fetch(request));
  // A fresh connection for every input: the server ends each one after its answer.
  el::evict_edge_client(origin);
  if (!response.ok()) {
    if (response.error().empty()) __builtin_trap();
    return 0;
  }
  std::set<std::string> finished;
  std::string current;
  for (const auto& [name, value] : response->headers) {
    for (unsigned char c : name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    if (name == "set-cookie") __builtin_trap();
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) __builtin_trap();
    if (name != current) {
      if (!finished.insert(name).second) __builtin_trap();
      current = name;
    }
  }
  if (!el::base64_decode(response->body_base64)) __builtin_trap();
  // The answer's text is JSON that reads back as the answer itself.
  std::string text;
  for (const auto& piece : el::edge_fetch_response_text(*response)) text += piece;
  const auto back = nlohmann::ordered_json::parse(text, nullptr, false);
  if (back.is_discarded() || back.size() != 4 || back["status"] != response->status ||
      back["statusText"] != response->status_text || back["bodyBase64"] != response->body_base64 ||
      back["headers"].size() != response->headers.size())
    __builtin_trap();
  for (std::size_t i = 0; i < response->headers.size(); ++i)
    if (back["headers"][i][0] != response->headers[i].first || back["headers"][i][1] != response->headers[i].second)
      __builtin_trap();
  return 0;
}
