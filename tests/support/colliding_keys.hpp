// Object keys that all hash alike under the standard library's std::hash (libstdc++'s _Hash_bytes,
// 64 bits): what someone who knows a table hashes with it would send to make every key land in one
// run. Each key is 16 bytes: a first block that counts, and a second block solved so that the hash's
// state after it is one fixed value. Every step of a block (multiply by an odd number, xor with a
// shift of 47) can be undone, so the second block follows from the first; only those whose bytes all
// lie below 0x80 (one in 256) are kept, because JSON text can carry any of those (control characters
// as \u00XX) but no other single byte. Also ordinary keys of the same length drawn from the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::test {

namespace colliding_keys_detail {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;
constexpr std::size_t kLength = 16;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // correct to 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t mixed_block(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr std::uint64_t block_of_mixed(std::uint64_t mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; }

// Eight bytes of "a-zA-Z0-9_." spelling `n` (distinct for every n below 64^8).
inline std::uint64_t counting_block(std::uint64_t n) {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";
  std::uint64_t block = 0;
  for (int i = 0; i < 8; ++i, n /= 64) block |= static_cast<std::uint64_t>(kDigits[n % 64]) << (8 * i);
  return block;
}

inline std::string key_of(std::uint64_t first, std::uint64_t second) {
  std::string key(kLength, '\0');
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<char>(first >> (8 * i));
    key[8 + i] = static_cast<char>(second >> (8 * i));
  }
  return key;
}

}  // namespace colliding_keys_detail

// `n` distinct keys of 16 bytes (each below 0x80) with one and the same std::hash.
inline std::vector<std::string> keys_colliding_under_std_hash(std::size_t n) {
  using namespace colliding_keys_detail;
  static_assert(sizeof(std::size_t) == 8, "the keys are solved for the 64-bit hash");
  const std::uint64_t start = kSeed ^ (kLength * kMul);
  // The state after both blocks, before the final mixing; any value does.
  constexpr std::uint64_t kTarget = 0x0123456789abcdefULL;
  constexpr std::uint64_t kBeforeTarget = kTarget * kMulInverse;
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::uint64_t i = 0; keys.size() < n; ++i) {
    const std::uint64_t first = counting_block(i);
    const std::uint64_t after_first = (start ^ mixed_block(first)) * kMul;
    const std::uint64_t second = block_of_mixed(after_first ^ kBeforeTarget);
    if ((second & 0x8080808080808080ULL) == 0) keys.push_back(key_of(first, second));
  }
  return keys;
}

// `n` keys like those above (the same counting first blocks, second blocks of random bytes below
// 0x80), whose hashes fall where they fall.
inline std::vector<std::string> ordinary_keys(std::size_t n, std::uint64_t seed = 1) {
  using namespace colliding_keys_detail;
  std::mt19937_64 random(seed);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::uint64_t i = 0; keys.size() < n; i += 256) {
    keys.push_back(key_of(counting_block(i), random() & 0x7f7f7f7f7f7f7f7fULL));
  }
  return keys;
}

// {"key0":0,"key1":1,...}, each key written as a JSON string.
inline std::string json_object_of(const std::vector<std::string>& keys) {
  std::string text = "{";
  text.reserve(keys.size() * 32);
  std::size_t value = 0;
  for (const auto& key : keys) {
    if (value != 0) text += ',';
    text += '"';
    for (const char c : key) {
      if (c == '"' || c == '\\') {
        text += '\\';
        text += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
        text += escaped;
      } else {
        text += c;
      }
    }
    text += "\":" + std::to_string(value++);
  }
  return text + "}";
}

}  // namespace halvora::test
