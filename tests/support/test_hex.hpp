// Hex and percent-escape helpers for the byte and text tables of the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::test {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;  // blanks between bytes are allowed
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(std::uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

template <class C>
std::string hex(const C& bytes) {
  return hex(bytes.data(), bytes.size());
}

// Every byte of `text` as a percent escape ("%41" for "A"), as a URL may carry any text.
inline std::string percent_encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace halvora::test
