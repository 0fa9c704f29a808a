// The configuration transfer engine on a scripted link with virtual time: plan checks, passes,
// resumes, full restarts under a new transfer id, refusals and the give-up text; and the refusal
// and acknowledgement texts it reports with.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/controller/command_refusal.hpp"
#include "core/controller/config_transfer.hpp"
#include "protocol/controller_downlink.hpp"
#include "tests/support/run_task.hpp"

namespace halvora::core::controller {
namespace {

using protocol::AckStatus;
using protocol::TransferAck;
namespace ev = transfer_event;

CoreError ble(std::string t) { return CoreError(CoreError::Ble{std::move(t)}); }

// BEGIN, `chunks` DATA frames of `chunk` bytes, COMMIT; transfer id `id`.
protocol::FrameList frames_of(std::uint8_t id, std::size_t chunks, std::size_t chunk = 10) {
  const std::uint16_t total = static_cast<std::uint16_t>(chunks * chunk);
  protocol::FrameList f;
  f.push_back({0x14, id, 0x21, 7, 0, 0, 0, std::uint8_t(total), std::uint8_t(total >> 8)});
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::uint16_t off = static_cast<std::uint16_t>(i * chunk);
    protocol::Frame d{0x15, id, std::uint8_t(off), std::uint8_t(off >> 8)};
    d.insert(d.end(), chunk, std::uint8_t(i));
    f.push_back(d);
  }
  f.push_back({0x16, id, std::uint8_t(total), std::uint8_t(total >> 8), 1, 2, 3, 4});
  return f;
}

struct WriteScript {
  std::string error;
  bool link_lost = false;
  std::uint64_t took_ms = 5;
};

// A link whose device answers from a script; time only moves when the engine sleeps or writes.
class ScriptedLink : public ConfigTransferLink {
 public:
  std::uint64_t now = 0;
  std::map<std::size_t, WriteScript> write_failures;       // by write number, from 1
  std::map<std::size_t, TransferAck> acks_after_write;     // polled after that write
  std::deque<std::optional<TransferAck>> final_acks;       // nothing: the wait times out
  std::vector<std::vector<std::uint8_t>> written;          // successful writes
  std::size_t writes = 0;
  int reconnects = 0;
  std::vector<std::uint64_t> sleeps;
  std::optional<TransferAck> pending;

  async::Task<Result<void, FrameWriteFailure>> write_frame(std::span<const std::uint8_t> bytes) override {
    ++writes;
    if (auto it = write_failures.find(writes); it != write_failures.end()) {
      now += it->second.took_ms;
      co_return fail(FrameWriteFailure{ble(it->second.error), it->second.link_lost});
    }
    now += 5;
    written.emplace_back(bytes.begin(), bytes.end());
    if (auto it = acks_after_write.find(writes); it != acks_after_write.end()) pending = it->second;
    co_return Result<void, FrameWriteFailure>{};
  }
  async::Task<std::optional<TransferAck>> poll_ack() override {
    auto a = pending;
    pending.reset();
    co_return a;
  }
  async::Task<Result<TransferAck, CoreError>> wait_ack(std::chrono::milliseconds limit) override {
    std::optional<TransferAck> a;
    if (!final_acks.empty()) {
      a = final_acks.front();
      final_acks.pop_front();
    }
    if (!a) {
      now += static_cast<std::uint64_t>(limit.count());
      co_return fail(no_ack_error(limit));
    }
    now += 20;
    co_return *a;
  }
  async::Task<std::optional<CoreError>> reconnect() override {
    ++reconnects;
    now += 5000;
    co_return std::nullopt;
  }
  async::Task<void> sleep(std::chrono::milliseconds d) override {
    now += static_cast<std::uint64_t>(d.count());
    if (d.count() != 250) sleeps.push_back(static_cast<std::uint64_t>(d.count()));
    co_return;
  }
  std::uint64_t elapsed_ms() override { return now; }
};

TransferAck ack(std::uint8_t id, AckStatus s, std::uint8_t detail = 0, std::uint32_t value = 7) {
  return TransferAck{id, s, detail, value};
}

class Engine : public ::testing::Test {
 protected:
  async::Runtime rt_{1, 1};
  ScriptedLink link_;
  std::vector<TransferEvent> events_;

