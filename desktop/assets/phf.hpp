// Perfect-hash maps over constant tables: one SipHash of the key picks a displacement pair, which
// places the key at exactly one index. The build-time generator searches the hash key and the
// displacements; the program only looks up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/assets/siphash.hpp"

namespace halvora::desktop::assets {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

inline PhfHashes phf_hashes(std::uint64_t key, std::string_view bytes) {
  Hash128 h = siphash13_128(0, key, bytes);
  return {static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
          static_cast<std::uint32_t>(h.high)};
}

// The index of a key with these hashes; `len` and `disps` are non-empty.
inline std::uint32_t phf_index(const PhfHashes& h, std::span<const Displacement> disps, std::uint32_t len) {
  // 32-bit remainders: the sizes fit, and they cost a fraction of a 64-bit division.
  const Displacement& d = disps[h.g % static_cast<std::uint32_t>(disps.size())];
  std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps modulo 2^32 by design
  return mixed % len;
}

// A constant map whose entries carry their key in a `path` member.
template <class Entry>
struct PhfMap {
  std::uint64_t key = 0;
  std::span<const Displacement> disps;
  std::span<const Entry> entries;

  const Entry* find(std::string_view path) const {
    if (entries.empty() || disps.empty()) return nullptr;
    const Entry& e = entries[phf_index(phf_hashes(key, path), disps, static_cast<std::uint32_t>(entries.size()))];
    return e.path == path ? &e : nullptr;
  }
};

// Keys spread over buckets of about this many keys each.
inline constexpr std::size_t kPhfBucketLoad = 5;

struct PhfLayout {
  std::uint64_t key = 0;
  std::vector<Displacement> disps;
  std::vector<std::size_t> order;  // order[i] = the input key stored at index i
};

// Finds a key and displacements for these distinct keys, trying hash keys drawn from `seed` one
// after the other. Nothing when the keys are not distinct (or, practically never, no key fits).
std::optional<PhfLayout> build_phf(std::span<const std::string_view> keys, std::uint64_t seed);

}  // namespace halvora::desktop::assets
