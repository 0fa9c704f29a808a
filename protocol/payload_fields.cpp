// Field readers and their messages.
#include "protocol/payload_fields.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

namespace halvora::protocol {

namespace {
// Turns JSON fields into typed C++ values, or into an error text that names the command or context
// and the quoted key. Lookups go through find and integers through whole_non_negative; the
// narrower readers call a wider one, pass its error on unchanged, and check the range before they
// cast. Command readers and context readers differ on JSON null: the context ones treat it as a
// missing key. Returned Json pointers aim into the caller's document, which must outlive them. The
// functions share no state, so their calls need no order.
std::string q(std::string_view s) { return quote_value(s, '\''); }

// A value that is not an object gives the same null result as an absent key. A key that holds JSON
// null is found, so callers that care must test for it.
const Json* find(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Integer value of a JSON number that is a non-negative whole number; floats saturate to 64 bits.
std::optional<std::uint64_t> whole_non_negative(const Json& v) {
  // The unsigned test must come first, because the library's is_number_integer is true for
  // unsigned values too. Read as int64, a value of 2^63 or more would turn negative and be
  // refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return std::uint64_t(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 passes and 3.5 does not, since floor changes it. NaN and infinities are refused before
    // the cast below, which is undefined for them.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d)) return std::nullopt;
    // The bound is 2^64, which a double holds exactly. Casting a double this large to 64 bits is
    // undefined, so 1e20 becomes the largest uint64 instead.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(d);
  }
  return std::nullopt;
}
}  // namespace

// ---- formatting

std::string plain_decimal(double value) {
  // NaN and infinities leave early because their text has no exponent part, which the splitting
  // below relies on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // That is at most 24 characters in this format, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like [-]D[.DDD]e[+-]XX
  std::string sign;
  std::size_t i = 0;
  if (sci[0] == '-') {
    sign = "-";
    i = 1;
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(i, epos - i);
  // stoi takes the sign and leading zeros as they come: "+03" gives 3 and "-03" gives -3.
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  // The decimal point lies before the first digit. 0.00123 arrives as 1.23e-03, so digits is "123"
  // and point is -2; two zeros go in between, giving "0.00123".
  if (point <= 0) {
    out = "0." + std::string(std::size_t(-point), '0') + digits;
  } else if (std::size_t(point) >= digits.size()) {
    // The point lies at or after the last digit. 1500 arrives as 1.5e+03, so digits is "15" and
    // point is 4; two zeros are appended.
    out = digits + std::string(std::size_t(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits. 12.5 arrives as 1.25e+01, so "125" is cut after two
    // digits.
    out = digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
  }
  if (out == "0" || (digits == "0")) out = "0";
  return sign + out;
}

// Integers never pass through double, so large ones keep every digit. A value that is not a number
// comes back as its JSON text.
std::string number_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return plain_decimal(value.get<double>());
  return value.dump();
}

// Moves b forward and e backward over whole white-space code points and returns the part between
// them. The result is a view into the caller's buffer, not a copy.
std::string_view trim_white_space(std::string_view s) {
  // Length of a white-space code point at position i (forward) in UTF-8, or 0.
  auto ws_at = [&](std::size_t i) -> std::size_t {
    // Reading past the end yields 0, which matches none of the later bytes tested, so a sequence
    // cut off at the end is not taken for white space.
    auto u = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = u(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
    if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;
    if (c == 0xE2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8A) || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
      return 3;
    if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;
    if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
    return 0;
  };
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = ws_at(b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // step back to the start of the last code point
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The match must cover the whole tail. A space followed by a stray continuation byte matches
    // one byte out of two, so trimming stops there.
    if (ws_at(start) != e - start) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// True for a key that holds null as well, unlike ctx_required.
bool has_key(const Json& value, std::string_view key) { return find(value, key) != nullptr; }

// ---- command field readers

Result<const Json*> command_payload(const Json& command, std::string_view name) {
  const Json* p = find(command, "payload");
  if (!p) return fail("command " + q(name) + " has no payload");
  return p;
}

Result<std::string> payload_text(const Json& payload, std::string_view command, std::string_view key) {
  const Json* v = find(payload, key);
  // An absent key and a value of another type share this message.
  if (!v || !v->is_string()) return fail("command " + q(command) + " payload field " + q(key) + " must be a string");
  return v->get<std::string>();
}

Result<std::uint64_t> payload_uint(const Json& payload, std::string_view command, std::string_view key) {
  const Json* v = find(payload, key);
  // Only an absent key counts as missing here; a null value falls through to the integer message
  // below.
  if (!v) return fail("command " + q(command) + " payload is missing " + q(key));
  auto n = whole_non_negative(*v);
  if (!n) return fail("command " + q(command) + " payload field " + q(key) + " must be a non-negative integer");
  return *n;
}

Result<std::uint16_t> payload_u16(const Json& payload, std::string_view command, std::string_view key) {
  auto n = payload_uint(payload, command, key);
  if (!n) return fail(n.error());
  // Checked on the 64-bit value, because the cast alone would turn 65536 into 0.
  if (*n > 0xFFFF) return fail("command " + q(command) + " field " + q(key) + " exceeds two bytes");
  return std::uint16_t(*n);
}

Result<std::uint8_t> payload_u8(const Json& payload, std::string_view command, std::string_view key) {
  auto n = payload_uint(payload, command, key);
  if (!n) return fail(n.error());
  if (*n > 0xFF) return fail("command " + q(command) + " field " + q(key) + " exceeds one byte");
  return std::uint8_t(*n);
}

Result<bool> payload_bool(const Json& payload, std::string_view key, std::string message) {
  const Json* v = find(payload, key);
  if (!v || !v->is_boolean()) return fail(std::move(message));
  return v->get<bool>();
}

// ---- context field readers

Result<const Json*> ctx_required(const Json& value, std::string_view name, std::string_view key) {
  const Json* v = find(value, key);
  if (!v || v->is_null()) return fail(std::string(name) + " is missing " + q(key));
  return v;
}

Status ctx_object(const Json& value, std::string_view what) {
  if (!value.is_object()) return fail(std::string(what) + " must be an object");
  return {};
}

Result<double> ctx_number(const Json& value, std::string_view name, std::string_view key) {
  auto v = ctx_required(value, name, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_number()) return fail(std::string(name) + " field " + q(key) + " must be a number");
  // Integers are accepted too, but those beyond 2^53 may be rounded by the conversion to double.
  return (*v)->get<double>();
}

Result<std::uint64_t> ctx_uint(const Json& value, std::string_view name, std::string_view key) {
  auto v = ctx_required(value, name, key);
  if (!v) return fail(v.error());
  const Json& j = **v;
  if (!j.is_number()) return fail(std::string(name) + " field " + q(key) + " must be a number");
  auto n = whole_non_negative(j);
  // whole_non_negative saturates huge floats, so the second test catches values such as 1e20 that
  // would otherwise come back as the largest uint64.
  if (!n || (j.is_number_float() && j.get<double>() > 18446744073709551616.0)) return fail(std::string(name) + " field " + q(key) + " must be a non-negative integer, got " + number_text(j));
  return *n;
}

Result<std::uint64_t> ctx_uint_max(const Json& value, std::string_view name, std::string_view key, std::uint64_t max) {
  auto n = ctx_uint(value, name, key);
  if (!n) return fail(n.error());
  // The maximum itself is allowed. The u32, u16 and u8 readers rely on this check for their
  // narrowing casts.
  if (*n > max)
    return fail(std::string(name) + " field " + q(key) + " is " + std::to_string(*n) + ", above the maximum " +
                std::to_string(max));
  return *n;
}

Result<std::uint32_t> ctx_u32(const Json& value, std::string_view name, std::string_view key) {
  auto n = ctx_uint_max(value, name, key, 0xFFFFFFFFull);
  if (!n) return fail(n.error());
  return std::uint32_t(*n);
}

Result<std::uint16_t> ctx_u16(const Json& value, std::string_view name, std::string_view key) {
  auto n = ctx_uint_max(value, name, key, 0xFFFF);
  if (!n) return fail(n.error());
  return std::uint16_t(*n);
}

Result<std::uint8_t> ctx_u8(const Json& value, std::string_view name, std::string_view key) {
  auto n = ctx_uint_max(value, name, key, 0xFF);
  if (!n) return fail(n.error());
  return std::uint8_t(*n);
}

Result<bool> ctx_bool(const Json& value, std::string_view name, std::string_view key) {
  auto v = ctx_required(value, name, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(std::string(name) + " field " + q(key) + " must be a boolean");
  return (*v)->get<bool>();
}

Result<std::string> ctx_text(const Json& value, std::string_view name, std::string_view key) {
  auto v = ctx_required(value, name, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(std::string(name) + " field " + q(key) + " must be a string");
  return (*v)->get<std::string>();
}

Result<const Json*> ctx_array(const Json& value, std::string_view name, std::string_view key) {
  auto v = ctx_required(value, name, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_array()) return fail(std::string(name) + " field " + q(key) + " must be an array");
  return *v;
}

Status check_text_length(std::string_view text, std::string_view name, std::string_view key, std::size_t max) {
  // Counts bytes, not characters: "é" in UTF-8 uses two.
  if (text.size() > max)
    return fail(std::string(name) + " field " + q(key) + " is " + std::to_string(text.size()) +
                " UTF-8 bytes, above the maximum " + std::to_string(max));
  return {};
}

Result<std::string> ctx_text_max(const Json& value, std::string_view name, std::string_view key, std::size_t max) {
  auto t = ctx_text(value, name, key);
  if (!t) return t;
  if (auto ok = check_text_length(*t, name, key, max); !ok) return fail(ok.error());
  return t;
}

Result<std::uint32_t> ctx_epoch_seconds(const Json& value, std::string_view name, std::string_view key) {
  auto ms = ctx_number(value, name, key);
  if (!ms) return fail(ms.error());
  // Rounds down, so 1999 ms gives 1. For -1 ms it gives -1, which the range check refuses;
  // truncation would have let it through as 0.
  double seconds = std::floor(*ms / 1000.0);
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(seconds >= 0 && seconds <= 4294967295.0)) {
    // This second lookup cannot return null, since ctx_number has already found the key. It
    // fetches the original number, so that an integer is reported with its own digits.
    const Json* v = find(value, key);
    return fail(std::string(name) + " field " + q(key) + " (" + number_text(*v) +
                " ms) is outside the u32 epoch-seconds range");
  }
  return std::uint32_t(seconds);
}

Result<std::uint8_t> count_byte(std::size_t count, std::string_view name, std::string_view key) {
  if (count > 255)
    return fail(std::string(name) + " has " + std::to_string(count) + " " + std::string(key) +
                ", more than the one-byte count field holds (255)");
  return std::uint8_t(count);
}

}  // namespace halvora::protocol
