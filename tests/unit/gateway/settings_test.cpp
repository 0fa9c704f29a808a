// The gateway settings with the reset pin, the image name rules, the look-up of the chosen disk and
// its label.
#include <gtest/gtest.h>

#include "core/gateway/gateway_sd.hpp"

namespace {

namespace gw = halvora::core::gateway;

// Checks the rules applied before a gateway card is written: the settings text with its reset pin,
// the image name, and the disk the person confirmed. Settings go through prepare_settings, which
// checks the text, merges the pin and limits the size; this constant is the smallest valid text
// the tests use. The disk tests build their entries with card and look them up by path or id
// together with the identity seen earlier. The tests work on values in memory and touch no real
// disk.
const std::string kGood = R"({"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"}})";

// Takes the text by value because prepare_settings empties its argument; the wipe then hits this
// copy and kGood stays usable.
std::string prepared(std::string text, std::optional<std::uint64_t> pin) {
  auto r = gw::prepare_settings(text, pin);
  return r ? *r : "ERROR " + r.error();
}

TEST(GatewaySettings, ResetPinIsMergedAndChecked) {
  // Pin 0 is a real pin and must be merged; only an absent pin means "leave the text alone". The
  // comparison is byte for byte, so the new member has to land at the end.
  EXPECT_EQ(prepared(kGood, 0), R"({"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"},"concentrator":{"resetPin":0}})");
  EXPECT_EQ(prepared(kGood, 27), R"({"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"},"concentrator":{"resetPin":27}})");
  // 28 is refused before the text is even parsed.
  EXPECT_EQ(prepared("not json", 28), "ERROR The reset pin must be a GPIO from 0 to 27.");
  // An earlier concentrator is replaced whole; other members keep their values and places.
  EXPECT_EQ(prepared(R"({"concentrator":{"model":"sx1302","resetPin":9},"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"cloud","x":1},"extra":[1,2]})", 5),
            R"({"concentrator":{"resetPin":5},"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"cloud","x":1},"extra":[1,2]})");
  // Without a pin the text goes as given, spacing and all.
  const std::string spaced = R"({ "version": 1, "gatewayEui": "0123456789abcdef", "target": {"kind": "edge"} })";
  EXPECT_EQ(prepared(spaced, std::nullopt), spaced);
}

TEST(GatewaySettings, EachCheckHasItsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", "The gateway settings are not valid JSON."},
      {"[1]", "The gateway settings are not a JSON object."},
      {R"({"version":1.0,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"}})", "The gateway settings are not version 1."},
      {R"({"version":"1","gatewayEui":"0123456789abcdef","target":{"kind":"edge"}})", "The gateway settings are not version 1."},
      {R"({"version":2,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"}})", "The gateway settings are not version 1."},
      {R"({"version":1,"gatewayEui":"0123456789ABCDEF","target":{"kind":"edge"}})", "The gateway EUI must be 16 lowercase hex characters."},
      {R"({"version":1,"gatewayEui":"0123456789abcde","target":{"kind":"edge"}})", "The gateway EUI must be 16 lowercase hex characters."},
      {R"({"version":1,"gatewayEui":"0123456789abcdeg","target":{"kind":"edge"}})", "The gateway EUI must be 16 lowercase hex characters."},
      {R"({"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"Edge"}})", "The gateway settings have no target."},
      {R"({"version":1,"gatewayEui":"0123456789abcdef","target":"edge"})", "The gateway settings have no target."},
      {R"({"version":1,"gatewayEui":"0123456789abcdef"})", "The gateway settings have no target."},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(prepared(text, std::nullopt), "ERROR " + want) << text;
    // With a pin the text must be refused as well, so merging cannot hide a fault in the settings.
    EXPECT_EQ(prepared(text, 3).rfind("ERROR ", 0), 0u) << text;
  }
  EXPECT_EQ(*gw::check_settings(kGood), "0123456789abcdef");
}

