// Firmware transfer pacing.
#include <gtest/gtest.h>

#include "proto/ota_pacer.hpp"

namespace halvora::proto {
namespace {

// Sets the public fields directly and starts in state 4, where next_step() hands out chunks, so
// the tests need not go through the earlier states.
OtaPacer started(std::uint32_t total, std::uint16_t chunk, std::uint16_t ack_every, std::uint32_t pause = 0) {
  OtaPacer p;
  p.total = total;
  p.chunk_size = chunk;
  p.ack_every = ack_every;
  p.pause_ms = pause;
  p.state = 4;
  return p;
}

TEST(OtaPacer, CreationRefusesPlansThatCannotFinish) {
  // A total of 3 is refused and 4 is accepted with the same chunk size. A chunk size of 0 is
  // refused whatever the total, as the offset would never advance.
  OtaPlan plan{12, 6000, 12000, 96, 8, false};
  EXPECT_EQ(OtaPacer::create(3, plan).error(), OtaErrorCode::BadArg);
  plan.chunk_size = 0;
  EXPECT_EQ(OtaPacer::create(1000, plan).error(), OtaErrorCode::BadArg);
  plan.chunk_size = 96;
  auto p = OtaPacer::create(4, plan);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->state, 0);
  EXPECT_EQ(p->total, 4u);
  EXPECT_EQ(p->pause_ms, 12u);
  EXPECT_EQ(ota_error_name(OtaErrorCode::BadArg), "BadArg");
}

TEST(OtaPacer, ChunksLengthsAndAcknowledgements) {
  auto p = started(250, 96, 8);
  std::vector<std::pair<std::uint32_t, std::uint16_t>> chunks;
  // Fetched ahead of the loop so that s still holds the step that ended it, which is compared
  // below. The 250 bytes split into 96, 96 and 58, too few chunks to reach an acknowledgement at
  // every eighth.
  OtaStep s = p.next_step();
  while (s.step_kind() == OtaStepKind::Chunk) {
    EXPECT_FALSE(s.ack_requested());
    chunks.push_back({s.offset(), s.chunk_length()});
    s = p.next_step();
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0, 96}, {96, 96}, {192, 58}}));
  EXPECT_EQ(s, (OtaStep{0, 3, 1, 0, 0xFFFFFFFFu}));
  EXPECT_EQ(p.state, 6);
  EXPECT_EQ(p.next_step().step_kind(), OtaStepKind::StateChange);
  EXPECT_EQ(p.state, 7);

  // 500 bytes make five chunks of 96 and one of 20, and every second one asks for an
  // acknowledgement.
  auto every2 = started(500, 96, 2);
  std::vector<bool> acks;
  for (OtaStep c = every2.next_step(); c.step_kind() == OtaStepKind::Chunk; c = every2.next_step())
    acks.push_back(c.ack_requested());
  EXPECT_EQ(acks, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST(OtaPacer, EmptyImagePausesAndStateErrors) {
  // An empty image still gives one chunk of length 0 before the end of data.
  auto empty = started(0, 96, 0);
  EXPECT_EQ(empty.next_step().chunk_length(), 0);
  EXPECT_EQ(empty.next_step().step_kind(), OtaStepKind::EndOfData);
  EXPECT_EQ(empty.state, 6);

  // 200 bytes make chunks of 96, 96 and 8. A pause step stands between two chunks, next_chunk()
  // then fetches the one it held back, and no pause follows the last.
  auto paced = started(200, 96, 0, 22);
  EXPECT_EQ(paced.next_step().offset(), 0u);
  OtaStep pause = paced.next_step();
  EXPECT_EQ(pause.step_kind(), OtaStepKind::Pause);
  EXPECT_EQ(pause.value, 22u);
  EXPECT_EQ(paced.next_chunk().offset(), 96u);
  EXPECT_EQ(paced.next_step().step_kind(), OtaStepKind::Pause);
  EXPECT_EQ(paced.next_chunk().chunk_length(), 8);
  EXPECT_EQ(paced.next_step().step_kind(), OtaStepKind::EndOfData);

  OtaPacer ready;
  ready.state = 1;
  EXPECT_EQ(ready.next_step().step_kind(), OtaStepKind::StateChange);
  EXPECT_EQ(ready.state, 2);
  // None of these states has a next step, including 0, which create() leaves behind. The call
  // moves the pacer to state 9 with error 7, and later calls repeat that error.
  for (std::uint8_t state : {2, 3, 7, 8, 0}) {
    OtaPacer p;
    p.state = state;
    OtaStep f = p.next_step();
    EXPECT_EQ(f.step_kind(), OtaStepKind::Failure);
    EXPECT_EQ(f.error_code(), 7);
    EXPECT_EQ(p.state, 9);
    EXPECT_EQ(p.error_code, 7);
    EXPECT_EQ(p.next_step().error_code(), 7);
  }
}

}  // namespace
}  // namespace halvora::proto
