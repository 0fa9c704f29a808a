// The pacer's two stepping operations.
#include "proto/ota_pacer.hpp"

#include <algorithm>
#include <limits>

namespace halvora::proto {

namespace {
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kStateErrorCode = std::uint8_t(OtaErrorCode::State);

// Zero once position reaches or passes total, where plain subtraction would wrap.
std::uint32_t remaining(const OtaPacer& p) { return p.position < p.total ? p.total - p.position : 0; }
}  // namespace

std::string_view ota_error_name(OtaErrorCode code) {
  // Indexed by the enum's value, so the order must follow OtaErrorCode.
  static constexpr std::string_view kNames[] = {"Ok",      "BadImage", "BadArg",   "WriteFailed",
                                                "Timeout", "NotInDfu", "Rejected", "State"};
  auto i = std::size_t(code);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

Result<OtaPacer, OtaErrorCode> OtaPacer::create(std::uint32_t image_length, const OtaPlan& plan) {
  if (image_length < 4 || plan.chunk_size == 0) return fail(OtaErrorCode::BadArg);
  OtaPacer p;
  p.total = image_length;
  p.pause_ms = plan.pause_ms;
  p.settle_ms = plan.settle_ms;
  p.apply_wait_ms = plan.apply_wait_ms;
  p.chunk_size = plan.chunk_size;
  p.ack_every = plan.ack_every;
  p.recover = plan.recover ? 1 : 0;
  // next_step() answers state 0 with a Failure, so the pacer's holder must set 1 or 4 before
  // stepping.
  p.state = 0;
  return p;
}

OtaStep OtaPacer::next_chunk() const {
  std::uint32_t len = std::min<std::uint32_t>(chunk_size, remaining(*this));
  // Asks for an acknowledgement on each ack_every-th chunk: with 4, when chunks_sent is 3, 7 or
  // 11. The 64-bit sum keeps the + 1 from wrapping at kMax.
  bool ack = ack_every != 0 && (std::uint64_t(chunks_sent) + 1) % ack_every == 0;
  return OtaStep{std::uint8_t(OtaStepKind::Chunk), std::uint8_t(ack ? 1 : 0), std::uint8_t(len & 0xFF),
                 std::uint8_t(len >> 8), position};
}

OtaStep OtaPacer::next_step() {
  switch (state) {
    case 1:
      state = 2;
      return OtaStep{std::uint8_t(OtaStepKind::StateChange)};
    case 4:
      state = 5;
      position = 0;
      chunks_sent = 0;
      return next_chunk();
    case 5: {
      // The chunk handed out earlier is counted as sent now. With total 10 and chunk_size 4 the
      // offsets are 0, 4 and 8, the last with 2 bytes, then comes EndOfData.
      std::uint32_t step = std::min<std::uint32_t>(chunk_size, remaining(*this));
      position = step > kMax - position ? kMax : position + step;
      if (chunks_sent != kMax) ++chunks_sent;
      if (position >= total) {
        state = 6;
        return OtaStep{std::uint8_t(OtaStepKind::EndOfData), 3, 1, 0, kMax};
      }
      // position has already moved on, so the chunk after a pause comes from next_chunk(); another
      // next_step() would skip it.
      if (pause_ms != 0) return OtaStep{std::uint8_t(OtaStepKind::Pause), 0, 0, 0, pause_ms};
      return next_chunk();
    }
    case 6:
      state = 7;
      return OtaStep{std::uint8_t(OtaStepKind::StateChange)};
    // States other than 1, 4, 5 and 6 fail. 9 is one of them, so the failure repeats until state
    // is set anew.
    default:
      state = 9;
      error_code = kStateErrorCode;
      return OtaStep{std::uint8_t(OtaStepKind::Failure), kStateErrorCode};
  }
}

}  // namespace halvora::proto
