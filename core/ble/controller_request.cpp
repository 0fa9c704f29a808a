// Argument check of controller commands.
#include "core/ble/controller_request.hpp"

#include "proto/device/identity.hpp"

namespace halvora::core::ble {

namespace {

// The code points with Unicode's White_Space property, so a no-break space (U+00A0) counts as well
// as the ASCII blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at [begin, end); invalid input decodes as U+FFFD, which is no space.
char32_t decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0xFFFD;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  // The lead byte tells the length; 0 marks a continuation byte, which cannot start a sequence.
  std::size_t n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0xFFFD;
  // The mask drops the length bits. For E3 80 80, n is 3 and the mask 0x0F, leaving 3; two steps
  // of six bits then give U+3000.
  char32_t cp = c0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (b(i) & 0x3F);
  }
  return cp;
}

char32_t first_code_point(std::string_view s) { return decode(s.substr(0, 4)); }

// Needs a non-empty string, since size() - 1 would wrap. It steps back over at most three
// continuation bytes to find the lead byte.
char32_t last_code_point(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return decode(s.substr(start));
}

}  // namespace

Result<std::optional<SecretString>> check_controller_request(std::string_view device_id, std::int64_t serial,
                                                             std::string_view access_token) {
  // An empty token passes this check. The emptiness test must come before the code point tests, as
  // last_code_point relies on it.
  if (access_token.size() > kMaxSessionTokenBytes ||
      (!access_token.empty() &&
       (is_white_space(first_code_point(access_token)) || is_white_space(last_code_point(access_token))))) {
    return fail("a valid signed-in session is required for controller maintenance");
  }
  // Checked before narrowing: otherwise 0x100000001 would be cut to serial 1 and could match
  // another device.
  if (serial < 0 || serial > 0xFFFFFFFFLL) return fail("Controller serial number is invalid");
  const auto serial32 = static_cast<std::uint32_t>(serial);
  // The serial must be of the controller kind, and device_id must equal the text derived from it
  // exactly.
  if (device_kind_from_serial(serial32) != kControllerKind || device_id != controller_identity_text(serial32)) {
    return fail("Controller identity is invalid");
  }
  // Success without a token, which callers must tell apart from a failure.
  if (access_token.empty()) return std::optional<SecretString>{};
  return std::optional<SecretString>(SecretString(access_token));
}

}  // namespace halvora::core::ble
