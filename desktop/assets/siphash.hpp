// SipHash-1-3 with a 128-bit output: the hash behind the asset table's perfect-hash lookup. Inline,
// because every request for a file starts with it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace halvora::desktop::assets {

struct Hash128 {
  std::uint64_t low = 0;   // first output word
  std::uint64_t high = 0;  // second output word
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace detail

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  using namespace detail;
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
          0x7465646279746573ULL ^ k1};
  s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) b |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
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
