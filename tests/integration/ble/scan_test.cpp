// Discovery against the BlueZ look-alike: scan windows, decoding of each payload form, refusals,
// the search across windows and the clean-up of abandoned scans.
#include <algorithm>
#include <set>
#include <thread>

#include "core/async/timeout.hpp"
#include "tests/integration/ble/ble_fixture.hpp"

namespace halvora::test {
namespace {

using namespace std::chrono_literals;
using core::CoreError;
using core::ble::DiscoveredDevice;
using nlohmann::json;

// Long enough that the simulator is heard within it on a loaded machine.
constexpr auto kWindow = 1s;

// Runs the library's Bluetooth discovery against a simulated BlueZ and checks three things: the
// returned records, the captured log lines and the simulator's own counters. A test first starts
// the simulator from a JSON device list, then opens the adapter and runs a window, a full
// discovery or a target search to its end. A LogCapture has to exist before the call whose
// messages it counts. Counters are read after the call returns, or after a polled log line where
// clean-up goes on in the background.
const DiscoveredDevice* by_serial(const std::vector<DiscoveredDevice>& list, std::uint64_t serial) {
  auto it = std::find_if(list.begin(), list.end(), [&](auto& d) { return d.serial_number == serial; });
  // The pointer aims into the caller's vector, so it is good while that vector lives unchanged. An
  // absent serial gives null, which is why callers assert on the result before they read through
  // it.
  return it == list.end() ? nullptr : &*it;
}

class ScanTest : public BleSimTest {};

// Payload lengths 23, 24 and 27 decode into three records. The 25-byte advertiser is heard and
// counted, but its decoding fails, and that failure must cost its own record and nothing else.
TEST_F(ScanTest, WindowDecodesEachPayloadFormAndRefusesA25ByteAdvertiser) {
  start({{"devices",
          {sensor("C0:12:34:56:78:01", 0xA1000001,
                  {{"firmware_major", 3}, {"firmware_minor", 1}, {"firmware_patch", 2}, {"battery", 87},
                   {"air_temp", 22}, {"humidity", 55}, {"vpd", 1.234}, {"co2", 415}, {"word_13", 0x0102},
                   {"byte_15", 7}, {"byte_16", 9}, {"region", 6}, {"low_nibble_17", 2}, {"interval", 15},
                   {"substrate", 2}, {"pair_status", 1}, {"network", 5}, {"high_nibble_20", 3},
                   {"point_count", 1200}, {"length", 23}}),
           sensor("C0:12:34:56:78:02", 0xE2000002,
                  {{"firmware_major", 4}, {"firmware_minor", 0}, {"firmware_patch", 15}, {"region", 0},
                   {"network", 0}, {"substrate", 15}, {"length", 24}, {"byte_23", 0x5A}}),
           sensor("C0:12:34:56:78:03", 0xF1000003,
                  {{"firmware_major", 2}, {"firmware_minor", 15}, {"firmware_patch", 0}, {"region", 9},
                   {"network", 2}, {"substrate", 5}, {"length", 27}, {"hundredths_23", nullptr},
                   {"hundredths_25", 100.0}}),
           sensor("C0:12:34:56:78:04", 0xA1000004, {{"length", 25}})}}});
  LogCapture logs;
  auto adapter = central();
  ASSERT_TRUE(adapter);
  auto found = run(core::ble::discover_devices(adapter, kWindow));
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 3u);

  DiscoveredDevice a;
  a.serial_number = 0xA1000001;
  a.hex_serial_number = "A1000001";
  a.firmware_version = "3.1.2";
  a.firmware_major = 3;
  // Minor and patch share one byte, with the patch in the high nibble: patch 2 and minor 1 give
  // 0x21, while the version text still reads 3.1.2.
  a.firmware_minor_patch = 0x21;
  a.battery_level = 87;
  a.air_temp = 22;
  a.humidity = 55;
  a.vpd = 1.234;
  a.co2 = 415;
  a.adv_word_13 = 0x0102;
  a.adv_byte_15 = 7;
  a.adv_byte_16 = 9;
  // The raw byte is kept beside its two halves: region 6 in the high nibble and 2 in the low one
  // make 0x62.
  a.adv_byte_17 = 0x62;
  a.lora_region_code = 6;
  a.adv_low_nibble_17 = 2;
  a.lora_region_name = "EU868";
  a.lora_interval = 15;
  a.substrate = "coco";
  a.pair_status = 1;
  a.lora_network_code = 5;
  a.lora_network_name = "CHIRPSTACK";
  a.adv_high_nibble_20 = 3;
  a.point_count = 1200;
  a.peripheral_id = "C0:12:34:56:78:01";
  ASSERT_NE(by_serial(*found, 0xA1000001), nullptr);
  // Comparing whole records also covers what was not assigned above: the optional fields of the
  // longer payload forms have to stay at their defaults for a 23-byte payload.
  EXPECT_EQ(*by_serial(*found, 0xA1000001), a);

