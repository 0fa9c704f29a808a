// Little-endian byte cursor over caller-owned memory, and the error every controller codec returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/result.hpp"

namespace halvora::proto {

namespace wire {
// Each refusal is a type of its own, even the empty ones, because the variant below picks the
// error's number by type. WireError's defaulted comparison depends on the == given to each of them
// here.
struct UnexpectedEnd { std::size_t offset, needed, available; bool operator==(const UnexpectedEnd&) const = default; };
struct OutputTooSmall { std::size_t offset, needed, available; bool operator==(const OutputTooSmall&) const = default; };
struct InvalidLength { std::size_t expected, actual; bool operator==(const InvalidLength&) const = default; };
struct TrailingBytes { std::size_t remaining; bool operator==(const TrailingBytes&) const = default; };
struct InvalidFrameType { std::uint8_t expected, actual; bool operator==(const InvalidFrameType&) const = default; };
struct InvalidOpcode { std::uint8_t opcode; bool operator==(const InvalidOpcode&) const = default; };
struct InvalidStatus { std::uint8_t status; bool operator==(const InvalidStatus&) const = default; };
struct HeaderCrcMismatch { std::uint16_t expected, actual; bool operator==(const HeaderCrcMismatch&) const = default; };
struct InvalidValue { bool operator==(const InvalidValue&) const = default; };
struct AuthenticationFailed { bool operator==(const AuthenticationFailed&) const = default; };
}  // namespace wire

// The variant order is the error's number and must not change.
struct WireError {
  using Kind = std::variant<wire::UnexpectedEnd, wire::OutputTooSmall, wire::InvalidLength, wire::TrailingBytes,
                            wire::InvalidFrameType, wire::InvalidOpcode, wire::InvalidStatus,
                            wire::HeaderCrcMismatch, wire::InvalidValue, wire::AuthenticationFailed>;
  // The numbers run from 0 for UnexpectedEnd to 9 for AuthenticationFailed, so a new alternative
  // belongs at the end.
  Kind kind;

  // A default error is InvalidValue (number 8), not the variant's own default, which would be
  // UnexpectedEnd with number 0.
  WireError() : kind(wire::InvalidValue{}) {}
  template <class K>
  WireError(K k) : kind(k) {}

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  std::size_t number() const { return kind.index(); }
  bool operator==(const WireError&) const = default;

  // What a person sees.
  std::string message() const;
  // Variant name with its fields, used inside the encoders' refusal texts.
  std::string debug() const;
};

template <class T>
using WireResult = Result<T, WireError>;
using WireStatus = Result<void, WireError>;

// Keeps just a view, so the caller's memory must stay alive and in place while the Reader is in
// use.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : buf_(input) {}

  WireResult<std::span<const std::uint8_t>> take(std::size_t n);
  WireResult<std::uint8_t> read_u8();
  WireResult<std::uint16_t> read_u16();
  WireResult<std::uint32_t> read_u32();
  WireResult<std::uint64_t> read_u64();
  WireResult<float> read_f32();

  std::size_t position() const { return pos_; }
  std::size_t length() const { return buf_.size(); }
  // Unsigned subtraction: pos_ must stay at or below the buffer's size, or this wraps to a huge
  // count. With 10 bytes and pos_ at 4 it gives 6.
  std::size_t remaining() const { return buf_.size() - pos_; }

 private:
  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> output) : buf_(output) {}

  WireStatus put(std::span<const std::uint8_t> bytes);
  WireStatus put_u8(std::uint8_t v);
  WireStatus put_u16(std::uint16_t v);
  WireStatus put_u32(std::uint32_t v);
  WireStatus put_u64(std::uint64_t v);
  WireStatus put_f32(float v);

  std::size_t position() const { return pos_; }
  std::size_t capacity() const { return buf_.size(); }
  // A view of the caller's memory, not a copy, so later changes to those bytes show through it.
  // first() requires pos_ to be at most the capacity.
  std::span<std::uint8_t> written() const { return buf_.first(pos_); }

 private:
  std::span<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// Plain little-endian stores and loads for fixed layouts whose size is checked up front.
inline void store_u16(std::uint8_t* p, std::uint16_t v) { p[0] = std::uint8_t(v); p[1] = std::uint8_t(v >> 8); }
// The least significant byte goes first, whatever the host's byte order: 0x12345678 is stored as
// 78 56 34 12. Four writable bytes at p are required and not checked.
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint16_t load_u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to 32 unsigned bits before its shift. As a plain int, a top byte of 0x80 or
// more shifted by 24 would run into the sign bit.
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
// Joins two 32-bit loads, low half first. The cast before the shift is needed, since shifting a
// 32-bit value by 32 is undefined.
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return std::uint64_t(load_u32(p)) | (std::uint64_t(load_u32(p + 4)) << 32);
}

}  // namespace halvora::proto
