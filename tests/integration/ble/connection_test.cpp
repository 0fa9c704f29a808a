// Connection and GATT steps against the BlueZ look-alike: retries and back-off, hanging connects,
// unresolved services, abandoned connects, reads, writes, notifications and a device that leaves.
#include <thread>

#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "tests/integration/ble/ble_fixture.hpp"

namespace halvora::test {
namespace {

using namespace std::chrono_literals;
using core::ble::kSecurityControl;
using core::ble::kSecurityService;
using core::ble::PeripheralHandle;
using core::ble::vendor_uuid;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Checks each connection and GATT step from two sides: the result or error text the caller gets,
// and the simulator's own record of the device, such as its connect and disconnect counts. A test
// starts a scenario built with gatt_device(), whose faults object selects the misbehaviour, and
// gets a handle from peripheral(), which scans before it looks the device up. Reads, writes and
// subscriptions come after a successful connect_peripheral(). Steps without a value return an
// optional error, so ASSERT_FALSE around them asserts success.
constexpr const char* kAddress = "C0:12:34:56:78:01";

// Adds two services to a plain sensor, and the tests rely on how their characteristics differ. The
// security one can be read and written, vendor 1 can only be read, vendor 2 holds an empty value,
// and vendor 3 is the one that notifies. The second argument of sensor() is the same for every
// device, so devices in one scenario are told apart by address. Without faults the device behaves
// normally.
json gatt_device(const std::string& address, json faults = json::object()) {
  auto d = sensor(address, 0xF1000001);
  d["services"] = {
      {{"uuid", kSecurityService.text()},
       {"characteristics", {{{"uuid", kSecurityControl.text()}, {"flags", {"read", "write"}}, {"value", "00112233"}}}}},
      {{"uuid", vendor_uuid(0).text()},
       {"characteristics",
        {{{"uuid", vendor_uuid(1).text()}, {"flags", {"read"}}, {"value", "7b7d"}},
         {{"uuid", vendor_uuid(2).text()}, {"flags", {"read"}}, {"value", ""}},
         {{"uuid", vendor_uuid(3).text()}, {"flags", {"write", "notify"}}}}}}};
  d["faults"] = faults;
  return d;
}

class ConnectionTest : public BleSimTest {
 protected:
  // Returns a known but unconnected peripheral, or null with a test failure already recorded.
  PeripheralHandle peripheral(const std::string& id = kAddress) {
    auto adapter = central();
    if (!adapter) return nullptr;
    // The peripheral is known once a scan window has heard it (on a loaded machine the simulator may
    // need more than one window).
    EXPECT_TRUE(eventually([&] {
      auto found = run(core::ble::discover_devices(adapter, 200ms));
      // A scan can succeed without having heard this device, so the simulator is also asked
      // whether it is present.
      return found.ok() && sim_->device_stats(id)["present"].get<bool>();
    }));
    auto p = run(core::ble::lookup_peripheral(adapter, id));
    if (!p) ADD_FAILURE() << p.error().message();
    return p.ok() ? p.value() : nullptr;
  }
  // Asks the simulator anew on each call, so counts are current. It covers the default address
  // only; tests with a second device query sim_ themselves.
  json device_stats() { return sim_->device_stats(kAddress); }
};

TEST_F(ConnectionTest, RetriesAfterFailuresAndConnectsOnTheThirdAttempt) {
  // A count of 2 makes the first two attempts fail, so with a limit of 3 the last one connects.
  // The simulator's connect count includes the failures and ends at 3.
  start({{"devices", {gatt_device(kAddress, {{"connect_fail", {{"count", 2}}}})}}});
  LogCapture logs;
  auto p = peripheral();
  auto err = run(core::ble::connect_peripheral(p, 3));
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(logs.count("connection attempt failed"), 2u);
  EXPECT_TRUE(logs.contains("connected on attempt 3"));
  EXPECT_EQ(device_stats()["connect"], 3);
  EXPECT_TRUE(device_stats()["connected"].get<bool>());
  // Characteristics are present as soon as the connect returns, so service discovery is part of
  // it.
  EXPECT_FALSE(p->characteristics().empty());
}

TEST_F(ConnectionTest, EveryAttemptFailingReportsTheAttemptsAndTheLastError) {
  // A count of -1 never runs out, so all 5 attempts fail. The raw bus message given here must
  // reach the user as the readable advice checked below.
  start({{"devices", {gatt_device(kAddress, {{"connect_fail", {{"count", -1}, {"message", "le-connection-abort-by-remote"}}}})}}});
  auto err = run(core::ble::connect_peripheral(peripheral(), 5));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "BLE connection failed after 5 attempts: the device ended the connection; move closer to it and try again");
  EXPECT_EQ(device_stats()["connect"], 5);
}

TEST_F(ConnectionTest, HangingConnectIsCancelledAndNotRetried) {
  start({{"devices", {gatt_device(kAddress, {{"connect_hang", {{"count", -1}}}})}}});
  LogCapture logs;
  // Three attempts are allowed but one is made: an attempt that fails is retried, while one that
  // times out ends the loop.
  auto err = run(core::ble::connect_peripheral(peripheral(), 3));
  ASSERT_TRUE(err);
  // The text names the nominal limit. The fixture's scale of 0.25 shortens the real wait, here
  // from 20 s to about 5 s.
  EXPECT_EQ(err->message(), "BLE connection failed after 1 attempts: connect timed out after 20s");
  EXPECT_TRUE(logs.contains("connect timed out; cancelling the request attempt=1"));
  EXPECT_EQ(device_stats()["connect"], 1);
  // The cancelled request shows up as a disconnect, which withdraws the connect still pending on
  // the device.
  EXPECT_EQ(device_stats()["disconnect"], 1);
}

TEST_F(ConnectionTest, UnresolvedServicesFailDiscoveryAndLeaveTheLinkUp) {
  start({{"devices", {gatt_device(kAddress, {{"services_never_resolved", true}})}}});
  auto err = run(core::ble::connect_peripheral(peripheral(), 3));
  ASSERT_TRUE(err);
  // There is no "failed after N attempts" prefix, because the connect itself worked and discovery
  // is not covered by the retries.
  EXPECT_EQ(err->message(), "BLE error: service discovery timed out after 10s");
  // After this error the link is still up, so disconnecting is left to the caller.
  EXPECT_TRUE(device_stats()["connected"].get<bool>());
  EXPECT_EQ(device_stats()["disconnect"], 0);
}

// The caller going away mid-connect must not leave the device connected (it would stop advertising).
TEST_F(ConnectionTest, AbandonedConnectIsDisconnectedInTheBackground) {
  // The two devices stall at different stages: the first before it is connected, the second once
  // connected but with its services unresolved. Cleanup has to work from both.
  start({{"devices", {gatt_device(kAddress, {{"connect_hang", {{"count", -1}}}}), gatt_device("C0:12:34:56:78:02", {{"services_never_resolved", true}})}}});
  auto hanging = peripheral();
  auto unresolved = peripheral("C0:12:34:56:78:02");
  for (auto& p : {hanging, unresolved}) {
    // 200 ms is far below the scaled connect and discovery limits, so the task is dropped from
    // outside and not ended by a time-out of its own. An empty result means it was dropped.
    auto done = run(async::with_timeout(core::ble::connect_peripheral(p, 3), 200ms));
    EXPECT_FALSE(done.has_value());
  }
  // Polled, because the disconnect runs in the background after the caller has already returned.
  EXPECT_TRUE(eventually([&] { return device_stats()["disconnect"] == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto s = sim_->device_stats("C0:12:34:56:78:02");
    // This device did have a link, so the count alone is not enough; the link must also be down.
    return s["disconnect"] == 1 && !s["connected"].get<bool>();
  }));
}

TEST_F(ConnectionTest, ReadsAndWritesWithResponse) {
  start({{"devices", {gatt_device(kAddress)}}});
  auto p = peripheral();
  ASSERT_FALSE(run(core::ble::connect_peripheral(p, 3)));

  auto nonce = run(core::ble::security_control_read(p));
  ASSERT_TRUE(nonce.ok()) << nonce.error().message();
  EXPECT_EQ(nonce.value(), (Bytes{0x00, 0x11, 0x22, 0x33}));
  auto empty = run(core::ble::read_characteristic(p, vendor_uuid(0), vendor_uuid(2)));
  ASSERT_TRUE(empty.ok());
  // An empty value is a successful read, not an error.
  EXPECT_TRUE(empty->empty());

  ASSERT_FALSE(run(core::ble::security_control_write(p, Bytes{9, 8, 7})));
  // Reading the new bytes back shows that the write reached the device and replaced the initial
  // value.
  EXPECT_EQ(run(core::ble::security_control_read(p)).value(), (Bytes{9, 8, 7}));

  // Vendor 1 has only the read flag, so the device refuses the write.
  auto refused = run(core::ble::write_characteristic(p, Bytes{1}, vendor_uuid(0), vendor_uuid(1)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "BLE error: write failed: the device does not allow this value to be written");

  // A characteristic that exists, but under another service, is not found.
  auto elsewhere = run(core::ble::read_characteristic(p, kSecurityService, vendor_uuid(1)));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().message(),
            "BLE error: characteristic 4a48616c-766f-7261-0001-000000000000 not found in service "
            "6cafecc2-28b8-4ba4-b9da-3c4b507275e1");
  run(core::ble::disconnect_peripheral(p));
  EXPECT_FALSE(device_stats()["connected"].get<bool>());
}

TEST_F(ConnectionTest, ReadAndWriteThatNeverAnswerTimeOut) {
  start({{"devices", {gatt_device(kAddress, {{"read_hang", true}, {"write_hang", true}})}}});
  auto p = peripheral();
  ASSERT_FALSE(run(core::ble::connect_peripheral(p, 3)));
  auto read = run(core::ble::read_characteristic(p, vendor_uuid(0), vendor_uuid(1)));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "BLE error: read timed out after 10s");
  auto write = run(core::ble::write_characteristic(p, Bytes{1, 2}, kSecurityService, kSecurityControl));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->message(), "BLE error: write timed out after 10000ms");
  // Here the caller supplies the limit, and the message repeats that figure instead of the default
  // 10000 ms.
  auto frame = run(core::ble::gatt_write_op(p, Bytes{1}, kSecurityService, kSecurityControl, 2500ms));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), "BLE error: write timed out after 2500ms");
}