  auto* b = by_serial(*found, 0xE2000002);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->hex_serial_number, "E2000002");
  // Patch 15 is the largest value a nibble holds, so this catches a decoder that cuts or swaps the
  // halves.
  EXPECT_EQ(b->firmware_version, "4.0.15");
  EXPECT_TRUE(b->fw4_flag_a && b->fw4_flag_b && b->fw4_flag_c);
  EXPECT_EQ(b->adv_byte_23, std::optional<std::uint8_t>(0x5A));
  // The 24-byte form carries a single extra byte, so the two hundredths values of the 27-byte form
  // must stay empty rather than be read from beyond the end.
  EXPECT_FALSE(b->adv_hundredths_23 || b->adv_hundredths_25);
  // Code 0 for region and network still yields a name, the text UNKNOWN, and not an empty string.
  EXPECT_EQ(b->lora_region_name, "UNKNOWN");
  EXPECT_EQ(b->lora_network_name, "UNKNOWN");
  // Substrate 15 is reported as unconfigured, whereas the unlisted code 5 of the next sensor
  // becomes unknown. The two texts must not be merged.
  EXPECT_EQ(b->substrate, std::optional<std::string>("unconfigured"));
  EXPECT_EQ(b->peripheral_id, "C0:12:34:56:78:02");

  auto* c = by_serial(*found, 0xF1000003);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->firmware_version, "2.15.0");
  EXPECT_FALSE(c->fw4_flag_a);
  EXPECT_FALSE(c->adv_byte_23);
  // The simulator was given null for this value and 100.0 for its neighbour. A missing reading
  // decodes to an empty optional without disturbing the one that follows it.
  EXPECT_FALSE(c->adv_hundredths_23);
  EXPECT_EQ(c->adv_hundredths_25, std::optional<double>(100.0));
  EXPECT_EQ(c->lora_region_name, "US915");
  EXPECT_EQ(c->lora_network_name, "HALVORA");
  EXPECT_EQ(c->substrate, std::optional<std::string>("unknown"));

  // The refusal is logged once and names the length the decoder wanted, 27, against the 25 it got.
  // Discovery as a whole still succeeds.
  EXPECT_EQ(logs.count("failed to parse advertising from Halvora device: invalid packet: invalid advertising "
                       "payload: input ended at offset 0: need 27 bytes, have 25"),
            1u);
  // The refused advertiser remains in both peripheral totals, so 4 heard and 3 parsed differ by
  // exactly that one.
  EXPECT_TRUE(logs.contains("scan complete total_peripherals=4 halvora_peripherals=4 parsed_devices=3"));
  EXPECT_TRUE(logs.contains("BLE scan started, window = 1s"));
  auto stats = sim_->stats();
  // discover_devices has returned by now, so discovery must already be off: the stop belongs to
  // the call and is not left for later.
  EXPECT_FALSE(stats["adapters"]["hci0"]["discovering"].get<bool>());
  // The listing carried every device's properties: none was read again on its own.
  for (auto& [address, device] : stats["devices"].items()) EXPECT_EQ(device["properties"], 0) << address;
}

