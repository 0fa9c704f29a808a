// Fuzzes the saved Edge server list: the file through its reader, and the same bytes as the page's
// argument of a write. A list that reads back is valid, can be written again and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/edge_link/edge_servers.hpp"
#include "tests/fuzz/support/temp_folder.hpp"

namespace {

namespace el = halvora::core::edge_link;

bool same(const el::EdgeServersDoc& a, const el::EdgeServersDoc& b) {
  if (a.version != b.version || a.active_id != b.active_id || a.servers.size() != b.servers.size()) return false;
  for (std::size_t i = 0; i < a.servers.size(); ++i) {
    const auto &x = a.servers[i], &y = b.servers[i];
    if (x.id != y.id || x.name != y.name || x.origin != y.origin || x.username != y.username ||
        x.last_used_at != y.last_used_at)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fz = halvora::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fz::temp_folder();
  fz::reset_data_folder();
  fz::write_file(fz::data_folder() / el::kEdgeServersFileName, text);

  auto read = el::read_edge_servers();
  if (read.ok() && *read) {
    const el::EdgeServersDoc doc = **read;
    if (!el::validate_edge_servers_doc(doc).ok()) __builtin_trap();
    (void)el::edge_servers_answer(doc).dump();
    if (!el::write_edge_servers(doc).ok()) __builtin_trap();
    auto again = el::read_edge_servers();
    if (!again.ok() || !*again || !same(doc, **again)) __builtin_trap();
  }

  // The same text as the argument of a write from the page.
  auto arg = nlohmann::ordered_json::parse(text, nullptr, false);
  if (arg.is_discarded()) return 0;
  auto doc = el::edge_servers_doc_from_json(arg);
  if (!doc.ok()) return 0;
  auto valid = el::validate_edge_servers_doc(*doc);
  if (!valid.ok()) return 0;
  (void)el::encode_edge_servers_file(*valid);
  return 0;
}