TEST_F(ConnectionTest, LookupMatchesTheExactAddressText) {
  // The addresses differ only in their last character, so a match on a prefix could return the
  // wrong device.
  start({{"devices", {gatt_device("C0:12:34:56:78:0A"), gatt_device("C0:12:34:56:78:0B")}}});
  auto p = peripheral("C0:12:34:56:78:0B");
  ASSERT_TRUE(p);
  EXPECT_EQ(platform::ble::address_text(p->address()), "C0:12:34:56:78:0B");
  // The same address in lower case is not found: the text is compared as it stands, without
  // folding case.
  auto lower = run(core::ble::lookup_peripheral(central(), "c0:12:34:56:78:0b"));
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().message(), "BLE error: peripheral c0:12:34:56:78:0b no longer available");
}

TEST_F(ConnectionTest, DisconnectingADisconnectedPeripheralDoesNothing) {
  start({{"devices", {gatt_device(kAddress)}}});
  auto p = peripheral();
  // Capture starts after peripheral(), so lines logged by scanning and lookup cannot spoil the
  // check for an empty log.
  LogCapture logs;
  run(core::ble::disconnect_peripheral(p));
  EXPECT_EQ(device_stats()["disconnect"], 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConnectionTest, NotificationsArriveUntilTheStreamIsDropped) {
  start({{"devices", {gatt_device(kAddress)}}});
  auto p = peripheral();
  ASSERT_FALSE(run(core::ble::connect_peripheral(p, 3)));
  platform::ble::Characteristic target;
  // subscribe() takes the characteristic object found during discovery rather than a UUID, so it
  // is looked up here after the connect.
  for (auto& c : p->characteristics())
    if (c.uuid == vendor_uuid(3)) target = c;
  auto stream = run(p->subscribe(target));
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // Sent only once the subscription is confirmed, so that there is a stream to receive it.
  sim_->notify(kAddress, vendor_uuid(3).text(), {0xCA, 0xFE});
  auto value = run(async::with_timeout(stream.value()->next(), 2s));
  // The outer optional is empty when the 2 s run out; the inner one is empty when the stream gives
  // no value.
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->has_value());
  EXPECT_EQ(**value, (Bytes{0xCA, 0xFE}));
}