  Result<TransferOutcome, CoreError> run(protocol::FrameList frames) {
    auto plan = transfer_frames_check(frames);
    EXPECT_TRUE(plan) << plan.error().message();
    TransferSink sink = [this](const TransferEvent& e) { events_.push_back(e); };
    return test::run(rt_, run_config_transfer(link_, std::move(plan).value(), kConfigPushTuning, sink));
  }

  template <class T>
  std::vector<T> events() const {
    std::vector<T> out;
    for (const auto& e : events_)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
};

TEST(TransferPlan, RefusesInconsistentFramesBeforeAnythingIsWritten) {
  auto good = frames_of(9, 2);
  auto with = [&](auto change) {
    auto f = good;
    change(f);
    return f;
  };
  struct Case {
    protocol::FrameList frames;
    std::string text;
  } cases[] = {
      {{good.front()}, "a session needs at least a BEGIN and a COMMIT"},
      {with([](auto& f) { f[0].pop_back(); }), "first frame is not a BEGIN: InvalidLength { expected: 9, actual: 8 }"},
      {with([](auto& f) { f[0].push_back(0); }), "first frame is not a BEGIN: TrailingBytes { remaining: 1 }"},
      {with([](auto& f) { f[0][2] = 0x13; }), "first frame is not a BEGIN: InvalidOpcode(19)"},
      {with([](auto& f) { f[0][7] = 0; f[0][8] = 0; }), "first frame is not a BEGIN: InvalidValue"},
      {with([](auto& f) { f[0][7] = 0x01; f[0][8] = 0x04; }), "first frame is not a BEGIN: InvalidValue"},
      {with([](auto& f) { f.back()[1] = 8; }), "COMMIT carries transfer id 8 but BEGIN carries 9"},
      {with([](auto& f) { f.back()[2] = 21; }), "COMMIT total_len 21 disagrees with BEGIN total_len 20"},
      {with([](auto& f) { f[2][1] = 3; }), "frame 3 carries transfer id 3 but the session is 9"},
      {with([](auto& f) { f[2][2] = 15; }), "frame 3 writes bytes 15..25, past total_len 20"},
      {with([](auto& f) { f[2][2] = 11; f[2].pop_back(); f[2].pop_back(); }),
       "DATA frames leave body byte 10 uncovered; COMMIT would be rejected"},
  };
  for (const auto& c : cases) {
    auto plan = transfer_frames_check(c.frames);
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().message(), "invalid packet: config transfer plan: " + c.text);
  }
  auto plan = transfer_frames_check(good);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->total_len, 20);
  EXPECT_EQ(plan->frames[2].offset, 10);
  EXPECT_EQ(plan->frames[2].length, 10);
}

TEST(TransferPlan, AcceptsWhatTheEncoderSplits) {
  nlohmann::json links = nlohmann::json::array();
  for (int i = 0; i < 16; ++i)
    links.push_back({{"zone_id", "zone-" + std::to_string(i)}, {"sensor_device_id", "A10000" + std::to_string(10 + i)},
                     {"ch", i % 4}});
  nlohmann::json cmd = {{"type", "sensor_links_set"},
                        {"payload", {{"links", {{"version", 7}, {"updated_at", 1760000000}, {"links", links}}}}}};
  auto frames = protocol::encode_downlink_command(cmd, "ble", 200, std::nullopt);
  ASSERT_TRUE(frames) << frames.error();
  auto plan = transfer_frames_check(*frames);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->transfer_id, 200);
}

TEST_F(Engine, FirstPassAppliesAndReportsEveryFrame) {
  link_.final_acks.push_back(ack(9, AckStatus::Ok, 0, 7));
  auto out = run(frames_of(9, 2));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->frames_written, 4u);
  EXPECT_EQ(out->passes, 1u);
  EXPECT_EQ(out->transfer_id, 9);
  EXPECT_EQ(out->ack.version, 7u);
  auto sent = events<ev::FrameSent>();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].delivered_bytes, 10u);
  EXPECT_EQ(sent[3].delivered_bytes, 20u);
  EXPECT_EQ(events<ev::Committed>().size(), 1u);
}

