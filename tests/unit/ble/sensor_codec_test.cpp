// The live reading decoder with its JSON record, the pairing reply checks and response digest, and
// the service's small records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ble/live_reading.hpp"
#include "core/ble/security.hpp"
#include "core/ble/service.hpp"

namespace halvora::core::ble {
namespace {

// Most tests turn hex text into bytes, pass them to a decoder or parser and compare fields, JSON
// or error text. The live reading tests share the sample kLive and change copies of it, and
// reading_json() shows the result as the interface receives it. The pairing tests follow a reply
// to its token or its refusal and check the digest separately. The last two look at a service that
// has just been created, whose command queue nobody reads.
std::vector<std::uint8_t> hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  // Two digits make one byte; the bound i + 1 < size leaves out a single digit at the end.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// 18 bytes: battery 0x57, air 0x16, humidity 0x3D, vpd 0x0352, cal_vwc 0x012C, cal_ec 0x0078,
// soil temp 0x13, soil vwc 0x22, bulk 0x04D2, byte13 0x09, raw vwc 0x0136, raw ec 0x0083.
const std::string kLive = "57163d52032c0178001322d2040936018300";

// Serial number and timestamp are fixed so that the whole record can be compared as text.
std::string reading_json(const LiveEnvironment& e, std::optional<std::uint64_t> session = std::nullopt) {
  std::string out;
  write_verified_reading_json(VerifiedReading{session, 2701131777, e, 1700000000123}, out);
  return out;
}

TEST(LiveReading, DecodesEveryFieldLittleEndian) {
  auto e = decode_live_environment(hex(kLive));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->battery_level, 0x57);
  EXPECT_EQ(e->air_temp, 0x16);
  EXPECT_EQ(e->humidity, 0x3D);
  // The bytes 52 03 read as 0x0352 = 850, and a thousandth of that is 0.85.
  EXPECT_DOUBLE_EQ(e->vpd, 0.85);
  EXPECT_EQ(e->cal_vwc, 300);
  EXPECT_EQ(e->co2, 300);  // the same two bytes again
  EXPECT_EQ(e->cal_ec, 120);
  EXPECT_EQ(e->soil_temp, 0x13);
  EXPECT_EQ(e->soil_vwc, 0x22);
  // The bytes D2 04 read as 0x04D2 = 1234; divided by 1000 this is 1.234, rounded to two decimals.
  EXPECT_DOUBLE_EQ(e->bulk_ec, 1.23);
  EXPECT_EQ(e->byte_13, 9);
  EXPECT_EQ(e->raw_vwc, 310);
  EXPECT_EQ(e->raw_ec, 131);
  // The offsets are raw minus calibrated: 131 - 120 = 11 here and 310 - 300 = 10 below.
  EXPECT_EQ(ec_offset(*e), 11);
  EXPECT_EQ(vwc_offset(*e), 10);
}

TEST(LiveReading, RefusesShortValuesWithTheDoubledPacketText) {
  // 17 is the longest value that must still be refused, one byte short of a full reading.
  for (std::size_t n : {0u, 1u, 17u}) {
    auto bytes = hex(kLive);
    bytes.resize(n);
    auto e = decode_live_environment(bytes);
    ASSERT_FALSE(e.ok()) << n;
    EXPECT_EQ(e.error().message(), "invalid packet: invalid packet: live environment too short: " + std::to_string(n) +
                                       " bytes (need 18)");
  }
}

TEST(LiveReading, IgnoresBytesAfterTheEighteenth) {
  auto longer = hex(kLive + "ffee");
  EXPECT_EQ(decode_live_environment(longer).value(), decode_live_environment(hex(kLive)).value());
}

TEST(LiveReading, ScalesVpdAndRoundsBulkConductivity) {
  // Each pair is in wire order, low byte first: "e803" is 0x03E8 = 1000 and gives 1.0. Only the
  // bulk value is rounded to two decimals: 1235 becomes 1.24 and 65535 becomes 65.54, while the
  // same 65535 as vpd stays 65.535.
  struct Case {
    const char* bytes_3_4;
    const char* bytes_11_12;
    const char* vpd;
    const char* bulk;
  };
  // Compared through the JSON text, which is what the web interface receives.
  for (const Case& c : {Case{"e803", "d204", "\"vpd\":1.0", "\"bulkEc\":1.23"}, Case{"0000", "d304", "\"vpd\":0.0", "\"bulkEc\":1.24"},
                        Case{"ffff", "0000", "\"vpd\":65.535", "\"bulkEc\":0.0"}, Case{"0100", "ffff", "\"vpd\":0.001", "\"bulkEc\":65.54"}}) {
    auto bytes = hex(kLive);
    auto b34 = hex(c.bytes_3_4);
    auto b1112 = hex(c.bytes_11_12);
    // Counted from zero, vpd sits at offsets 3 and 4 and bulk conductivity at 11 and 12.
    bytes[3] = b34[0], bytes[4] = b34[1], bytes[11] = b1112[0], bytes[12] = b1112[1];
    const std::string json = reading_json(decode_live_environment(bytes).value());
    EXPECT_NE(json.find(c.vpd), std::string::npos) << json;
    EXPECT_NE(json.find(c.bulk), std::string::npos) << json;
  }
}

TEST(LiveReading, RecordKeysInOrderWithoutSessionAndUnsignedBytes) {
  auto bytes = hex(kLive);
  bytes[1] = 0xFF;  // air temperature is unsigned
  // The full text fixes the key order as well as the values. The decoded byte_13 has no key in the
  // record, and without a session there is no sessionId key either.
  EXPECT_EQ(reading_json(decode_live_environment(bytes).value()),
            "{\"serialNumber\":2701131777,\"batteryLevel\":87,\"airTemp\":255,\"humidity\":61,\"vpd\":0.85,"
            "\"calVwc\":300,\"calEc\":120,\"soilTemp\":19,\"soilVwc\":34,\"bulkEc\":1.23,\"rawVwc\":310,\"rawEc\":131,"
            "\"co2\":300,\"timestamp\":1700000000123}");
  // rfind with position 0 can match only at the start, so this is a test for the beginning of the
  // text.
  EXPECT_EQ(reading_json(decode_live_environment(bytes).value(), 7).rfind("{\"sessionId\":7,\"serialNumber\":", 0), 0u);
}

TEST(LiveReading, ClockIsUnixMilliseconds) {
  const auto now = unix_millis_now();
  EXPECT_GT(now, 1'600'000'000'000);  // after 2020
  EXPECT_LT(now, 4'102'444'800'000);  // before 2100
}

// --- pairing ---------------------------------------------------------------------------------------

std::string reply_error(const std::string& reply_hex) {
  // An accepted reply becomes an empty text, so successes and refusals fit into one table.
  auto r = parse_pairing_reply(hex(reply_hex));
  return r.ok() ? "" : r.error().message();
}

TEST(PairingReply, RefusalsInTheirOrder) {
  const std::string token = "0a0102030405060708090a0b0c0d0ef0";
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  };
  // Several rows break more than one rule, which pins the order of the checks: length, rejection
  // sentinel, already authenticated, reserved bytes, empty token. The sentinel row ends in
  // non-zero reserved bytes and still reports the rejection. A start of 4856 counts as already
  // authenticated only if the rest is zero; one non-zero token byte makes it a normal token.
  const Case cases[] = {
      {token + "000000", "BLE pairing failed: malformed device response: expected 20 bytes, received 19"},
      {token + "0000000000", "BLE pairing failed: malformed device response: expected 20 bytes, received 21"},
      // 21 bytes that begin like the rejection sentinel still fail on the length first.
      {"46f301" + std::string(36, '0'), "BLE pairing failed: malformed device response: expected 20 bytes, received 21"},
      {"46f301" + std::string(34, 'f'), "BLE pairing failed: device rejected pairing credentials"},
      {"46f302" + token.substr(6) + "00000000", ""},
      {"4856" + std::string(36, '0'), "BLE pairing failed: device was already authenticated and did not issue a new pairing token"},
      {"485600000000000000000000000000010000" + std::string("0000"), ""},
      {std::string(32, '0') + "00000001", "BLE pairing failed: malformed device response: reserved bytes were non-zero"},
      {std::string(40, '0'), "BLE pairing failed: device returned an empty pairing token"},
      {token + "00000000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_error(c.reply), c.error) << c.reply;
}

TEST(PairingReply, TokenIsTheFirstSixteenBytes) {
  // The token ends with 0xF0, so a cut one byte too early or too late would show against the four
  // reserved zeros.
  auto token = parse_pairing_reply(hex("0a0102030405060708090a0b0c0d0ef000000000"));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(token->data(), token->data() + token->size()),
            hex("0a0102030405060708090a0b0c0d0ef0"));
}

TEST(PairingResponse, IsTheLeadingHalfOfHmacSha256) {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  // Pointer and length are passed explicitly, so the strings' closing null bytes are not digested.
  auto r = pairing_response({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                            {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  // HMAC-SHA256 yields 32 bytes, and the first 16 are the response.
  EXPECT_EQ(std::vector<std::uint8_t>(r.data(), r.data() + r.size()), hex("5bdcc146bf60754e6a042426089575c7"));
  // A one-byte nonce is digested like any other.
  const std::uint8_t one = 0x42;
  EXPECT_EQ(pairing_response({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, {&one, 1}).size(), 16u);
}

// --- service records ------------------------------------------------------------------------------

TEST(BleService, StatusWordsAndAFreshService) {
  EXPECT_STREQ(scan_state_word({ScanState::Kind::Starting}), "starting");
  EXPECT_STREQ(scan_state_word({ScanState::Kind::Scanning}), "scanning");
  EXPECT_STREQ(scan_state_word({ScanState::Kind::Idle}), "idle");
  // The number that goes with the syncing state does not appear in the word.
  EXPECT_STREQ(scan_state_word({ScanState::Kind::Syncing, 5}), "syncing");
  EXPECT_STREQ(scan_state_word({ScanState::Kind::Stopped}), "stopped");

  auto service = create_ble_service(BleServiceConfig{});
  EXPECT_EQ(service.handle.event_sender.receiver_count(), 0u);
  // try_lock() succeeds because nothing else uses the new service; the lock it returns is a
  // temporary and is let go at the end of the statement.
  EXPECT_EQ(service.handle.scan_state->try_lock().value()->kind, ScanState::Kind::Starting);
  EXPECT_TRUE(service.handle.discovered_devices->try_lock().value()->empty());
  // The send succeeds because the receiving end is still alive inside service.
  EXPECT_TRUE(service.handle.command_sender.try_send({}));
}

TEST(BleService, CommandQueueHoldsThirtyTwoAndClosesWithItsReceiver) {
  auto service = create_ble_service(BleServiceConfig{});
  auto sender = service.handle.command_sender;
  // Nobody takes commands out, so each send uses up one place and the 33rd finds none.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(sender.try_send({})) << i;
  EXPECT_FALSE(sender.try_send({}));
  { auto gone = std::move(service.commands); }
  EXPECT_FALSE(sender.try_send({}));
}

}  // namespace
}  // namespace halvora::core::ble
