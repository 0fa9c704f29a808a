// Step-by-step pacing of a chunked firmware transfer; holds no image bytes and does no I/O.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace halvora::proto {

enum class OtaErrorCode : std::uint8_t { Ok, BadImage, BadArg, WriteFailed, Timeout, NotInDfu, Rejected, State };
std::string_view ota_error_name(OtaErrorCode code);

struct OtaPlan {
  std::uint32_t pause_ms = 0;
  std::uint32_t settle_ms = 0;
  std::uint32_t apply_wait_ms = 0;
  std::uint16_t chunk_size = 0;
  std::uint16_t ack_every = 0;
  bool recover = false;
};

enum class OtaStepKind : std::uint8_t { EndOfData = 0, Chunk = 1, StateChange = 2, Pause = 3, Failure = 6 };

// One step, 8 bytes: kind, three small arguments and a 32-bit value.
struct OtaStep {
  std::uint8_t kind = 0;
  std::uint8_t arg1 = 0;
  std::uint8_t arg2 = 0;
  std::uint8_t arg3 = 0;
  std::uint32_t value = 0;

  OtaStepKind step_kind() const { return OtaStepKind(kind); }
  // Chunk steps.
  bool ack_requested() const { return arg1 != 0; }
  std::uint16_t chunk_length() const { return std::uint16_t(arg2 | (arg3 << 8)); }
  std::uint32_t offset() const { return value; }
  // Failure steps.
  std::uint8_t error_code() const { return arg1; }
  bool operator==(const OtaStep&) const = default;
};

struct OtaPacer {
  std::uint32_t total = 0;
  std::uint32_t position = 0;
  std::uint32_t chunks_sent = 0;
  std::uint32_t pause_ms = 0;
  std::uint32_t settle_ms = 0;
  std::uint32_t apply_wait_ms = 0;
  std::uint8_t recover = 0;
  std::uint16_t chunk_size = 0;
  std::uint16_t ack_every = 0;
  std::uint8_t state = 0;
  std::uint8_t error_code = 0;

  // Refuses (BadArg) an image shorter than 4 bytes and a chunk size of 0, which would never finish.
  static Result<OtaPacer, OtaErrorCode> create(std::uint32_t image_length, const OtaPlan& plan);

  OtaStep next_step();
  OtaStep next_chunk() const;
};

}  // namespace halvora::proto
