// Standard base64 with padding (RFC 4648 section 4), strict on decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::core::edge_link {

// The length of the encoding of `bytes` bytes.
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string base64_encode(std::string_view bytes);

// Encodes bytes that arrive in pieces, appending the text to `out` as they come; the result is
// that of base64_encode over all pieces together.
class Base64Encoder {
 public:
  explicit Base64Encoder(std::string& out) : out_(&out) {}
  void put(std::string_view bytes);
  // Writes the last group with its padding; call once, after the last piece.
  void finish();

 private:
  std::string* out_;
  unsigned char carry_[2] = {0, 0};
  std::size_t carried_ = 0;
};

// Padding required and canonical, no white space, no leftover bits; nothing when invalid.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace halvora::core::edge_link
