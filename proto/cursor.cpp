// Byte cursor and the texts of WireError.
#include "proto/cursor.hpp"

#include <bit>
#include <cstdio>
#include <cstring>

namespace halvora::proto {

namespace {
// Reads and writes fixed-width values through a bounds-checked position in a caller's buffer, and
// turns the resulting errors into text. Reads funnel through one range check and writes through
// another, so a failure reports the offset, the bytes needed and the bytes left, and the position
// stays put. The text side picks a formatter by the error's kind.
template <class... F>
struct Overload : F... { using F::operator()...; };
// Lets Overload{...} deduce its base types from the lambdas it is given.
template <class... F>
Overload(F...) -> Overload<F...>;

// Text beyond 159 characters is cut off. Arguments pass through C varargs, so their types must
// match the format; the callers cast small integers to unsigned for %X and %u.
std::string format(const char* fmt, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}
}  // namespace

std::string WireError::message() const {
  using namespace wire;
  // The visitor must accept each alternative of the variant, so a new error kind without a lambda
  // here and in debug() does not compile.
  return std::visit(
      Overload{
          [](const UnexpectedEnd& e) {
            return format("input ended at offset %zu: need %zu bytes, have %zu", e.offset, e.needed, e.available);
          },
          [](const OutputTooSmall& e) {
            return format("output ended at offset %zu: need %zu bytes, have %zu", e.offset, e.needed, e.available);
          },
          [](const InvalidLength& e) { return format("invalid length %zu, expected %zu", e.actual, e.expected); },
          [](const TrailingBytes& e) { return format("wire value has %zu trailing bytes", e.remaining); },
          [](const InvalidFrameType& e) {
            return format("invalid frame type 0x%02X, expected 0x%02X", unsigned(e.actual), unsigned(e.expected));
          },
          [](const InvalidOpcode& e) { return format("invalid opcode 0x%02X", unsigned(e.opcode)); },
          [](const InvalidStatus& e) { return format("invalid status 0x%02X", unsigned(e.status)); },
          [](const HeaderCrcMismatch& e) {
            return format("BEGIN header CRC mismatch: expected 0x%04X, got 0x%04X", unsigned(e.expected),
                          unsigned(e.actual));
          },
          [](const InvalidValue&) { return std::string("invalid wire field value"); },
          [](const AuthenticationFailed&) { return std::string("authenticated decryption failed"); },
      },
      kind);
}

std::string WireError::debug() const {
  using namespace wire;
  // Unlike message(), numbers other than offsets and sizes also print in decimal: opcode 0x20
  // reads InvalidOpcode(32).
  return std::visit(
      Overload{
          [](const UnexpectedEnd& e) {
            return format("UnexpectedEnd { offset: %zu, needed: %zu, available: %zu }", e.offset, e.needed,
                          e.available);
          },
          [](const OutputTooSmall& e) {
            return format("OutputTooSmall { offset: %zu, needed: %zu, available: %zu }", e.offset, e.needed,
                          e.available);
          },
          [](const InvalidLength& e) {
            return format("InvalidLength { expected: %zu, actual: %zu }", e.expected, e.actual);
          },
          [](const TrailingBytes& e) { return format("TrailingBytes { remaining: %zu }", e.remaining); },
          [](const InvalidFrameType& e) {
            return format("InvalidFrameType { expected: %u, actual: %u }", unsigned(e.expected), unsigned(e.actual));
          },
          [](const InvalidOpcode& e) { return format("InvalidOpcode(%u)", unsigned(e.opcode)); },
          [](const InvalidStatus& e) { return format("InvalidStatus(%u)", unsigned(e.status)); },
          [](const HeaderCrcMismatch& e) {
            return format("HeaderCrcMismatch { expected: %u, actual: %u }", unsigned(e.expected), unsigned(e.actual));
          },
          [](const InvalidValue&) { return std::string("InvalidValue"); },
          [](const AuthenticationFailed&) { return std::string("AuthenticationFailed"); },
      },
      kind);
}

WireResult<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // Comparing with what remains avoids the overflow that pos_ + n could have. At offset 8 of a
  // 10-byte buffer, asking for 4 reports offset 8, needed 4, available 2.
  if (n > remaining()) return fail(WireError(wire::UnexpectedEnd{pos_, n, remaining()}));
  auto out = buf_.subspan(pos_, n);
  // Advances only after the check, so a failed read can be followed by a shorter one from the same
  // place.
  pos_ += n;
  return out;
}

WireResult<std::uint8_t> Reader::read_u8() {
  auto b = take(1);
  if (!b) return fail(b.error());
  return (*b)[0];
}

WireResult<std::uint16_t> Reader::read_u16() {
  auto b = take(2);
  if (!b) return fail(b.error());
  return load_u16(b->data());
}

WireResult<std::uint32_t> Reader::read_u32() {
  auto b = take(4);
  if (!b) return fail(b.error());
  return load_u32(b->data());
}

WireResult<std::uint64_t> Reader::read_u64() {
  auto b = take(8);
  if (!b) return fail(b.error());
  return load_u64(b->data());
}

// Reinterprets the 32 bits without numeric conversion, so NaN and infinity pass through; callers
// that need a finite value must test for it.
WireResult<float> Reader::read_f32() {
  auto v = read_u32();
  if (!v) return fail(v.error());
  return std::bit_cast<float>(*v);
}

WireStatus Writer::put(std::span<const std::uint8_t> bytes) {
  std::size_t room = buf_.size() - pos_;
  // All or nothing: a value that does not fit leaves both the buffer and the position unchanged.
  if (bytes.size() > room) return fail(WireError(wire::OutputTooSmall{pos_, bytes.size(), room}));
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  return {};
}

WireStatus Writer::put_u8(std::uint8_t v) { return put({&v, 1}); }

// Builds the bytes locally first, so put() checks the room for the whole value and never writes
// half of it. The wider writers do the same.
WireStatus Writer::put_u16(std::uint16_t v) {
  std::uint8_t b[2];
  store_u16(b, v);
  return put(b);
}

WireStatus Writer::put_u32(std::uint32_t v) {
  std::uint8_t b[4];
  store_u32(b, v);
  return put(b);
}

WireStatus Writer::put_u64(std::uint64_t v) {
  std::uint8_t b[8];
  store_u64(b, v);
  return put(b);
}

// Stores the bit pattern, the inverse of read_f32: 1.0f is written as the integer 0x3F800000.
WireStatus Writer::put_f32(float v) { return put_u32(std::bit_cast<std::uint32_t>(v)); }

}  // namespace halvora::proto