// Being counted as a Halvora peripheral and being decoded are separate matters. One of five
// peripherals counts by its name, yet two records come out, because the unnamed advertisers at
// ...:03 and ...:04 decode as well and share one serial.
TEST_F(ScanTest, NameOnlyCountsAndTheFirstRecordOfASerialWins) {
  start({{"devices",
          {{{"address", "C0:00:00:00:00:01"}, {"name", "HALVORA-1"}, {"advert", {{"serial", 0xA1000010}}}},
           {{"address", "C0:00:00:00:00:02"}, {"name", "Halvora sensor"}, {"manufacturer_data", {{"76", "0102"}}}},
           {{"address", "C0:00:00:00:00:03"}, {"advert", {{"serial", 0xA1000011}, {"battery", 10}}}},
           {{"address", "C0:00:00:00:00:04"}, {"advert", {{"serial", 0xA1000011}, {"battery", 20}}}},
           {{"address", "C0:00:00:00:00:05"}, {"name", "Other"}, {"manufacturer_data", {{"0xFFFF", "0102"}}}}}}});
  LogCapture logs;
  // A bare window does no filtering: the peripheral named Other is in the total and in seen_ids,
  // which holds address texts.
  auto scanned = run(core::ble::scan_window(central(), kWindow));
  ASSERT_TRUE(scanned.ok());
  ASSERT_EQ(scanned->total_peripherals, 5u);
  EXPECT_EQ(scanned->seen_ids.size(), 5u);
  EXPECT_TRUE(scanned->seen_ids.count("C0:00:00:00:00:03"));

  auto found = run(core::ble::discover_devices(central(), kWindow));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  // The first properties read decides between the two records of one serial; reads complete in
  // list order here, so the device at ...:03 wins.
  auto* dup = by_serial(*found, 0xA1000011);
  ASSERT_NE(dup, nullptr);
  // Battery level and address must come from the same advertiser: 10 belongs to ...:03 and 20 to
  // ...:04. A record mixed from both would fail here.
  EXPECT_EQ(dup->peripheral_id, std::string("C0:00:00:00:00:0") + (dup->battery_level == 10 ? "3" : "4"));
  EXPECT_NE(by_serial(*found, 0xA1000010), nullptr);
  EXPECT_TRUE(logs.contains("halvora_peripherals=1 parsed_devices=2"));
  // The capture spans both the bare window and the discovery above, so a count of one means that
  // just one of the two may write this line.
  EXPECT_EQ(logs.count("found Halvora-like peripheral"), 1u);
  EXPECT_TRUE(logs.contains("advertising packet too short: 2 bytes (need 23)"));
}

// Another client (a settings panel) keeps discovery running: BlueZ knows both sensors already and
// announces a known device again only for an advertisement that changed, unless a discovering client
// asked for duplicates. The window asks for them, so both sensors are heard and listed.
TEST_F(ScanTest, SensorsAreHeardWhileAnotherClientKeepsDiscovering) {
  start({{"devices", {sensor("C0:12:34:56:78:01", 0xA1000001), sensor("C0:12:34:56:78:02", 0xE2000001)}}});
  ScanningClient panel(*sim_);
  // Both sensors must be known to the simulator before our own window opens. Otherwise they would
  // be announced as new devices and the test would pass without the duplicates filter.
  ASSERT_TRUE(eventually([&] {
    auto devices = sim_->stats()["devices"];
    return devices["C0:12:34:56:78:01"]["present"].get<bool>() && devices["C0:12:34:56:78:02"]["present"].get<bool>();
  }));
  auto adapter = central();
  ASSERT_TRUE(adapter);
  auto scanned = run(core::ble::scan_window(adapter, kWindow));
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(scanned->seen_ids, (std::set<std::string>{"C0:12:34:56:78:01", "C0:12:34:56:78:02"}));
  // A second scan on the same adapter has to hear the unchanged sensors again, which shows that
  // the first one did not use up their announcements.
  auto found = run(core::ble::discover_devices(adapter, kWindow));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), 2u);
  EXPECT_NE(by_serial(*found, 0xA1000001), nullptr);
  EXPECT_NE(by_serial(*found, 0xE2000001), nullptr);
  const auto hci0 = sim_->stats()["adapters"]["hci0"];
  EXPECT_EQ(hci0["last_filter"]["DuplicateData"], true);
  // The counter stays at 1 although two scans of ours came and went, since the panel's discovery
  // ran throughout and no new window began.
  EXPECT_EQ(hci0["window"], 1) << "the other client's discovery never stopped";
  // Stopping our scan ends our share alone. In the first test, with no other client, the same flag
  // is false afterwards.
  EXPECT_TRUE(hci0["discovering"].get<bool>());
}

TEST_F(ScanTest, TargetHeardOnlyInTheThirdWindowIsFoundThere) {
  auto late = sensor("C0:12:34:56:78:09", 0xE1000009);
  late["heard_in_window"] = 3;
  start({{"devices", {late}}});
  LogCapture logs;
  auto found = run(core::ble::find_target_device(central(), 0xE1000009, kWindow, 3));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->peripheral_id, "C0:12:34:56:78:09");
  // Windows one and two miss and each logs a retry; the third hears the sensor and ends the search
  // without one.
  EXPECT_EQ(logs.count("target not seen this scan window; retrying"), 2u);
  EXPECT_EQ(sim_->stats()["adapters"]["hci0"]["window"], 3);
}

