// SipHash-1-3 with a 128-bit output: the hash behind the asset table's perfect-hash lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvora::desktop::assets {

struct Hash128 {
  std::uint64_t low = 0;   // first output word
  std::uint64_t high = 0;  // second output word
};

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace halvora::desktop::assets
