// Fuzzes the output binding table builder with JSON payload text.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "proto/controller_output_bind.hpp"
#include "protocol/controller_config_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = nlohmann::json::parse(data, data + size, nullptr, false);
  if (v.is_discarded()) return 0;
  auto table = halvora::protocol::encode_output_target_set(v);
  if (table.ok() && table->size() != halvora::proto::kOutputBindTableSize) __builtin_trap();
  return 0;
}
