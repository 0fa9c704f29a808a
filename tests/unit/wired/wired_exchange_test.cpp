// The request exchange against a scripted port: reading the reply frame, the single retry, the
// frame limit, counters and the session-invalid classification.
#include <gtest/gtest.h>

#include <limits>

#include "core/wired/wired_link.hpp"
#include "tests/support/fake_serial_port.hpp"

using namespace halvora;
using namespace halvora::core::wired;
using halvora::test::FakePort;

namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

std::string text(const core::CoreError& e) { return e.message(); }

const std::vector<std::uint8_t> kFrame = {0x05, 0x01, 0x02, 0x03, 0x04, 0x00};

TEST(WiredRequest, LeadingDelimitersAreSkipped) {
  FakePort port;
  auto reply = std::vector<std::uint8_t>{0, 0, 0, 0x11, 0x22, 0x00};
  port.replies.push_back(reply);
  auto r = send_wired_request(port, kFrame);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0x11, 0x22}));
  EXPECT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.clears, 0);
}

TEST(WiredRequest, FrameLimitIs1065BytesAndFailsWithoutRetry) {
  {
    FakePort port;
    auto reply = bytes(1065, 0x55);
    reply.push_back(0);
    port.replies.push_back(reply);
    auto r = send_wired_request(port, kFrame);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 1065u);
  }
  {
    FakePort port;
    auto reply = bytes(1066, 0x55);
    reply.push_back(0);
    port.replies.push_back(reply);
    port.replies.push_back({0x11, 0x00});  // a retry would get this
    auto r = send_wired_request(port, kFrame);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(text(r.error()), "invalid packet: USB-RS485 session invalid: reply exceeds the protocol frame limit");
    EXPECT_TRUE(is_session_invalid(r.error()));
    EXPECT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(port.reads, 1066u);  // failed at the 1066th byte, without reading on
  }
}

TEST(WiredRequest, OneRetryOfTheSameBytesAfterClearingInput) {
  FakePort port;
  port.replies.push_back({0x01, 0x02});  // no delimiter: the read times out
  port.replies.push_back({0x33, 0x00});
  auto r = send_wired_request(port, kFrame);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0x33}));
  ASSERT_EQ(port.writes.size(), 2u);
  EXPECT_EQ(port.writes[0], port.writes[1]);
  EXPECT_EQ(port.clears, 1);
}

TEST(WiredRequest, BothAttemptsTimingOutGiveTheSecondError) {
  FakePort port;
  auto r = send_wired_request(port, kFrame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()),
            "invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: Operation timed out");
  EXPECT_EQ(port.writes.size(), 2u);
}

WiredLink link_with(FakePort*& out) {
  WiredLink link;
  auto port = std::make_unique<FakePort>();
  out = port.get();
  link.port = std::move(port);
  link.session_id = 7;
  link.keys.session = true;
  link.keys.host_to_device.fill(1);
  link.keys.device_response.fill(2);
  return link;
}

std::uint64_t written_counter(const std::vector<std::uint8_t>& frame) {
  std::array<std::uint8_t, proto::kWiredMaxPlain> plain;
  auto n = proto::cobs_decode(std::span(frame).first(frame.size() - 1), plain);
  EXPECT_TRUE(n.ok());
  return proto::load_u64(plain.data() + 10);
}

TEST(WiredExchange, CounterIsConsumedBeforeSendingAndExhaustsAtTheTop) {
  FakePort* port = nullptr;
  auto link = link_with(port);
  link.next_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  auto first = wired_exchange(link, proto::wired_opcode::kStatus, {});
  ASSERT_FALSE(first.ok());  // silence: both attempts time out
  ASSERT_EQ(port->writes.size(), 2u);
  EXPECT_EQ(written_counter(port->writes[0]), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(link.next_counter, std::numeric_limits<std::uint64_t>::max());
  auto second = wired_exchange(link, proto::wired_opcode::kStatus, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(text(second.error()),
            "invalid packet: USB-RS485 session invalid: request id is exhausted; reconnect the adapter");
  EXPECT_EQ(port->writes.size(), 2u);
}

TEST(WiredExchange, OversizedBodyFailsAtEncodingAndStillUsesItsCounter) {
  FakePort* port = nullptr;
  auto link = link_with(port);
  link.next_counter = 5;
  auto r = wired_exchange(link, proto::wired_opcode::kCommand, bytes(1025, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(is_session_invalid(r.error()));
  EXPECT_EQ(text(r.error()).rfind("invalid packet: USB-RS485 frame: ", 0), 0u);
  EXPECT_EQ(link.next_counter, 6u);
  EXPECT_TRUE(port->writes.empty());
}

TEST(WiredExchange, UndecodableReplyKeepsTheDoubledText) {
  FakePort* port = nullptr;
  auto link = link_with(port);
  port->replies.push_back({0x01, 0x00, 0x00});
  port->replies.push_back({});
  auto r = wired_exchange(link, proto::wired_opcode::kStatus, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_session_invalid(r.error()));
  EXPECT_EQ(text(r.error()).rfind("invalid packet: USB-RS485 session invalid: invalid packet: USB-RS485 frame: ", 0),
            0u);
}

TEST(WiredStatusMap, StatusesSortIntoSessionInvalidAndTheRest) {
  struct Case {
    std::uint8_t status;
    bool invalidates;
    const char* text;
  };
  const Case cases[] = {
      {1, false, "the controller rejected the wired request format"},
      {2, true, "USB-RS485 session invalid: the controller rejected this device link key"},
      {3, true, "USB-RS485 session invalid: the controller rejected a repeated request id"},
      {4, false, "the controller is busy with another wired request"},
      {5, false, "the controller firmware does not support this wired operation"},
      {6, false, "the controller RS-485 port is assigned to Modbus or BACnet; select USB app mode first"},
      {7, false, "the controller rejected the requested operation"},
      {8, false, "the controller failed while processing the wired request"},
  };
  for (const auto& c : cases) {
    auto e = map_wired_status(c.status);
    EXPECT_EQ(is_session_invalid(e), c.invalidates) << int(c.status);
    EXPECT_EQ(text(e), std::string("invalid packet: ") + c.text) << int(c.status);
  }
}

TEST(WiredSessionInvalid, KnownByItsExactPrefix) {
  EXPECT_TRUE(is_session_invalid(session_invalid("")));
  EXPECT_FALSE(is_session_invalid(invalid_packet("USB-RS485 session invalid:")));
  EXPECT_FALSE(is_session_invalid(invalid_packet("usb-RS485 session invalid: x")));
  EXPECT_FALSE(is_session_invalid(config_error("USB-RS485 session invalid: x")));
}

}  // namespace
