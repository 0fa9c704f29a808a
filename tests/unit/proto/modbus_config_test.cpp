// Canonical Modbus configuration: reading, code conversion, validation and the canonical body.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "proto/controller_modbus_config.hpp"
#include "proto/controller_output_bind.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::proto {
namespace {

using json = nlohmann::json;
using test::hex;

// Limits that the minimal configuration meets, returned as a new object so that a test can tighten
// one of them without affecting others. In supportedWriteFunctions bit n stands for function n,
// hence the shifts by 5, 6, 15 and 16.
json caps() {
  return {{"maxDevices", 16},        {"maxProfiles", 8},           {"maxEntriesPerProfile", 64},
          {"maxActiveReads", 64},    {"maxPoints", 64},            {"maxBodyBytes", 1024},
          {"supportedReadFunctions", 0x1E}, {"supportedWriteFunctions", (1 << 5) | (1 << 6) | (1 << 15) | (1 << 16)},
          {"supportedValueKinds", 0xFE}, {"supportedAccess", 0x0E}, {"maxPages", 0},
          {"maxPageBytes", 0},       {"maxWriteQueue", 4},         {"features", 2 | 4 | 8 | 16},
          {"maxTotalEntries", 256},  {"maxRangedEntries", 16}};
}

// A read-only holding-register u16 entry.
json entry(int id, int address = 0) {
  // The keys "minimum" and "maximum" are left out because they are optional, and a test that needs
  // a limit adds it. With access 1 and writeFunction 0 the entry is read-only, so a test that
  // makes it writable has to change both, or it gets AccessMismatch.
  return {{"id", id},           {"enabled", true},     {"address", address}, {"span", 1},
          {"readFunction", 3},  {"writeFunction", 0},  {"access", 1},        {"valueKind", 1},
          {"wordOrder", 0},     {"bitSource", 0},      {"bitOffset", 0},     {"bitWidth", 0},
          {"verification", 0},  {"vendorSequenceId", 0}, {"scale", 1.0},    {"offset", 0.0},
          {"tolerance", 0.0},   {"pollIntervalMs", 1000}};
}

// Callers pass entries as a braced list of objects, which the JSON library turns into an array
// because the elements are not name and value pairs.
json profile(int id, json entries) {
  return {{"id", id}, {"presetId", 7}, {"revision", 1}, {"entries", std::move(entries)}};
}

// Bit n of the mask selects the entry with id n for active reading. JSON carries the 64 bits as
// two 32-bit halves: bits 1 and 5 give low 34 and high 0, while bit 63 gives low 0 and high
// 2147483648.
json device(int id, int slave, int profile_id, std::uint64_t mask) {
  return {{"id", id}, {"slaveAddress", slave}, {"profileId", profile_id}, {"enabled", true},
          {"activeReadMask", {{"low", mask & 0xFFFFFFFF}, {"high", mask >> 32}}}};
}

// A point names a device and an entry id. The entry is one of the profile that the device uses, so
// the same entry id can mean different entries on different devices.
json point(int id, int device_id, int entry_id) { return {{"id", id}, {"deviceId", device_id}, {"entryId", entry_id}}; }

// The base that most tests change: device 1 at slave address 10 uses profile 1, its mask 1 selects
// entry 0, and point 1 refers to that entry. The ids depend on each other, so changing one here
// means changing the others too.
json one_of_each() {
  return {{"generation", 5},
          {"profiles", {profile(1, {entry(0)})}},
          {"devices", {device(1, 10, 1, 1)}},
          {"points", {point(1, 1, 0)}}};
}

// Folds the result into one string, so that success and each message can be compared in the same
// way.
std::string compile_error(const json& config, const json& capabilities = caps()) {
  auto r = compile_modbus_config(config, capabilities);
  return r.ok() ? "ok" : r.error();
}

TEST(ModbusConfig, EmptyAndMinimalBodies) {
  json empty = {{"generation", 0}, {"profiles", json::array()}, {"devices", json::array()}, {"points", json::array()}};
  auto body = compile_modbus_config(empty, caps());
  ASSERT_TRUE(body.ok()) << body.error();
  // Twelve bytes: eight leading bytes, one byte each for the profile and device counts, and two
  // for the point count. Generation 0 is accepted here only because the configuration is empty;
  // the last check shows it refused once there is content.
  EXPECT_EQ(hex(*body), "514d4f4400000000" "00" "00" "0000");
  auto one = compile_modbus_config(one_of_each(), caps());
  ASSERT_TRUE(one.ok()) << one.error();
  // Nine bytes up to the first profile, 10 for the profile, 40 for its entry, 1 for the device
  // count, 2 for the point count, and 18 for the device and point records together.
  // ValidationRules relies on this total: a limit of 79 refuses the body and 80 accepts it.
  EXPECT_EQ(one->size(), 80u);
  json gen0 = one_of_each();
  gen0["generation"] = 0;
  EXPECT_EQ(compile_error(gen0), "canonical Modbus config rejected: GenerationInvalid");
}

// The body must not depend on how the caller orders the arrays, so that equal configurations give
// equal bytes. Here profile 9 is listed before 2 and entry 5 before 1, and the output has to sort
// both.
TEST(ModbusConfig, CanonicalOrderWhateverTheArrayOrder) {
  json a = {{"generation", 9},
            {"profiles", {profile(9, {entry(5, 10), entry(1, 20)}), profile(2, {entry(0)})}},
            {"devices", {device(4, 11, 9, (1ull << 5) | (1ull << 1)), device(3, 12, 2, 1)}},
            {"points", {point(7, 4, 5), point(2, 4, 1), point(3, 3, 0)}}};
  json b = a;
  std::swap(b["profiles"][0], b["profiles"][1]);
  // After the swap above, profile 9 sits at index 1. It is the one with two entries, so the index
  // depends on the order of these lines.
  std::swap(b["profiles"][1]["entries"][0], b["profiles"][1]["entries"][1]);
  std::swap(b["devices"][0], b["devices"][1]);
  std::swap(b["points"][0], b["points"][2]);
  auto ba = compile_modbus_config(a, caps());
  auto bb = compile_modbus_config(b, caps());
  ASSERT_TRUE(ba.ok()) << ba.error();
  ASSERT_TRUE(bb.ok()) << bb.error();
  EXPECT_EQ(*ba, *bb);
  // Records start at fixed distances: profile 2 at byte 9, profile 9 at 9 + 10 + 40 = 59, and its
  // first entry at 69, after its own 10 bytes.
  const auto& body = *ba;
  EXPECT_EQ(body[9], 2);             // first profile written is id 2
  EXPECT_EQ(body[9 + 10 + 40], 9);   // then id 9
  EXPECT_EQ(body[9 + 10 + 40 + 10], 1);  // whose entry 1 comes before entry 5
}

TEST(ModbusConfig, RecordLayouts) {
  json c = one_of_each();
  // A minimum of 0.0 cannot be told from an absent one by its value, so a flag in the entry's
  // second byte has to tell them apart. It is 3 here and 1 for the plain configuration at the end.
  c["profiles"][0]["entries"][0]["minimum"] = 0.0;
  c["devices"][0]["activeReadMask"] = {{"low", 1}, {"high", 2147483648u}};
  // The mask above selects bits 0 and 63, the two ends of its range. Entry 63 must therefore
  // exist, and it needs a point as well, or validation would refuse the configuration before any
  // layout is checked.
  c["profiles"][0]["entries"].push_back(entry(63, 5));
  c["points"].push_back(point(2, 1, 63));
  auto body = compile_modbus_config(c, caps());
  ASSERT_TRUE(body.ok()) << body.error();
  const std::size_t entry0 = 9 + 10;
  EXPECT_EQ((*body)[entry0 + 1], 1 | 2);  // enabled, minimum present, no maximum
  EXPECT_EQ(hex(std::vector<std::uint8_t>(body->begin() + entry0 + 24, body->begin() + entry0 + 32)),
            "0000000000000000");
  // With two entries the device record starts at 9 + 10 + 80 + 1 = 100. Its mask begins five bytes
  // in, low half first and each half little-endian, so bit 0 shows as the leading 01 and bit 63 as
  // the closing 80.
  const std::size_t dev = 9 + 10 + 80 + 1;
  EXPECT_EQ(hex(std::vector<std::uint8_t>(body->begin() + dev + 5, body->begin() + dev + 13)), "0100000000000080");
  json no_min = one_of_each();
  auto plain = compile_modbus_config(no_min, caps()).value();
  EXPECT_EQ(plain[entry0 + 1], 1);
}

// Wake failures share the status InvalidArgument with other rules, so the message alone does not
// tell which limit was hit. The dumped wake value in the failure output does.
TEST(ModbusConfig, WakeRules) {
  struct Case { json wake; std::string result; };
  const Case cases[] = {
      {nullptr, "ok"},
      {{{"settleMs", 0}, {"attempts", 3}}, "ok"},
      {{{"settleMs", 30001}, {"attempts", 3}}, "canonical Modbus config rejected: InvalidArgument"},
      {{{"settleMs", 100}, {"attempts", 1}}, "canonical Modbus config rejected: InvalidArgument"},
      {{{"settleMs", 500}, {"attempts", 0}}, "canonical Modbus config rejected: InvalidArgument"},
      {{{"settleMs", 500}, {"attempts", 9}}, "canonical Modbus config rejected: InvalidArgument"},
  };
  for (const auto& c : cases) {
    json cfg = one_of_each();
    // The null case stores a key that is present but null, which must be accepted just as a
    // missing key is.
    cfg["profiles"][0]["wake"] = c.wake;
    EXPECT_EQ(compile_error(cfg), c.result) << c.wake.dump();
  }
}

// Three stages fail with different texts. A wrong shape or type gives "invalid canonical Modbus
// config", an unknown code names the field and ends in InvalidEnum, and a broken rule gives
// "rejected" with a status.
TEST(ModbusConfig, ReadingAndConversionMessages) {
  json extra = one_of_each();
  extra["profiles"][0]["entries"][0]["colour"] = 1;
  // Searching backwards from position 0 can match only at the start, so this compares a prefix and
  // leaves the rest of the field list open.
  EXPECT_EQ(compile_error(extra).rfind("invalid canonical Modbus config: unknown field `colour`, expected one of `id`", 0),
            0u);
  json no_points = one_of_each();
  no_points.erase("points");
  EXPECT_EQ(compile_error(no_points), "invalid canonical Modbus config: missing field `points`");
  json wide = one_of_each();
  // 300 does not fit a u8, so reading already fails. The 248 used in ValidationRules does fit, and
  // is refused later as AddressRange.
  wide["devices"][0]["slaveAddress"] = 300;
  EXPECT_EQ(compile_error(wide), "invalid canonical Modbus config: invalid value: integer `300`, expected u8");
  json text = one_of_each();
  text["generation"] = "5";
  EXPECT_EQ(compile_error(text), "invalid canonical Modbus config: invalid type: string \"5\", expected u32");
  json array_form = one_of_each();
  // A record may also be an array of its values in field order, here id, deviceId and entryId. All
  // three are then required, as the shorter array shows.
  array_form["points"][0] = json::array({1, 1, 0});
  EXPECT_EQ(compile_error(array_form), "ok");
  array_form["points"][0] = json::array({1, 1});
  EXPECT_EQ(compile_error(array_form),
            "invalid canonical Modbus config: invalid length 2, expected struct JsonPoint with 3 elements");
  // Capabilities have their own message prefix, which tells the caller which of the two inputs was
  // wrong.
  json bad_caps = caps();
  bad_caps.erase("features");
  EXPECT_EQ(compile_error(one_of_each(), bad_caps), "invalid canonical Modbus capabilities: missing field `features`");

  struct Conv { const char* field; int value; };
  // Each value fits its integer type but is no code of that field. Function 5 is a write and so
  // not valid for reading, and function 3 is a read and so not valid for writing.
  for (auto c : {Conv{"readFunction", 5}, Conv{"access", 0}, Conv{"writeFunction", 3}, Conv{"valueKind", 8},
                 Conv{"wordOrder", 4}, Conv{"bitSource", 3}, Conv{"verification", 4}}) {
    json cfg = one_of_each();
    cfg["profiles"][0]["entries"][0][c.field] = c.value;
    EXPECT_EQ(compile_error(cfg), "canonical Modbus field '" + std::string(c.field) + "' has invalid value " +
                                      std::to_string(c.value) + " (InvalidEnum)");
  }
}

// Applies a change to the minimal configuration and expects the named status.
struct Rule {
  // The bare status name, or "ok" when the change must still be accepted. The loop adds the common
  // message prefix.
  const char* status;
  // Receives the configuration first and the capabilities second, both to be changed in place.
  std::function<void(json&, json&)> change;
};

TEST(ModbusConfig, ValidationRules) {
  // The explicit return type matters: without it the lambda would return a copy, and the changes
  // would never reach the configuration.
  auto E = [](json& c) -> json& { return c["profiles"][0]["entries"][0]; };
  // Several rows come in pairs around a limit. Address 65535 is valid with span 1, but span 2
  // would reach past the last register. Entry id 64 is refused because the mask has bits 0 to 63
  // only. Mask 3 selects entry 1, which the profile does not have.
  const Rule rules[] = {
      {"ok", [](json&, json&) {}},
      {"CapabilityInvalid", [](json&, json& k) { k["maxPages"] = 2; }},
      {"CapabilityInvalid", [](json&, json& k) { k["features"] = 32; }},
      {"CapabilityInvalid", [](json&, json& k) { k["supportedAccess"] = 1; }},
      {"TooManyProfiles", [](json& c, json& k) { c["profiles"].push_back(profile(2, {entry(0)})); k["maxProfiles"] = 1; }},
      {"BodyTooLarge", [](json&, json& k) { k["maxBodyBytes"] = 79; }},
      {"ok", [](json&, json& k) { k["maxBodyBytes"] = 80; }},
      {"AddressRange", [&](json& c, json&) { E(c)["address"] = 65535; E(c)["span"] = 2; E(c)["valueKind"] = 3; }},
      {"ok", [&](json& c, json&) { E(c)["address"] = 65535; }},
      {"SpanMismatch", [&](json& c, json&) { E(c)["valueKind"] = 3; }},
      {"SpanMismatch", [&](json& c, json&) {
         // Span 2 suits value kind 3, but function 6 writes a single register, so the mismatch now
         // comes from the write side.
         E(c)["valueKind"] = 3; E(c)["span"] = 2; E(c)["writeFunction"] = 6; E(c)["access"] = 3; }},
      {"AccessMismatch", [&](json& c, json&) { E(c)["writeFunction"] = 6; }},
      {"PollInterval", [&](json& c, json&) { E(c)["readFunction"] = 0; E(c)["writeFunction"] = 6; E(c)["access"] = 2; }},
      {"NonFinite", [&](json& c, json&) { E(c)["scale"] = 1e39; }},
      {"RangeInvalid", [&](json& c, json&) { E(c)["minimum"] = 5; E(c)["maximum"] = 1; }},
      {"RangeInvalid", [&](json& c, json&) { E(c)["tolerance"] = -1; }},
      {"BitRange", [&](json& c, json&) { E(c)["bitWidth"] = 1; }},
      {"VerificationInvalid", [&](json& c, json&) { E(c)["verification"] = 1; }},
      {"VendorSequenceUnsupported", [&](json& c, json&) { E(c)["verification"] = 3; }},
      {"ReservedId", [&](json& c, json&) { E(c)["id"] = 64; }},
      {"MaskSelectsUnreadable", [&](json& c, json&) { E(c)["enabled"] = false; }},
      {"MaskOutsideProfile", [](json& c, json&) { c["devices"][0]["activeReadMask"]["low"] = 3; }},
      {"UnreferencedProfile", [](json& c, json&) { c["profiles"].push_back(profile(2, {entry(0)})); }},
      {"MissingProfile", [](json& c, json&) { c["devices"][0]["profileId"] = 4; }},
      {"AddressRange", [](json& c, json&) { c["devices"][0]["slaveAddress"] = 248; }},
      {"AddressConflict", [](json& c, json&) { c["devices"].push_back(device(2, 10, 1, 0)); }},
      {"DuplicateId", [](json& c, json&) { c["devices"].push_back(device(1, 11, 1, 0)); }},
      {"ReservedId", [](json& c, json&) { c["points"][0]["id"] = 61440; }},
      {"InvalidArgument", [](json& c, json&) { c["points"] = json::array(); }},
      {"InvalidArgument", [](json& c, json&) { c["devices"][0]["enabled"] = false; }},
      {"DuplicateId", [](json& c, json&) { c["points"].push_back(point(2, 1, 0)); }},
      {"TooManyActiveReads", [](json& c, json& k) {
         // Both entries are selected and both have a point, so the limit of one active read is
         // what the configuration breaks.
         c["profiles"][0]["entries"].push_back(entry(1, 1));
         c["devices"][0]["activeReadMask"]["low"] = 3;
         c["points"].push_back(point(2, 1, 1));
         k["maxActiveReads"] = 1;
       }},
  };
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    // Fresh copies for each rule keep one change from leaking into the next.
    json c = one_of_each();
    json k = caps();
    rules[i].change(c, k);
    auto r = compile_modbus_config(c, k);
    std::string got = r.ok() ? "ok" : r.error();
    std::string want = std::string(rules[i].status) == "ok" ? "ok" : "canonical Modbus config rejected: " +
                                                                        std::string(rules[i].status);
    // The index is needed to find a failing row, since several rows expect the same status.
    EXPECT_EQ(got, want) << "rule " << i;
  }
}

