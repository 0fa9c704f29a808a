// Base64 codec.
#include "core/edge_link/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HALVORA_BASE64_SSSE3 1  // and AVX2 and AVX-512 VBMI, each chosen at run time
#endif

namespace halvora::core::edge_link {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

// Two output characters for each 12-bit half of a 3-byte group, in memory order.
constexpr std::array<char, 8192> make_pairs() {
  std::array<char, 8192> t{};
  for (int i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr auto kPairs = make_pairs();

// The 24 bits of the group at `in`, first byte highest. With `four` the load reads one byte past the
// group, which the caller guarantees is there: one load instead of three.
template <bool four>
unsigned group_bits(const unsigned char* in) {
  if constexpr (four && std::endian::native == std::endian::little) {
    std::uint32_t w;
    std::memcpy(&w, in, 4);
    return __builtin_bswap32(w) >> 8;
  } else {
    return (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
  }
}

template <bool four>
void encode_group(const unsigned char* in, char* out) {
  const unsigned v = group_bits<four>(in);
  std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
  std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
}

// Two groups from one eight-byte load (two bytes past them are read, which the caller guarantees).
void encode_two_groups(const unsigned char* in, char* out) {
  std::uint64_t w;
  std::memcpy(&w, in, 8);
  w = __builtin_bswap64(w) >> 16;  // the six bytes, first highest
  const auto a = static_cast<unsigned>(w >> 24), b = static_cast<unsigned>(w & 0xFFFFFF);
  std::memcpy(out, &kPairs[2 * (a >> 12)], 2);
  std::memcpy(out + 2, &kPairs[2 * (a & 0xFFF)], 2);
  std::memcpy(out + 4, &kPairs[2 * (b >> 12)], 2);
  std::memcpy(out + 6, &kPairs[2 * (b & 0xFFF)], 2);
}

#ifdef HALVORA_BASE64_SSSE3
// The tables of the vector encoders, one 128-bit lane each: which input byte goes to each output
// byte (two per 6-bit index), and the offset that turns an index into its letter per range slot.
alignas(16) constexpr unsigned char kSpread[16] = {1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10};
alignas(16) constexpr signed char kOffsets[16] = {'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                  '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                                  '/' - 63, 'A',      0,        0};
// Masks and multipliers that move each 6-bit index of a group into a byte of its own.
constexpr int kHighMask = 0x0fc0fc00, kHighShift = 0x04000040, kLowMask = 0x003f03f0, kLowShift = 0x01000010;

// Four groups at a time with SSSE3: twelve bytes become sixteen characters. The bytes of each group
// are spread over a 32-bit lane, two multiplies move each 6-bit index into its own byte, and a
// 16-entry table of offsets (chosen by range: A-Z, a-z, 0-9, '+', '/') turns indices into letters.
// Each sixteen-byte load reads four bytes past its twelve, so the loop stops while at least six
// groups are left; returns how many groups it encoded.
__attribute__((target("ssse3"))) std::size_t encode_groups_ssse3(const unsigned char* in, std::size_t groups,
                                                                 char* out) {
  const __m128i spread = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread));
  const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(kOffsets));
  std::size_t g = 0;
  for (; g + 6 <= groups; g += 4, in += 12, out += 16) {
    const __m128i bytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(kHighMask)), _mm_set1_epi32(kHighShift));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(kLowMask)), _mm_set1_epi32(kLowShift));
    const __m128i indices = _mm_or_si128(high, low);
    // 0-25 -> 13, 26-51 -> 0, 52-63 -> 1-12: the slot of the offset for that range.
    __m128i slot = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    slot = _mm_or_si128(slot, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), indices), _mm_set1_epi8(13)));
    const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, slot), indices);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
  }
  return g;
}

// The same with AVX2, eight groups at a time: each 128-bit half takes twelve bytes. The second
// half's load reads four bytes past the 24, so the loop stops while at least ten groups are left.
__attribute__((target("avx2"))) std::size_t encode_groups_avx2(const unsigned char* in, std::size_t groups,
                                                               char* out) {
  const __m256i spread = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSpread)));
  const __m256i offsets = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kOffsets)));
  std::size_t g = 0;
  for (; g + 10 <= groups; g += 8, in += 24, out += 32) {
    const __m256i loaded = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    const __m256i bytes = _mm256_shuffle_epi8(loaded, spread);
    const __m256i high =
        _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(kHighMask)), _mm256_set1_epi32(kHighShift));
    const __m256i low =
        _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(kLowMask)), _mm256_set1_epi32(kLowShift));
    const __m256i indices = _mm256_or_si256(high, low);
    __m256i slot = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    slot = _mm256_or_si256(slot,
                           _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices), _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, slot), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
  }
  return g;
}

