// Unicode White_Space trimming over UTF-8.
#include "core/edge_link/unicode_space.hpp"

#include <cstdint>

namespace halvora::core::edge_link {

namespace {

// Trims white space from both ends of a UTF-8 text without copying it. Each step takes one whole
// code point at an end, decodes it and tests it against the ranges here, and the first one that is
// malformed or no space stops that end. The result points into the caller's bytes and must not
// outlive them.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point of `len` bytes at `s`; 0xFFFFFFFF when malformed.
std::uint32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
  if (pos + len > s.size()) return 0xFFFFFFFF;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead byte gives its low bits and each later byte six more: E3 80 80 goes 0x3, 0xC0,
  // 0x3000, a space.
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto len = lead_length(static_cast<unsigned char>(text.front()));
    if (len == 0 || !is_white_space(decode(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto len = lead_length(static_cast<unsigned char>(text[start]));
    // The lead byte must account for every byte up to the end: "A" followed by a stray 0x80 has
    // length 1, not 2, and is kept.
    if (len == 0 || start + len != text.size() || !is_white_space(decode(text, start, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace halvora::core::edge_link