TEST(ModbusConfig, OverlapAndPointsOfWritableEntries) {
  json c = one_of_each();
  c["profiles"][0]["entries"].push_back(entry(1, 0));  // same registers, both read-only with function 3
  c["devices"][0]["activeReadMask"]["low"] = 3;
  c["points"].push_back(point(2, 1, 1));
  EXPECT_EQ(compile_error(c), "ok");
  // Starts from the configuration just accepted and makes one of the two entries writable. Sharing
  // registers is allowed while both only read, and refused once one of them can write.
  json rw = c;
  rw["profiles"][0]["entries"][1]["writeFunction"] = 6;
  rw["profiles"][0]["entries"][1]["access"] = 3;
  EXPECT_EQ(compile_error(rw), "canonical Modbus config rejected: AddressOverlap");

  // An enabled writable entry needs a point even when it is not read actively.
  json w = one_of_each();
  // A write-only entry: no read function, access 2 and no polling. The interval must be 0 here,
  // because ValidationRules shows that one without a read function is refused as PollInterval.
  json writable = entry(2, 40);
  writable["readFunction"] = 0;
  writable["writeFunction"] = 6;
  writable["access"] = 2;
  writable["pollIntervalMs"] = 0;
  w["profiles"][0]["entries"].push_back(writable);
  EXPECT_EQ(compile_error(w), "canonical Modbus config rejected: InvalidArgument");
  w["points"].push_back(point(9, 1, 2));
  EXPECT_EQ(compile_error(w), "ok");
  // Mask 5 selects entries 0 and 2, and entry 2 has no read function.
  w["devices"][0]["activeReadMask"]["low"] = 5;
  EXPECT_EQ(compile_error(w), "canonical Modbus config rejected: MaskSelectsUnreadable");
}

