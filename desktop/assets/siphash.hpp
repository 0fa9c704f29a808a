// SipHash-1-3 with a 128-bit output: the hash behind the asset table's perfect-hash lookup. Inline,
// because every request for a file starts with it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/siphash.hpp"

namespace halvora::desktop::assets {

struct Hash128 {
  std::uint64_t low = 0;   // first output word
  std::uint64_t high = 0;  // second output word
};

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  siphash_detail::State s(k0, k1);
  s.v1 ^= 0xee;
  s.compress(bytes);
  s.v2 ^= 0xee;
  s.round(); s.round(); s.round();
  Hash128 out;
  out.low = s.fold();
  s.v1 ^= 0xdd;
  s.round(); s.round(); s.round();
  out.high = s.fold();
  return out;
}

}  // namespace halvora::desktop::assets
