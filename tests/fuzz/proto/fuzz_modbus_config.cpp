// Fuzzes the canonical Modbus configuration compiler with JSON text: {"config": ..., "capabilities": ...}.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "proto/controller_modbus_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = nlohmann::json::parse(data, data + size, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return 0;
  auto config = v.find("config");
  auto caps = v.find("capabilities");
  if (config == v.end() || caps == v.end()) return 0;
  auto body = halvora::proto::compile_modbus_config(*config, *caps);
  if (body.ok() && (body->size() < 12 || (*body)[0] != 'Q')) __builtin_trap();
  return 0;
}
