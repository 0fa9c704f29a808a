// The smart outlet's pure pieces: frames and reply matching, the trace that hides secrets, which
// advertisements are outlets and their order, the settings that may not be written, the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ble/moko_outlet.hpp"

namespace halvora::core::ble {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = OutletLinkErrorKind;

// A frame is 0xED, a direction byte, a key, a length and then the payload; the first tests build
// such frames, match replies to a key and take values out of them. The scan tests feed made-up
// advertisements from props() through the outlet filter and the sort. The link tests check which
// writes are refused before sending and how errors are put into words. All of it is plain data in
// and out, with no radio or runtime.
TEST(OutletFrameTest, RequestFrames) {
  // A request without payload still carries its length byte, so the shortest frame is four bytes.
  EXPECT_EQ(build_outlet_frame(OutletDirection::Read, 0x02, {}), (Bytes{0xED, 0x00, 0x02, 0x00}));
  const Bytes pw{'1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(build_outlet_frame(OutletDirection::Write, 0x01, pw),
            (Bytes{0xED, 0x01, 0x01, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'}));
  // The length byte carries the low 8 bits.
  const Bytes big(256, 0xAB);
  // 256 is 0x100, so the length byte wraps to 0x00 while all 256 bytes still follow the four of
  // the header. The builder does not refuse this; validate_outlet_write does.
  auto f = build_outlet_frame(OutletDirection::Write, 0x70, big);
  EXPECT_EQ(f.size(), 260u);
  EXPECT_EQ(f[3], 0x00);
  // The 16-bit number fills the last four digits of the first group in the Bluetooth base UUID.
  EXPECT_EQ(outlet_uuid(0xAA03).text(), "0000aa03-0000-1000-8000-00805f9b34fb");
}

TEST(OutletFrameTest, ReplyMatchingAndValues) {
  // The three answers are independent: reply asks for the right key and a complete frame,
  // read_value ignores the key, and accepted looks for a write status of 1.
  struct Case {
    Bytes frame;
    std::uint8_t key;
    bool reply;
    std::optional<Bytes> read_value;
    bool accepted;
  };
  // The declared length decides: a frame that announces 3 bytes and carries 2 is no reply, while a
  // byte beyond the length is dropped. With a two-byte status of 01 00, the first byte alone makes
  // it accepted.
  const std::vector<Case> cases = {
      {{0xED, 0x00, 0x02, 0x02, 0x70, 0xB3}, 0x02, true, Bytes{0x70, 0xB3}, false},
      {{0xED, 0x00, 0x02, 0x02, 0x70, 0xB3, 0xFF}, 0x02, true, Bytes{0x70, 0xB3}, false},  // trailing byte
      {{0xED, 0x00, 0x02, 0x00}, 0x02, true, Bytes{}, false},                             // empty value
      {{0xED, 0x00, 0x02, 0x03, 0x70, 0xB3}, 0x02, false, std::nullopt, false},           // cut short
      {{0xED, 0x00, 0x03, 0x00}, 0x02, false, Bytes{}, false},                            // another key
      {{0xEE, 0x00, 0x02, 0x00}, 0x02, false, std::nullopt, false},                       // not a frame
      {{0xED, 0x00, 0x02}, 0x02, false, std::nullopt, false},                             // too short
      {{0xED, 0x01, 0x10, 0x01, 0x01}, 0x10, true, std::nullopt, true},                   // accepted
      {{0xED, 0x01, 0x10, 0x01, 0x00}, 0x10, true, std::nullopt, false},                  // refused
      {{0xED, 0x01, 0x10, 0x00}, 0x10, true, std::nullopt, false},                        // no status
      {{0xED, 0x01, 0x10, 0x02, 0x01, 0x00}, 0x10, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frame));
    EXPECT_EQ(is_outlet_reply(c.frame, c.key), c.reply);
    // Values are compared for read frames only. The size test comes first so that the two index
    // accesses stay in range.
    if (c.frame.size() >= 2 && c.frame[1] == 0x00 && c.frame[0] == 0xED) {
      EXPECT_EQ(outlet_read_value(c.frame), c.read_value);
    }
    EXPECT_EQ(outlet_write_accepted(c.frame), c.accepted);
  }
  // A read reply is no acceptance, and a write reply no value.
  EXPECT_FALSE(outlet_write_accepted(Bytes{0xED, 0x00, 0x10, 0x01, 0x01}));
  // The direction byte keeps the two apart: the payload 01 is a status in one frame and a value in
  // the other.
  EXPECT_EQ(outlet_read_value(Bytes{0xED, 0x01, 0x10, 0x01, 0x01}), std::nullopt);
}

TEST(OutletFrameTest, TraceHidesThePasswordAndTheAppKey) {
  const Bytes login{0xED, 0x01, 0x01, 0x08, 'S', 'e', 'c', 'r', 'e', 't', '4', '2'};
  // The four header bytes are shown and the password is reduced to its length, here 8 bytes.
  EXPECT_EQ(outlet_frame_trace(login), "ed010108+8B");
  const Bytes app_key_reply{0xED, 0x00, 0x04, 0x02, 0x5E, 0xC7};
  EXPECT_EQ(outlet_frame_trace(app_key_reply), "ed000402+2B");
  // For a key that is not secret, the payload appears in full after the header.
  EXPECT_EQ(outlet_frame_trace(Bytes{0xED, 0x00, 0x02, 0x02, 0x70, 0xB3}), "ed00020270b3");
}

platform::ble::PeripheralProperties props(std::uint8_t last, std::optional<std::string> name,
                                         std::optional<std::int16_t> rssi, std::optional<Bytes> outlet_data = {}) {
  platform::ble::PeripheralProperties p;
  p.address = {0xC0, 0x11, 0x22, 0x33, 0x44, last};
  p.local_name = std::move(name);
  p.rssi = rssi;
  // Every advertisement also carries data under another company number, so the tests show that
  // such data neither makes an outlet nor ends up in the entry.
  p.manufacturer_data[0x004C] = {0x02, 0x15};
  // An empty value still creates the map entry, which is different from having no outlet data at
  // all.
  if (outlet_data) p.manufacturer_data[kOutletCompanyId] = *outlet_data;
  return p;
}

TEST(OutletScanTest, WhichAdvertisementsAreOutlets) {
  // Either sign is enough: a name that starts with LW005-MP in any letter case, or data under
  // kOutletCompanyId, even when empty. "Kitchen" therefore counts because of its data, and
  // "XLW005-MP" fails because the match must be at the start.
  struct Case {
    std::optional<std::string> name;
    std::optional<Bytes> data;
    bool outlet;
  };
  const std::vector<Case> cases = {
      {"LW005-MP", std::nullopt, true},     {"lw005-mp-1234", std::nullopt, true}, {"Lw005-Mp", std::nullopt, true},
      {"LW005-M", std::nullopt, false},     {"XLW005-MP", std::nullopt, false},    {std::nullopt, std::nullopt, false},
      {std::nullopt, Bytes{}, true},        {"Kitchen", Bytes{1, 2}, true},         {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(no name)"));
    auto e = outlet_scan_entry(props(1, c.name, -50, c.data));
    ASSERT_EQ(e.has_value(), c.outlet);
    if (!e) continue;
    EXPECT_EQ(e->peripheral_id, "C0:11:22:33:44:01");
    EXPECT_EQ(e->name, c.name);
    // An outlet known by its name alone gets an empty value here, the same as one that sent empty
    // data.
    EXPECT_EQ(e->manufacturer_data, c.data.value_or(Bytes{}));
  }
}

TEST(OutletScanTest, StrongestFirstThoseWithoutSignalLastTiesInListOrder) {
  std::vector<OutletScanEntry> entries;
  const std::vector<std::optional<std::int16_t>> rssi = {std::nullopt, -70, -50, std::nullopt, -70, -90};
  for (std::size_t i = 0; i < rssi.size(); ++i)
    entries.push_back(*outlet_scan_entry(props(static_cast<std::uint8_t>(i), "LW005-MP", rssi[i])));
  // The sort must be stable: entries 1 and 4 share -70 and entries 0 and 3 have no signal, and
  // both pairs keep their list order.
  sort_outlet_entries(entries);
  std::vector<std::string> order;
  // The first fifteen characters, "C0:11:22:33:44:", are common to all, so the rest is the index
  // given to props().
  for (auto& e : entries) order.push_back(e.peripheral_id.substr(15));
  EXPECT_EQ(order, (std::vector<std::string>{"02", "01", "04", "05", "00", "03"}));
}

TEST(OutletScanTest, WindowIsClamped) {
  EXPECT_EQ(clamp_outlet_window(0), std::chrono::milliseconds(1000));
  EXPECT_EQ(clamp_outlet_window(2500), std::chrono::milliseconds(2500));
  EXPECT_EQ(clamp_outlet_window(60000), std::chrono::milliseconds(15000));
  // The limit has to be applied to the unsigned number. Turned into a signed count first, this
  // value would be -1 and end at the lower bound.
  EXPECT_EQ(clamp_outlet_window(UINT64_MAX), std::chrono::milliseconds(15000));
}

TEST(OutletLinkTest, SettingsThatMayNotBeWritten) {
  // Only the key and the payload length matter to the check, so the payload is all zeros.
  auto write = [](std::uint8_t key, std::size_t n) { return OutletWrite{key, Bytes(n, 0), false, std::nullopt}; };
  struct Case {
    std::vector<OutletWrite> writes;
    std::optional<OutletLinkError> error;
  };
  // The length must fit one byte, so 255 passes and 256 is refused. An empty list is allowed, as
  // is a write without payload.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{write(0x10, 255), write(0x61, 1), write(0x00, 0), write(0x05, 0)}, std::nullopt},
      {{write(0x10, 1), write(0x26, 1)}, OutletLinkError{Kind::Protocol, "key 0x26 is not a network setting"}},
      {{write(0x01, 8)}, OutletLinkError{Kind::Protocol, "key 0x01 is not a network setting"}},
      {{write(0x04, 16)}, OutletLinkError{Kind::Protocol, "key 0x04 is not a network setting"}},
      {{write(0xAB, 256)}, OutletLinkError{Kind::Protocol, "key 0xab payload is too long"}},
      // The first offending element counts.
      {{write(0x10, 300), write(0x02, 1)}, OutletLinkError{Kind::Protocol, "key 0x10 payload is too long"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(validate_outlet_write(cases[i].writes), cases[i].error);
  }
}

TEST(OutletLinkTest, ErrorKindsAndTheirLogForm) {
  const std::vector<std::pair<Kind, std::string>> names = {
      {Kind::NotFound, "not_found"}, {Kind::Connect, "connect"},           {Kind::Password, "password"},
      {Kind::Rejected, "rejected"},  {Kind::Timeout, "timeout"},           {Kind::Disconnected, "disconnected"},
      {Kind::Protocol, "protocol"}};
  for (auto& [k, name] : names) EXPECT_EQ(outlet_error_kind_name(k), name);
  // The log form spells the kind in capitalised words, unlike the lower-case names with
  // underscores above.
  EXPECT_EQ((OutletLinkError{Kind::Protocol, "this device is not an LW005-MP outlet"}.display()),
            "Protocol: this device is not an LW005-MP outlet");
  EXPECT_EQ((OutletLinkError{Kind::NotFound, "x"}.display()), "NotFound: x");
}

}  // namespace
}  // namespace halvora::core::ble