TEST_F(ScanTest, AbsentTargetIsNotFoundAfterExactlyTheGivenWindows) {
  start({{"devices", {sensor("C0:12:34:56:78:01", 0xA1000001)}}});
  LogCapture logs;
  auto found = run(core::ble::find_target_device(central(), 0x42, 200ms, 2));
  ASSERT_FALSE(found.ok());
  // The error prints the serial as eight hex digits, while the log line below prints the same 0x42
  // in decimal as 66.
  EXPECT_EQ(found.error().message(), "BLE device not found: serial 00000042");
  // The line is also written after the last window, so its count equals the number of windows
  // given and not one less.
  EXPECT_EQ(logs.count("target not seen this scan window; retrying serial_number=66"), 2u);
  EXPECT_EQ(sim_->stats()["adapters"]["hci0"]["window"], 2);
}

TEST_F(ScanTest, FailedScanStartEndsTheSearchAndIsCleanedUp) {
  start({{"devices", {sensor("C0:12:34:56:78:01", 0xA1000001)}}});
  auto adapter = central();
  ASSERT_TRUE(adapter);
  // The fault is set after the adapter was opened, so that opening succeeds and the failure falls
  // on the start of the scan.
  sim_->set_adapter_faults({{"start_discovery_error", {{"error", "org.bluez.Error.NotReady"}, {"message", "Resource Not Ready"}}}});
  LogCapture logs;
  auto found = run(core::ble::find_target_device(adapter, 0xA1000001, kWindow, 3));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "BLE error: scan start failed: the Bluetooth adapter is not ready (it may be switched off); switch Bluetooth on and try again");
  EXPECT_EQ(sim_->stats()["adapters"]["hci0"]["start_discovery"], 1);  // no further window
  // The clean-up stops the scan that may have started; BlueZ answers that none did.
  EXPECT_TRUE(eventually([&] { return logs.contains("cancelled BLE scan cleanup failed"); }));
  // The stop is sent in the background after the search has returned. Its counter is therefore
  // read after the log line has been seen; sooner, it could still be 0.
  EXPECT_EQ(sim_->stats()["adapters"]["hci0"]["stop_discovery"], 1);
}

TEST_F(ScanTest, AbandonedWindowStopsTheScanInTheBackground) {
  start({{"devices", {sensor("C0:12:34:56:78:01", 0xA1000001)}}});
  auto adapter = central();
  ASSERT_TRUE(adapter);
  LogCapture logs;
  // The timeout of 200 ms runs out long before the 5 s window, so the scan is dropped halfway and
  // the result is an empty optional instead of a scan error.
  auto finished = run(async::with_timeout(core::ble::scan_window(adapter, 5s), 200ms));
  EXPECT_FALSE(finished.has_value());
  EXPECT_TRUE(eventually([&] { return logs.contains("cancelled BLE scan stopped during cleanup"); }));
  // The flag is reliable once the clean-up line above has appeared, because dropping the window
  // does not wait for the stop.
  EXPECT_FALSE(sim_->stats()["adapters"]["hci0"]["discovering"].get<bool>());
  // The adapter is free for the next window.
  auto again = run(core::ble::discover_devices(adapter, kWindow));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
}

// The BlueZ adapter of the simulator, except that the property read of one peripheral never answers
// (BlueZ's listing carries every device's properties, so the simulator cannot make that read hang).
class HangingPropertiesAdapter : public platform::ble::Adapter {
 public:
  HangingPropertiesAdapter(core::ble::AdapterHandle inner, std::string stuck) : inner_(std::move(inner)), stuck_(std::move(stuck)) {}
  std::string id() const override { return inner_->id(); }
  platform::ble::Task<platform::ble::BleResult<std::unique_ptr<platform::ble::EventStream>>> events() override {
    return inner_->events();
  }
  platform::ble::Task<platform::ble::BleStatus> start_scan(const platform::ble::ScanFilter& f) override {
    return inner_->start_scan(f);
  }
  platform::ble::Task<platform::ble::BleStatus> stop_scan() override { return inner_->stop_scan(); }
  platform::ble::Task<platform::ble::BleResult<std::vector<std::shared_ptr<platform::ble::Peripheral>>>> peripherals()
      override {
    auto listed = co_await inner_->peripherals();
    // A failed listing passes through untouched. In a good one, the peripheral whose address text
    // matches is replaced in place, and its wrapper keeps the original pointer.
    if (listed)
      for (auto& p : listed.value())
        if (platform::ble::address_text(p->address()) == stuck_) p = std::make_shared<Stuck>(p);
    co_return listed;
  }

