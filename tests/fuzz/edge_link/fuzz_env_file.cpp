// ".env" parsing of outside text: no crash, and no key or value with surrounding white space or a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/edge_link/env_file.hpp"
#include "core/edge_link/unicode_space.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace el = halvora::core::edge_link;
  const auto map = el::parse_env_file(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, value] : map) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (el::trim_unicode_space(key).size() != key.size() || el::trim_unicode_space(value).size() != value.size())
      std::abort();
  }
  return 0;
}
