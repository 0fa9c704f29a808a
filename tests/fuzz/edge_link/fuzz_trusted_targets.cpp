// Fuzzes the trusted Edge targets through their reader: the first byte says whether the rest is the
// current file or the older single-target file. What reads back can be written and reads back the
// same; reading twice gives the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/edge_link/storage_target.hpp"
#include "tests/fuzz/support/temp_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace el = halvora::core::edge_link;
  namespace fz = halvora::fuzz;
  if (size == 0) return 0;
  const bool legacy = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  fz::temp_folder();
  fz::reset_data_folder();
  const el::TrustedTargetPaths paths{fz::data_folder() / "trusted-edge-targets.json",
                                     fz::data_folder() / "trusted-edge-target.json"};
  fz::write_file(legacy ? paths.legacy : paths.current, text);

  auto first = el::read_trusted_targets(paths);
  if (!first.ok()) return 0;
  if (legacy && first->size() > 1) __builtin_trap();
  auto second = el::read_trusted_targets(paths);
  if (!second.ok() || *second != *first) __builtin_trap();
  for (const auto& t : *first)
    if (!el::is_trusted_target(paths, t.supabase_url, t.supabase_anon_key)) __builtin_trap();

  if (el::write_trusted_targets(paths.current, *first).ok()) {
    auto again = el::read_trusted_targets(paths);
    if (!again.ok() || *again != *first) __builtin_trap();
  }
  return 0;
}
