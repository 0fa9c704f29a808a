/*
 * Pins the exact texts and edge cases of the core value types: error messages, the choice of
 * upload destination, action JSON, ingest defaults, serial and DevEUI checks, and the wiping of a
 * secret. Most tests walk a local table of inputs and expected results, so a new case is a new
 * row. The tests share no fixture or mutable global and can run in any order. Inside the upload
 * destination test, however, one target is edited step by step, so its blocks depend on those
 * before them.
 */
#include <gtest/gtest.h>

#include "base/secret.hpp"
#include "proto/device/core_error.hpp"
#include "proto/device/identity.hpp"
#include "core/types/records.hpp"

namespace halvora::core {
namespace {

// Serials print as upper-case hex padded to at least eight digits: 7 becomes 00000007, while the
// nine-digit 1E2000001 is not cut. The AdapterUnavailable row wraps another error's message and
// keeps both prefixes.
TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    const char* text;
  };
  const Case cases[] = {
      {CoreError::DeviceNotFound{0xE2000001}, "BLE device not found: serial E2000001"},
      {CoreError::DeviceNotFound{7}, "BLE device not found: serial 00000007"},
      {CoreError::DeviceNotFound{0x1E2000001ull}, "BLE device not found: serial 1E2000001"},
      {CoreError::ConnectionFailed{3, "connect timed out"}, "BLE connection failed after 3 attempts: connect timed out"},
      {CoreError::SyncStalled{8}, "BLE sync stalled after 8s"},
      {CoreError::ScanTimeout{}, "BLE scan timeout"},
      {CoreError::SyncCancelled{}, "BLE sync cancelled"},
      {CoreError::AdapterUnavailable{CoreError(CoreError::Ble{"no BLE adapter found"}).message()},
       "BLE adapter unavailable: BLE error: no BLE adapter found"},
      {CoreError::Pairing{"x"}, "BLE pairing failed: x"},
      {CoreError::Storage{"x"}, "storage error: x"},
      {CoreError::Http{HttpError{"timed out"}}, "HTTP request failed: timed out"},
      {CoreError::InvalidPacket{"x"}, "invalid packet: x"},
      {CoreError::Config{"x"}, "configuration error: x"},
      {CoreError::OtaVerification{"x"}, "OTA verification failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// A step's words and the failure under it read as one statement: a restated prefix is said once,
// anything else is kept whole after the prefix.
TEST(CoreError, CauseSaidOnce) {
  // The causes come from real CoreError messages, so rewording one of them in the library shows up
  // here as a failure to recognise the restated prefix.
  const std::string connection = CoreError(CoreError::ConnectionFailed{3, "the device did not answer"}).message();
  const std::string pairing = CoreError(CoreError::Pairing{"device rejected pairing credentials"}).message();
  const std::string missing = CoreError(CoreError::DeviceNotFound{0xA1000001}).message();
  const std::string ble = CoreError(CoreError::Ble{"read failed: x"}).message();
  // "BLE connection failed after 3 attempts: ..." under "connection failed" loses only "BLE ".
  // Under "live read failed", "BLE error: read failed: x" shrinks to "x", but the same words
  // without "BLE error: " stay whole. Matching ignores case, and an empty cause still leaves the
  // colon and space.
  struct Case {
    std::string prefix, cause, text;
  } cases[] = {
      {"connection failed", connection, "connection failed after 3 attempts: the device did not answer"},
      {"pairing failed", pairing, "pairing failed: device rejected pairing credentials"},
      {"device not found", missing, "device not found: serial A1000001"},
      {"connection failed", ble, "connection failed: BLE error: read failed: x"},
      {"live read failed", ble, "live read failed: x"},
      {"live read failed", "BLE error: read timed out after 10s", "live read failed: BLE error: read timed out after 10s"},
      {"live read failed", "BLE error: read failedx", "live read failed: BLE error: read failedx"},
      {"live read failed", "read failed: x", "live read failed: read failed: x"},
      {"device not found", CoreError(CoreError::ScanTimeout{}).message(), "device not found: BLE scan timeout"},
      // Only whole words restate: "connection failedx" and a bare "BLE connection failed" do not.
      {"connection failed", "BLE connection failedx", "connection failed: BLE connection failedx"},
      {"connection failed", "BLE connection failed", "connection failed: BLE connection failed"},
      {"pairing failed", "PAIRING FAILED: y", "pairing failed: y"},
      {"pairing failed", "", "pairing failed: "},
  };
  for (const auto& c : cases) EXPECT_EQ(with_cause(c.prefix, c.cause), c.text) << c.cause;
}

// Stands in for the origin comparison that upload_destination takes as a parameter. Here two URLs
// share an origin when their texts are equal.
bool same_origin_stub(const std::string& a, const std::string& b) { return a == b; }

TEST(StorageTarget, UploadDestination) {
  auto t = default_storage_target();
  EXPECT_EQ(t.timescale_api_url, "http://localhost:3001");

  // A project id made of blanks counts as absent, so the result is the no-target error and not
  // Cloud.
  t.project_id = "   ";
  auto none = upload_destination(t, same_origin_stub);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no storage target configured: sign in to Halvora Cloud, or connect an Edge server");

  t.project_id = "proj";
  // A blank region is likewise treated as unset and falls back to us-central1.
  t.region = "  ";
  auto cloud = upload_destination(t, same_origin_stub);
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(cloud->kind, UploadDestination::Kind::Cloud);
  EXPECT_EQ(cloud->region, "us-central1");

  t.project_id.reset();
  t.supabase_url = "https://edge.local";
  auto mismatch = upload_destination(t, same_origin_stub);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "Timescale proxy must share the authenticated Supabase origin");

  t.timescale_api_url = "https://edge.local";
  auto edge = upload_destination(t, same_origin_stub);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->kind, UploadDestination::Kind::Edge);
  EXPECT_EQ(edge->base_url, "https://edge.local");
}

// The whole string is compared, which fixes the key order and the absence of spaces. 0xE2000001
// must come out as 3791650817, a value that does not fit a signed 32-bit integer.
TEST(DeviceActionResult, CompactJsonInKeyOrder) {
  EXPECT_EQ(serialize_device_action_result({0xE2000001, "reset", true}),
            R"({"serialNumber":3791650817,"action":"reset","success":true})");
  EXPECT_EQ(serialize_device_action_result({0, "reset_adapter", true}),
            R"({"serialNumber":0,"action":"reset_adapter","success":true})");
}

// Persisting is on by default, whereas the configuration that the desktop's foreground service
// publishes has it off.
TEST(BleIngestSettings, Defaults) {
  auto s = default_ble_ingest_settings();
  EXPECT_EQ(s.source, "ble-desktop");
  EXPECT_EQ(s.batch_size, 10u);
  EXPECT_EQ(s.flush_interval_secs, 30u);
  EXPECT_EQ(s.stall_timeout_secs, 8u);
  EXPECT_EQ(s.connect_attempts, 3u);
  EXPECT_TRUE(s.persist_enabled);
}

TEST(Identity, DeviceKinds) {
  // The top byte alone decides the kind: A1 and A3 share kind 1, and a byte without a kind gives
  // 0. 0xA0FFFFFF sits directly below the A1 range and guards that boundary.
  const std::pair<std::uint32_t, int> cases[] = {
      {0xA1000001, 1}, {0xA3000001, 1}, {0xE1000000, 2}, {0xE2000000, 3}, {0xE3000000, 4}, {0xF1000000, 5},
      {0xA2000001, 6}, {0x00000000, 0}, {0xA0FFFFFF, 0}, {0xE4000000, 0}, {0xFF000000, 0},
  };
  for (auto [serial, kind] : cases) EXPECT_EQ(device_kind_from_serial(serial), kind) << std::hex << serial;
}

// The identity text uses the low 16 bits, so F1ABCDEF ends in CDEF. hex_lower keeps leading zeros,
// and hex_digits_only drops other characters but leaves the case as it was.
TEST(Identity, TextHelpers) {
  EXPECT_EQ(controller_identity_text(0xF100000A), "HALVORA-QEL-000A");
  EXPECT_EQ(controller_identity_text(0xF1ABCDEF), "HALVORA-QEL-CDEF");
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_lower(bytes), "00ab0f");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(hex_digits_only("AB-cd:12 xyz"), "ABcd12");
}