TEST(ModbusConfig, BodySizeOverflow) {
  // The smallest entry count whose size at 40 bytes each no longer fits size_t. With 64 bits the
  // product would wrap round to 24 and pass for a tiny body, so the overflow has to be caught
  // before the limit is compared.
  std::size_t counts[] = {std::size_t(-1) / 40 + 1};
  EXPECT_EQ(modbus_body_size(counts, 0, 0).error(), ModbusConfigStatus::BodyTooLarge);
  std::size_t one[] = {1};
  // One profile with one entry, one device and one point must give the size of the body compiled
  // from one_of_each().
  EXPECT_EQ(*modbus_body_size(one, 1, 1), 80u);
}

TEST(OutputBindTable, EncoderRefusesWithoutWriting) {
  std::array<OutputBinding, 4> entries{};
  std::vector<std::uint8_t> out(36, 0xEE);
  ASSERT_EQ(*encode_output_bind_table(entries, out), 36u);
  EXPECT_EQ(hex(out).substr(0, 12), "514f42440204");
  // One byte short of the 36 that the four bindings need.
  std::vector<std::uint8_t> small(35, 0xEE);
  EXPECT_EQ(encode_output_bind_table(entries, small).error(), OutputBindError::BufferTooSmall);
  // The last binding is the bad one. An encoder that wrote while it checked would already have
  // changed the buffer by then, which the comparison with the untouched bytes would show.
  entries[3].kind = 5;
  std::vector<std::uint8_t> untouched(36, 0xEE);
  EXPECT_EQ(encode_output_bind_table(entries, untouched).error(), OutputBindError::BadProto);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(36, 0xEE));
  EXPECT_EQ(output_bind_error_name(OutputBindError::BadProto), "BadProto");
}

}  // namespace
}  // namespace halvora::proto
