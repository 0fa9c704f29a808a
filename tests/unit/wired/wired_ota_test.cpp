// The pure parts of the wired firmware update: the image checks and their order, the acknowledgement
// texts, the progress events and the verdict of the probes after a lost END acknowledgement.
#include <gtest/gtest.h>

#include <deque>

#include "core/wired/controller_ota_wired.hpp"

using namespace halvora;
using namespace halvora::core::wired;

namespace {

// Checks the parts of the wired update that need no port, each through a helper that reduces it to
// a plain value. gbl makes an image of four leading magic bytes and filler, and check returns the
// validation message for it or "ok". percents records the percentages an emitter reports while a
// transfer is played through. verdict replays scripted probe answers on a clock kept in a local
// variable, so the 90 s budget passes without waiting.
std::vector<std::uint8_t> gbl(std::size_t n) {
  std::vector<std::uint8_t> image(n, 0x5A);
  const std::uint8_t tag[4] = {0xEB, 0x17, 0xA6, 0x03};
  for (std::size_t i = 0; i < 4 && i < n; ++i) image[i] = tag[i];
  return image;
}

std::string check(std::vector<std::uint8_t> image, std::size_t signature, std::uint32_t chunk,
                  std::uint64_t file_bytes = 0, std::uint64_t sig_file_bytes = 0) {
  WiredOtaRequest r;
  r.image = std::move(image);
  r.signature.assign(signature, 1);
  r.chunk_size = chunk;
  // Zero means no separate file size, and the message then gives the buffer's size. Otherwise the
  // file size is reported: a buffer of 1572865 bytes with 2000000 here is told as 2000000.
  r.image_file_bytes = file_bytes;
  r.signature_file_bytes = sig_file_bytes;
  auto e = check_wired_ota_image(r);
  return e ? e->message() : "ok";
}

// Rows with several defects fix the order: size comes before magic, magic before signature length,
// and signature length before chunk size. The oversized image with a 3-byte signature and chunk
// size 0 must therefore report its size alone.
TEST(WiredOtaImage, ChecksInOrder) {
  const std::string bank = "configuration error: image 1572865 bytes exceeds the 1572864 byte OTA bank";
  struct Case {
    std::vector<std::uint8_t> image;
    std::size_t signature;
    std::uint32_t chunk;
    std::uint64_t file_bytes;
    std::string expected;
  } cases[] = {
      {gbl(1572864), 64, 1020, 0, "ok"},
      {gbl(1572865), 64, 1020, 0, bank},
      {gbl(1572865), 3, 0, 2000000, "configuration error: image 2000000 bytes exceeds the 1572864 byte OTA bank"},
      {gbl(3), 3, 0, 0, "configuration error: image is not a GBL (bad magic)"},
      {std::vector<std::uint8_t>(100, 0), 64, 512, 0, "configuration error: image is not a GBL (bad magic)"},
      {gbl(100), 63, 0, 0, "configuration error: detached signature must be 64 bytes (got 63)"},
      {gbl(100), 64, 1021, 0, "configuration error: USB-RS485 OTA chunk size must be 1..=1020 (got 1021)"},
      {gbl(100), 64, 0, 0, "configuration error: USB-RS485 OTA chunk size must be 1..=1020 (got 0)"},
      {gbl(100), 64, 1, 0, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(check(c.image, c.signature, c.chunk, c.file_bytes), c.expected);
  }
  // A signature read one byte long is told by its file's length.
  EXPECT_EQ(check(gbl(100), 65, 512, 0, 4096), "configuration error: detached signature must be 64 bytes (got 4096)");
}

TEST(WiredOtaImage, AcknowledgementTexts) {
  // The first field selects the form. The Control text shows the operation and leaves out the byte
  // count; the Data text does the reverse, so its 0x10 does not appear.
  proto::OtaAck control{false, 2, 9, 0};
  EXPECT_EQ(ota_ack_text(control), "Control { operation: 2, result: ErrSignature }");
  proto::OtaAck data{true, 0x10, 0, 4096};
  EXPECT_EQ(ota_ack_text(data), "Data { result: Ok, bytes_received: 4096 }");
  proto::OtaAck bank{false, 1, 3, 0};
  EXPECT_EQ(ota_ack_text(bank), "Control { operation: 1, result: ErrBank }");
}

std::vector<std::uint64_t> percents(std::uint64_t total, std::uint64_t chunk) {
  std::vector<std::uint64_t> seen;
  OtaProgressEmitter emit(0xF1001234, [&seen](const std::string& name, const nlohmann::ordered_json& p) {
    EXPECT_EQ(name, "qel-ota-progress");
    EXPECT_EQ(p["transport"], "usb_rs485");
    EXPECT_EQ(p["serialNumber"], 0xF1001234u);
    seen.push_back(p["percent"].get<std::uint64_t>());
  });
  for (std::uint64_t sent = 0; sent < total;) {
    // The last step is clamped to the total, so the loop ends at exactly 100 percent: with 100000
    // and 512, 195 chunks give 99840 and the next gives 100000. A chunk of 0 would never end.
    sent = std::min(total, sent + chunk);
    emit(sent, total);
  }
  return seen;
}

TEST(WiredOtaProgress, FirstAtFivePercentThenFivePointsApartAndAlwaysTheEnd) {
  EXPECT_EQ(percents(1000, 100), (std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  auto big = percents(100000, 512);
  ASSERT_FALSE(big.empty());
  // Percentages are rounded down: nine chunks are 4608 bytes, still 4 percent, and the tenth makes
  // 5120, the first to reach 5.
  EXPECT_EQ(big.front(), 5u);
  EXPECT_EQ(big.back(), 100u);
  for (std::size_t i = 1; i < big.size(); ++i) EXPECT_GE(big[i], big[i - 1] + 5);
  EXPECT_EQ(percents(3, 1), (std::vector<std::uint64_t>{33, 66, 100}));
  // A sink that throws does not stop the transfer.
  OtaProgressEmitter throwing(1, [](const std::string&, const nlohmann::ordered_json&) { throw std::runtime_error("x"); });
  EXPECT_NO_THROW(throwing(10, 10));
}

// Probes on a fake clock: each probe takes `probe_cost`, each pause its length.
ProbeVerdict verdict(std::deque<bool> answers, bool then = true) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  auto probe = [&] {
    // A probe costs 1.5 s and the pause after it 0.5 s, so a round takes 2 s of the fake time.
    now += milliseconds(1500);
    // Once the script is used up, every further probe gives this same answer.
    if (answers.empty()) return then;
    bool a = answers.front();
    answers.pop_front();
    return a;
  };
  return probe_until_verdict(probe, [&] { return now; }, [&](nanoseconds d) { now += duration_cast<steady_clock::duration>(d); },
                             seconds(90), milliseconds(500));
}

TEST(WiredOtaProbes, Verdicts) {
  EXPECT_EQ(verdict({false, false, false}), ProbeVerdict::Restarted);
  // Three failures in a row mean a restart. The answer in fourth place resets the count, so the
  // two failures before it do not add up with the later ones.
  EXPECT_EQ(verdict({true, false, false, true, false, false, false}), ProbeVerdict::Restarted);
  EXPECT_EQ(verdict({}, true), ProbeVerdict::NeverRestarted);
  // 45 probes fit the 90 s budget (2 s each): answered at first, then two failures at the deadline.
  std::deque<bool> late(43, true);
  late.push_back(false);
  late.push_back(false);
  // Only two failures in a row fit before the deadline, too few for a restart. A 46th probe would
  // have been answered and changed the verdict.
  EXPECT_EQ(verdict(late, true), ProbeVerdict::NeitherRestartedNorAnswering);
  // Failures never three in a row and the last one failed.
  std::deque<bool> flaky;
  // Fifteen triples make the 45 answers that fit the budget. Each run of failures stops at two,
  // and one more probe, failing through `then`, would have been the third.
  for (int i = 0; i < 15; ++i) {
    flaky.push_back(true);
    flaky.push_back(false);
    flaky.push_back(false);
  }
  EXPECT_EQ(verdict(flaky, false), ProbeVerdict::NeitherRestartedNorAnswering);
}

}  // namespace
