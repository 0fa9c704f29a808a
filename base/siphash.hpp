// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds): a keyed hash whose
// collisions cannot be chosen without the key. Inline, because hash tables call it once per key.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace halvora {

namespace siphash_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  State(std::uint64_t k0, std::uint64_t k1)
      : v0(0x736f6d6570736575ULL ^ k0), v1(0x646f72616e646f6dULL ^ k1), v2(0x6c7967656e657261ULL ^ k0),
        v3(0x7465646279746573ULL ^ k1) {}
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
  // Every block of `bytes`, the last one with the length in its top byte (one round each).
  void compress(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) absorb(load_le64(p + i));
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = 0; i < (n & 7); ++i) b |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
    absorb(b);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  static std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
};

}  // namespace siphash_detail

// The 64-bit output.
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  siphash_detail::State s(k0, k1);
  s.compress(bytes);
  s.v2 ^= 0xff;
  s.round(); s.round(); s.round();
  return s.fold();
}

// A key drawn once per process from the system's random generator: tables of outside text hash
// with it, so that nobody outside can choose keys that collide in them. A process that cannot draw
// one stops at its first use (with a line on standard error) rather than hash under a key that
// others could know.
struct HashKey {
  std::uint64_t k0 = 0, k1 = 0;
};
const HashKey& process_hash_key();

// The hash of std::unordered_* containers of outside text, under the process's key.
struct KeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    const HashKey& key = process_hash_key();
    return static_cast<std::size_t>(siphash13(key.k0, key.k1, s));
  }
};

namespace siphash_detail {

// Where a key's bytes come from (the process's are the system's; tests give scripted ones).
struct RandomSources {
  // Like getrandom(2): the number of bytes written, or -1 with errno set.
  std::function<long(unsigned char* out, std::size_t size)> kernel;
  // Like OpenSSL's RAND_bytes: all `size` bytes written, or false.
  std::function<bool(unsigned char* out, std::size_t size)> library;
};
RandomSources system_random_sources();

// A key read from the kernel's generator, its interrupted calls and short reads continued; from
// the library's generator when the kernel's call fails otherwise (missing, refused by a filter).
// When neither gives all its bytes, the process is stopped: there is no key to hash with.
HashKey draw_hash_key(const RandomSources& sources);

}  // namespace siphash_detail

}  // namespace halvora