// Sixteen groups at a time with AVX-512 VBMI: a byte permutation gives each group's 32-bit lane the
// bytes b, a, c, b (a first in the input), so that every 6-bit index starts at a fixed bit of the
// lane (10, 4, 22 and 16 for the four characters); a multishift moves each into a byte of its own and
// a second permutation looks the low six bits up in the alphabet. The load is masked to the 48 bytes
// it uses, so nothing past the groups is read.
constexpr std::array<unsigned char, 64> make_vbmi_spread() {
  std::array<unsigned char, 64> t{};
  for (int k = 0; k < 16; ++k) {
    t[4 * k] = static_cast<unsigned char>(3 * k + 1);
    t[4 * k + 1] = static_cast<unsigned char>(3 * k);
    t[4 * k + 2] = static_cast<unsigned char>(3 * k + 2);
    t[4 * k + 3] = static_cast<unsigned char>(3 * k + 1);
  }
  return t;
}
alignas(64) constexpr auto kVbmiSpread = make_vbmi_spread();
constexpr std::uint64_t kVbmiShifts = 0x3036242a1016040aull;  // bit offsets 10, 4, 22, 16 in each lane

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_groups_vbmi(const unsigned char* in,
                                                                                    std::size_t groups,
                                                                                    char* out) {
  const __m512i spread = _mm512_load_si512(kVbmiSpread.data());
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
  const __m512i shifts = _mm512_set1_epi64(static_cast<long long>(kVbmiShifts));
  constexpr __mmask64 k48 = (__mmask64{1} << 48) - 1;
  std::size_t g = 0;
  for (; g + 16 <= groups; g += 16, in += 48, out += 64) {
    const __m512i bytes = _mm512_permutexvar_epi8(spread, _mm512_maskz_loadu_epi8(k48, in));
    const __m512i indices = _mm512_multishift_epi64_epi8(shifts, bytes);
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(indices, alphabet));
  }
  return g;
}

bool has_vbmi() {
  static const bool yes = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  return yes;
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Encodes whole groups: `groups` * 3 bytes of `in` into `groups` * 4 characters at `out`.
void encode_groups(const unsigned char* in, std::size_t groups, char* out) {
  std::size_t g = 0;
#ifdef HALVORA_BASE64_SSSE3
  auto advance = [&](std::size_t done) {
    g += done;
    in += done * 3;
    out += done * 4;
  };
  if (groups >= 16 && has_vbmi()) advance(encode_groups_vbmi(in, groups, out));
  if (groups - g >= 10 && has_avx2()) advance(encode_groups_avx2(in, groups - g, out));
  if (groups - g >= 6 && has_ssse3()) advance(encode_groups_ssse3(in, groups - g, out));
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; g + 3 <= groups; g += 2, in += 6, out += 8) encode_two_groups(in, out);  // a third group follows
  }
  for (; g + 1 < groups; ++g, in += 3, out += 4) encode_group<true>(in, out);  // another group follows
  if (g < groups) encode_group<false>(in, out);
}

// The last 1 or 2 bytes with their padding, appended to `out`.
void encode_tail(const unsigned char* in, std::size_t rest, std::string& out) {
  if (rest == 0) return;
  const unsigned v = (unsigned{in[0]} << 16) | (rest == 2 ? unsigned{in[1]} << 8 : 0u);
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(base64_encoded_size(bytes.size()));
  Base64Encoder encoder(out);
  encoder.put(bytes);
  encoder.finish();
  return out;
}

void Base64Encoder::put(std::string_view bytes) {
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (carried_ > 0) {
    while (carried_ < 2 && n > 0) {
      carry_[carried_++] = *in++;
      --n;
    }
    if (n == 0) return;
    const unsigned char group[3] = {carry_[0], carry_[1], *in++};
    --n;
    carried_ = 0;
    char text[4];
    encode_groups(group, 1, text);
    out_->append(text, sizeof text);
  }
  // Through a block on the stack that stays in the cache, appended to the text: the text's own
  // memory is written once (growing a string first would fill it with zeros, a second pass over
  // memory that a large answer touches for the first time).
  constexpr std::size_t kBlockGroups = 2048;
  char text[kBlockGroups * 4];
  for (std::size_t groups = n / 3; groups > 0;) {
    const std::size_t now = std::min(groups, kBlockGroups);
    encode_groups(in, now, text);
    out_->append(text, now * 4);
    in += now * 3;
    n -= now * 3;
    groups -= now;
  }
  for (; n > 0; --n) carry_[carried_++] = *in++;
}

void Base64Encoder::finish() {
  encode_tail(carry_, carried_, *out_);
  carried_ = 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // Whole groups without padding first, written in place; the last group decides the padding.
  const std::size_t body = text.size() - 4;
  std::string out(body / 4 * 3, '\0');
  auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  for (std::size_t i = 0; i < body; i += 4, o += 3) {
    const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;  // also '=' before the last group
    const unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    o[0] = static_cast<char>((n >> 16) & 0xFF);
    o[1] = static_cast<char>((n >> 8) & 0xFF);
    o[2] = static_cast<char>(n & 0xFF);
  }
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text[body + k];
    if (c == '=') {
      // Padding only at the end of the last quantum, and at most two.
      if (k < 2) return std::nullopt;
      ++pad;
      v[k] = 0;
      continue;
    }
    if (pad > 0) return std::nullopt;
    v[k] = kTable[static_cast<unsigned char>(c)];
    if (v[k] < 0) return std::nullopt;
  }
  const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
  if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
  if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  return out;
}

}  // namespace halvora::core::edge_link