TEST_F(Engine, RefusedWriteOnALiveLinkResumesAtOnceWithTheSameId) {
  link_.write_failures[4] = {"write failed: org.bluez.Error.Failed: busy", false};
  link_.final_acks.push_back(ack(9, AckStatus::Ok));
  auto out = run(frames_of(9, 3));
  ASSERT_TRUE(out) << out.error().message();
  auto rec = events<ev::Recovering>();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].action, RecoveryAction::ResumeNow);
  EXPECT_EQ(rec[0].delay.count(), 0);
  auto passes = events<ev::PassStarted>();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1].plan, (ResumeMode{true, 20}));
  EXPECT_EQ(passes[1].frames, 2u);
  EXPECT_EQ(passes[1].transfer_id, 9);
  EXPECT_TRUE(out->resumed);
  EXPECT_EQ(out->frames_written, 5u);
  EXPECT_EQ(link_.reconnects, 0);
}

// A write that timed out or found the link gone: the link is rebuilt and the body sent whole
// under the next transfer id (255 wraps to 0).
TEST_F(Engine, LinkLostDuringTheFramesReconnectsAndRestartsUnderTheNextId) {
  for (bool timed_out : {true, false}) {
    link_ = ScriptedLink{};
    events_.clear();
    link_.write_failures[3] = timed_out ? WriteScript{"write timed out after 2500ms", true, 2500}
                                        : WriteScript{"write failed: org.bluez.Error.NotConnected", true, 3};
    link_.final_acks.push_back(ack(0, AckStatus::Ok));
    auto out = run(frames_of(255, 2));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(link_.reconnects, 1);
    auto rec = events<ev::Recovering>();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].action, RecoveryAction::Reconnect);
    EXPECT_EQ(rec[0].delay.count(), 800);
    EXPECT_EQ(out->transfer_id, 0);
    ASSERT_EQ(link_.written.size(), 2u + 4u);
    for (std::size_t i = 2; i < link_.written.size(); ++i) EXPECT_EQ(link_.written[i][1], 0) << i;
    EXPECT_EQ(link_.written[2][0], 0x14);
    // Progress starts again from 0 after the restart.
    auto sent = events<ev::FrameSent>();
    EXPECT_EQ(sent[2].delivered_bytes, 0u);
  }
}

TEST_F(Engine, MissingFinalAckReconnectsWithGrowingBackoff) {
  link_.final_acks = {std::nullopt, std::nullopt, ack(11, AckStatus::Ok)};
  auto out = run(frames_of(9, 1));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(link_.reconnects, 2);
  EXPECT_EQ(link_.sleeps, (std::vector<std::uint64_t>{800, 1600}));
  EXPECT_EQ(out->transfer_id, 11);
  EXPECT_EQ(out->passes, 3u);
}

TEST_F(Engine, FinalAckStatuses) {
  struct Case {
    TransferAck first;
    bool terminal;
    std::string text;
  } cases[] = {
      {ack(9, AckStatus::StaleVersion), true,
       "BLE error: controller rejected the transfer: payload version is not newer than the stored one. The body "
       "reached it intact, so retrying changes nothing — fix the payload."},
      {ack(9, AckStatus::Apply, 14), true, ""},
      {ack(9, AckStatus::Apply, 13), false, ""},
      {ack(9, AckStatus::Crc), false, ""},
      {ack(9, AckStatus::TransferId), false, ""},
      {ack(8, AckStatus::Ok), false, ""},  // an old session's answer
  };
  for (const auto& c : cases) {
    link_ = ScriptedLink{};
    events_.clear();
    link_.final_acks = {c.first, ack(10, AckStatus::Ok), ack(9, AckStatus::Ok)};
    auto out = run(frames_of(9, 1));
    if (c.terminal) {
      ASSERT_FALSE(out);
      if (!c.text.empty()) {
        EXPECT_EQ(out.error().message(), c.text);
      }
      EXPECT_EQ(link_.written.size(), 3u);
      continue;
    }
    ASSERT_TRUE(out) << int(c.first.status) << ": " << out.error().message();
    EXPECT_EQ(out->passes, 2u);
    const bool expired = c.first.status == AckStatus::TransferId;
    EXPECT_EQ(events<ev::DeviceDroppedTransfer>().size(), expired ? 1u : 0u);
    // Every frame was delivered, so the next pass is a full one under the next id.
    EXPECT_EQ(out->transfer_id, 10) << int(c.first.status);
    EXPECT_FALSE(out->resumed);
  }
}