// The limit is 65,536 bytes, inclusive, and holds for the result. Pin 5 adds 30 bytes for the
// concentrator member, so the 65,520 bytes of the last case become 65,550 and are refused.
TEST(GatewaySettings, SizeLimitCountsTheMergedText) {
  // The filler is sized so that head, filler and tail add up to exactly total bytes; the tail
  // closes the string and the object.
  auto padded = [](std::size_t total, const std::string& tail) {
    std::string head = R"({"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"},"pad":")";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_EQ(prepared(padded(65536, "\"}"), std::nullopt).rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(prepared(padded(65537, "\"}"), std::nullopt), "ERROR The gateway settings are too large.");
  // 65,500 bytes given, over the limit once the pin is merged.
  EXPECT_EQ(prepared(padded(65520, "\"}"), 5), "ERROR The gateway settings are too large.");
}

TEST(GatewaySettings, ArgumentTextIsWiped) {
  // A named copy, because the test has to look at the argument after the call.
  std::string text = kGood;
  ASSERT_TRUE(gw::prepare_settings(text, 5).ok());
  EXPECT_TRUE(text.empty());
}

TEST(GatewayImageName, EndingsDecideRawOrCompressed) {
  // The number is the expected kind: 0 raw, 1 compressed, -1 refused. Capitals do not matter, a
  // bare ".wic" is enough, and a path ending in a slash has no file name to judge.
  const std::pair<const char*, int> cases[] = {
      {"/x/a.img", 0},  {"/x/a.wic", 0},      {"/x/A.WIC.GZ", 1}, {"/x/a.img.gz", 1},   {"a.Img.Gz", 1},
      {"/x/a.gz", -1},  {"/x/a.img.zip", -1}, {"/x/", -1},        {"", -1},             {"/x/a.img/", -1},
      {"/x/img", -1},   {"/x/.wic", 0},
  };
  for (const auto& [path, kind] : cases) {
    auto r = gw::classify_image_name(path);
    if (kind < 0) {
      ASSERT_FALSE(r.ok()) << path;
      EXPECT_EQ(r.error(), "Select a .img, .img.gz, .wic or .wic.gz image.");
    } else {
      ASSERT_TRUE(r.ok()) << path;
      EXPECT_EQ(r->compressed, kind == 1) << path;
    }
  }
}

// A disk that passes the checks unless a test changes it, so a refusal comes from the change
// alone.
gw::DiskInfo card(const std::string& id, const std::string& identity) {
  gw::DiskInfo d;
  d.id = id;
  d.device_path = "/dev/" + id;
  d.identity = identity;
  d.size_bytes = 31'914'983'424;
  d.removable = true;
  d.bus = "usb";
  return d;
}

TEST(GatewayDisk, ResolvedByPathOrIdWithItsIdentity) {
  std::vector<gw::DiskInfo> list{card("sdb", "one"), card("sdc", "two")};
  EXPECT_EQ(gw::resolve_listed_disk(list, "/dev/sdc", "two")->id, "sdc");
  EXPECT_EQ(gw::resolve_listed_disk(list, "sdc", "two")->id, "sdc");
  // The path is in the list but the identity is not the confirmed one, as when another card was
  // put in the same reader. That must stop the write.
  EXPECT_EQ(gw::resolve_listed_disk(list, "/dev/sdc", "one").error(),
            "/dev/sdc changed after you confirmed it. Nothing was written. Refresh the list, then try again.");
  EXPECT_EQ(gw::resolve_listed_disk(list, "/dev/sdd", "two").error(),
            "/dev/sdd is not in the disk list. Refresh the list, then try again.");
  // Path and identity still match, so being listed and confirmed is not enough: the disk must also
  // be suitable at this moment.
  list[1].writable = false;
  EXPECT_EQ(gw::resolve_listed_disk(list, "sdc", "two").error(),
            "/dev/sdc is read-only. Check the lock switch on the card.");
}

TEST(GatewayDisk, Label) {
  auto d = card("sdb", "x");
  d.model = "  Card Reader ";
  // Gigabytes are decimal: 31,914,983,424 bytes give 31.9.
  EXPECT_EQ(gw::disk_label(d), "Card Reader, 31.9 GB");
  d.model = "   ";
  // A model of spaces only counts as no name, and 134,217,728 bytes round to 0.1 GB.
  d.size_bytes = 134'217'728;
  EXPECT_EQ(gw::disk_label(d), "Unnamed disk, 0.1 GB");
}

}  // namespace