TEST(Identity, DevEuiMatchesSerial) {
  const std::int64_t serial = 0xF1123456;
  // Accepted forms differ in separators, including a UTF-8 no-break space; that literal is split
  // because a hex escape would otherwise swallow the digits 56. The last six digits must equal the
  // serial's low 24 bits, 123456, while the byte before them (44 or FF) is not compared.
  for (const char* eui : {"00-11-22-33-44-12-34-56", "00:11:22:33:44:12:34:56", " 0011 2233 4412 3456 ",
                          "0011223344123456", "00112233441234\xC2\xA0" "56", "00112233FF123456"}) {
    auto r = ensure_dev_eui_matches_serial(serial, eui);
    ASSERT_TRUE(r.ok()) << eui << ": " << r.error().message();
    EXPECT_EQ(r->serial_text, "F1123456");
    EXPECT_EQ(r->device_id, "F1123456");
  }
  EXPECT_EQ(ensure_dev_eui_matches_serial(serial, "0011223344123456")->dev_eui, "0011223344123456");
  // The returned DevEUI is normalised to lower case: AB comes back as ab.
  EXPECT_EQ(ensure_dev_eui_matches_serial(serial, "00112233AB123456")->dev_eui, "00112233ab123456");

  struct Bad {
    std::int64_t serial;
    const char* eui;
    const char* text;
  };
  // The expected serial in the mismatch text is F1 followed by the DevEUI's last six digits,
  // 123457. The range rows also carry the bad DevEUI "zz" and still report the serial, so the
  // serial range is checked first; 4294967296 is the first value past 32 bits.
  const Bad bad[] = {
      {serial, "0011223344123457",
       "invalid Controller inventory identity: Controller serial F1123456 does not match DevEUI 0011223344123457 "
       "(expected F1123457)"},
      {serial, "011223344123456", "invalid Controller inventory identity: DevEUI must contain exactly 16 hexadecimal characters"},
      {serial, "00112233441234567", "invalid Controller inventory identity: DevEUI must contain exactly 16 hexadecimal characters"},
      {serial, "001122334412345g", "invalid Controller inventory identity: DevEUI must contain exactly 16 hexadecimal characters"},
      {-1, "zz", "invalid Controller inventory identity: Controller serial number must fit an unsigned 32-bit value"},
      {4294967296ll, "zz", "invalid Controller inventory identity: Controller serial number must fit an unsigned 32-bit value"},
      {0xA1123456, "0011223344123456", "invalid Controller inventory identity: serial A1123456 is not a Controller"},
  };
  for (const auto& b : bad) {
    auto r = ensure_dev_eui_matches_serial(b.serial, b.eui);
    ASSERT_FALSE(r.ok()) << b.eui;
    EXPECT_EQ(r.error().message(), b.text);
  }
}

TEST(SecretString, ClearWipesWholeReserve) {
  // Starts long and then assigns something shorter, so bytes past the fifth could still hold the
  // old text; clear has to wipe by capacity, not by current length.
  SecretString s("a much longer secret value");
  s.assign("short");
  EXPECT_EQ(s.view(), "short");
  s.clear();
  // Every byte of the reserved buffer, including those the longer content used, is zero.
  for (std::size_t i = 0; i < s.capacity(); ++i) EXPECT_EQ(s.data()[i], 0) << i;
}

}  // namespace
}  // namespace halvora::core
