// Fingerprint texts.
#include "core/edge_link/fingerprint.hpp"

#include <openssl/sha.h>

namespace halvora::core::edge_link {

bool is_fingerprint_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string fingerprint_of_der(std::span<const unsigned char> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // The high half goes first and leading zeros are kept, so byte 0x0A gives "0a" and 32 bytes
    // always give 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::optional<std::string> normalize_fingerprint(std::string_view text) {
  std::string out;
  out.reserve(64);
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // The length is checked only after separators are gone, so 32 pairs joined by ":" (95
  // characters) pass. Any other character was copied unchanged and makes the text fail here.
  if (!is_fingerprint_text(out)) return std::nullopt;
  return out;
}

}  // namespace halvora::core::edge_link