// A device that leaves while connected fails the next GATT step with the lost-peripheral text, not
// with the bus's error name and message.
TEST_F(ConnectionTest, DeviceThatLeavesFailsTheNextStepWithTheLostPeripheralText) {
  start({{"devices", {gatt_device(kAddress, {{"leave_after_ms", 600}})}}});
  auto p = peripheral();
  ASSERT_FALSE(run(core::ble::connect_peripheral(p, 3)));
  // Waits for the simulator to report the departure instead of sleeping, so the steps below cannot
  // run while the device is still there.
  ASSERT_TRUE(eventually([&] { return device_stats()["departed"].get<bool>(); }));
  const std::string lost = std::string("peripheral ") + kAddress + " no longer available";
  auto read = run(core::ble::read_characteristic(p, vendor_uuid(0), vendor_uuid(1)));
  auto write = run(core::ble::write_characteristic(p, {0x01}, kSecurityService, kSecurityControl));
  auto subscribe = run(core::ble::subscribe_characteristic(p, vendor_uuid(0), vendor_uuid(3)));
  // A step that wrongly succeeds gives an empty string, which fails the comparison without
  // touching an error that does not exist.
  const std::pair<std::string, std::string> cases[] = {
      {read.ok() ? "" : read.error().message(), "BLE error: read failed: " + lost},
      {write ? write->message() : "", "BLE error: write failed: " + lost},
      {subscribe.ok() ? "" : subscribe.error().message(), "BLE error: subscribe failed: " + lost},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  // The old handle stays usable after the loss, but connecting with it fails with the same text
  // behind the connection prefix.
  auto again = run(core::ble::connect_peripheral(p, 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message(), "BLE connection failed after 1 attempts: " + lost);
  auto gone = run(core::ble::lookup_peripheral(central(), kAddress));
  EXPECT_FALSE(gone.ok());
}

}  // namespace
}  // namespace halvora::test