TEST_F(Engine, MidSessionAcks) {
  // An old session's ACK is ignored while frames go out.
  link_.acks_after_write[2] = ack(3, AckStatus::Busy);
  link_.final_acks.push_back(ack(9, AckStatus::Ok));
  auto out = run(frames_of(9, 2));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->passes, 1u);

  // A refusal ends the transfer at once.
  link_ = ScriptedLink{};
  link_.acks_after_write[2] = ack(9, AckStatus::Length);
  out = run(frames_of(9, 2));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "BLE error: controller rejected the transfer mid-session: a frame or total_len broke the bounds");

  // A mid-session ok is a recoverable failure.
  link_ = ScriptedLink{};
  link_.acks_after_write[2] = ack(9, AckStatus::Ok);
  link_.final_acks.push_back(ack(9, AckStatus::Ok));
  out = run(frames_of(9, 2));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->passes, 2u);
}

TEST_F(Engine, GivesUpAfterThreePassesWithWhatReachedTheController) {
  link_.write_failures[2] = {"write failed: x", false};
  link_.write_failures[4] = {"write failed: y", false};
  link_.write_failures[6] = {"write failed: z", false};
  auto out = run(frames_of(9, 3));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "BLE error: config transfer 9 gave up after 3 passes: BLE error: write failed: z. 3/5 frames (20/30 body "
            "bytes) reached the controller. It discards a partial body after 30000 ms of silence, so a fresh attempt "
            "restarts from BEGIN and costs all 5 frames.");
}

TEST(RefusalTexts, AckTextsAndCodeNames) {
  EXPECT_EQ(transfer_ack_text(AckStatus::Ok, 0), "applied");
  EXPECT_EQ(transfer_ack_text(AckStatus::Ok, 13), "applied (applied but not saved — the change is lost on reboot)");
  EXPECT_EQ(transfer_ack_text(AckStatus::Apply, 13),
            "applied but not saved — the controller could not store the change; it is active until reboot. Retry, "
            "and service the unit if it persists");
  EXPECT_TRUE(transfer_ack_text(AckStatus::Crc, 14).starts_with("DC_CONTINUOUS_ACK_REQUIRED — "));
  EXPECT_EQ(transfer_ack_text(AckStatus::Busy, 5), "another transfer session is already open (detail 5)");
  EXPECT_EQ(transfer_ack_text(AckStatus::Apply, 10), "the body decoded but the apply module refused it (out of scratch memory)");
  EXPECT_EQ(result_code_name(0), std::nullopt);
  EXPECT_EQ(result_code_name(-1), "UNKNOWN");
  EXPECT_EQ(result_code_name(19), "COMMAND_BUSY");
  EXPECT_EQ(result_code_name(31), "DC_CONTINUOUS_ACK_REQUIRED");
}

TEST(RefusalTexts, OnlyTheTokenlessRecordOfTheFrameCounts) {
  auto rec = [](std::uint32_t token, std::uint8_t op, std::int8_t code) {
    return std::vector<std::uint8_t>{1, std::uint8_t(token), std::uint8_t(token >> 8), std::uint8_t(token >> 16),
                                     std::uint8_t(token >> 24), op, 0, std::uint8_t(code), 0};
  };
  EXPECT_TRUE(refusal_of(rec(0xFFFFFFFF, 0x14, 19), 0x14));
  EXPECT_FALSE(refusal_of(rec(0x12345678, 0x14, 19), 0x14));
  EXPECT_FALSE(refusal_of(rec(0xFFFFFFFF, 0x15, 19), 0x14));
  EXPECT_FALSE(refusal_of(std::vector<std::uint8_t>(8, 0), 0));
  EXPECT_FALSE(refusal_of(std::vector<std::uint8_t>(10, 0), 0));
}

}  // namespace
}  // namespace halvora::core::controller