 private:
  // Passes every call on to the wrapped peripheral and delays properties() alone, so anything that
  // goes wrong in the test comes from that one read.
  class Stuck : public platform::ble::Peripheral {
   public:
    explicit Stuck(std::shared_ptr<platform::ble::Peripheral> p) : p_(std::move(p)) {}
    platform::ble::Address address() const override { return p_->address(); }
    platform::ble::Task<platform::ble::BleResult<std::optional<platform::ble::PeripheralProperties>>> properties()
        override {
      // An hour is far beyond any window used here. The scan has to give up on the read by its own
      // time limit, as this coroutine will not finish in time.
      co_await async::sleep_for(std::chrono::hours(1));
      co_return co_await p_->properties();
    }
    platform::ble::Task<platform::ble::BleResult<bool>> is_connected() override { return p_->is_connected(); }
    platform::ble::Task<platform::ble::BleStatus> connect() override { return p_->connect(); }
    platform::ble::Task<platform::ble::BleStatus> disconnect() override { return p_->disconnect(); }
    platform::ble::Task<platform::ble::BleStatus> discover_services() override { return p_->discover_services(); }
    std::vector<platform::ble::Characteristic> characteristics() const override { return p_->characteristics(); }
    platform::ble::Task<platform::ble::BleResult<std::vector<std::uint8_t>>> read(
        const platform::ble::Characteristic& c) override {
      return p_->read(c);
    }
    platform::ble::Task<platform::ble::BleStatus> write(const platform::ble::Characteristic& c,
                                                        std::vector<std::uint8_t> v,
                                                        platform::ble::WriteType t) override {
      return p_->write(c, std::move(v), t);
    }
    platform::ble::Task<platform::ble::BleResult<std::unique_ptr<platform::ble::NotificationStream>>> subscribe(
        const platform::ble::Characteristic& c) override {
      return p_->subscribe(c);
    }

   private:
    std::shared_ptr<platform::ble::Peripheral> p_;
  };

  core::ble::AdapterHandle inner_;
  std::string stuck_;
};

TEST_F(ScanTest, HangingPropertyReadSkipsOnlyThatPeripheral) {
  start({{"devices", {sensor("C0:12:34:56:78:01", 0xA1000001), sensor("C0:12:34:56:78:02", 0xA1000002)}}});
  auto adapter = std::make_shared<HangingPropertiesAdapter>(central(), "C0:12:34:56:78:02");
  LogCapture logs;
  auto scanned = run(core::ble::scan_window(adapter, kWindow));
  ASSERT_TRUE(scanned.ok());
  // The total still includes the stuck peripheral; it is missing from the list of those whose
  // properties were read. Hence 2 against 1.
  EXPECT_EQ(scanned->total_peripherals, 2u);
  ASSERT_EQ(scanned->peripherals.size(), 1u);
  EXPECT_EQ(platform::ble::address_text(scanned->peripherals[0].second.address), "C0:12:34:56:78:01");
  EXPECT_EQ(logs.count("BLE peripheral properties timed out"), 1u);
}

TEST_F(ScanTest, SharedCentralWithoutAdapterFailsUntilOneAppears) {
  start({{"adapters", json::array()}, {"devices", json::array()}});
  // The second round shows that asking again after a failure gives the same plain error.
  for (int i = 0; i < 2; ++i) {
    auto c = run(core::ble::shared_central());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "BLE error: no BLE adapter found");
  }
  // The optional holds an error, so having a value here means that the reset failed. Its text
  // wraps the message of the failed opening.
  auto reset = run(core::ble::reset_ble_central());
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->message(), "BLE adapter unavailable: BLE error: no BLE adapter found");

  sim_.reset();
  start({{"devices", json::array()}});  // a host that has an adapter now
  // Success after the earlier failures proves that a failed opening is not remembered; the adapter
  // is looked up anew.
  auto c = run(core::ble::shared_central());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c.value()->id(), "hci0");
  auto again = run(core::ble::shared_central());
  EXPECT_EQ(again.value(), c.value());  // opened once, then shared
}

}  // namespace
}  // namespace halvora::test
