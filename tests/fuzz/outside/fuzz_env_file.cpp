// Fuzzes the environment-file reader and the Edge endpoint rules that read its values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : halvora::core::edge_link::parse_env_file(text)) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
    if (auto url = halvora::core::edge_link::validate_edge_endpoint(value); url.ok()) {
      (void)halvora::core::edge_link::origin_string(*url);
      (void)halvora::core::edge_link::is_allowed_edge_host(*url);
    }
  }
  return 0;
}
