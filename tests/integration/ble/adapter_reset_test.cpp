// The adapter reset command body against the BlueZ look-alike.
#include "core/ble/adapter_reset.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/types/records.hpp"
#include "tests/integration/ble/ble_fixture.hpp"

namespace halvora::test {
namespace {

using namespace std::chrono_literals;

// Exercises the reset command, and the lower-level reset under it, on a simulated host whose
// adapters and devices come from the scenario passed to start(). A test calls start() first,
// because that creates the simulator and installs a new central factory, and then runs the
// product's coroutines on the fixture's runtime. The semaphore's single permit is the in-process
// half of the radio lease, so taking it makes the radio busy.
class AdapterResetTest : public BleSimTest {
 protected:
  void SetUp() override {
    BleSimTest::SetUp();
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("halvora-reset-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    BleSimTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<async::AsyncSemaphore> permits_ = async::AsyncSemaphore::create(1);
};

TEST_F(AdapterResetTest, RebuildsTheAdapterAndAnswersTheActionResult) {
  start({{"devices", {sensor("C0:12:34:56:78:01", 0xA1000001)}}});
  // Kept across the reset, so that the new handle can be compared with it and the old one used
  // again.
  auto before = central();
  ASSERT_TRUE(before);
  LogCapture logs;
  auto r = run(core::ble::ble_reset_adapter(permits_, rt_.blocking_pool().get_executor()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(core::serialize_device_action_result(*r), R"({"serialNumber":0,"action":"reset_adapter","success":true})");
  // The test starts no scan before the reset, so a stop that succeeds and one that is refused are
  // both accepted, but one of them must be logged.
  EXPECT_TRUE(logs.contains("stopped scan on the discarded BLE adapter") ||
              logs.contains("discarded BLE adapter refused stop_scan"));
  EXPECT_TRUE(logs.contains("BLE adapter reset: fresh central installed"));
  EXPECT_TRUE(logs.contains("ble_reset_adapter: host Bluetooth adapter rebuilt"));
  auto after = central();
  EXPECT_NE(after, before);
  // The copy handed out before the reset still works.
  EXPECT_TRUE(run(core::ble::discover_devices(before, 200ms)).ok());
  // The command has to give its permit back, or the next BLE operation would find the radio busy.
  EXPECT_EQ(permits_->available(), 1u);
}

TEST_F(AdapterResetTest, HostWithoutAdapterRejectsWithBothPrefixes) {
  start({{"adapters", nlohmann::json::array()}});
  auto r = run(core::ble::ble_reset_adapter(permits_, rt_.blocking_pool().get_executor()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Bluetooth reset failed: BLE adapter unavailable: BLE error: no BLE adapter found");
}

TEST_F(AdapterResetTest, BusyRadioRejectsWithTheLeaseText) {
  start({{"devices", nlohmann::json::array()}});
  // Holds the only permit until the test ends, so the request below can only run out of time.
  auto held = permits_->try_acquire();
  auto r = run([](auto permits, auto ex) -> async::Task<Result<core::DeviceActionResult>> {
    // A short wait stands in for the command's 30 s.
    auto lease = co_await core::ble::acquire_ble_radio_lease(permits, 100ms, ex);
    if (!lease) co_return fail(lease.error());
    co_return core::DeviceActionResult{};
  }(permits_, rt_.blocking_pool().get_executor()));
  ASSERT_FALSE(r.ok());
  // This text belongs to the in-process permit; a lease held by another process is reported with a
  // different one.
  EXPECT_EQ(r.error(), "Bluetooth is busy with another operation; try again shortly");
}

TEST_F(AdapterResetTest, ResetWaitsForARunningScanWindow) {
  start({{"devices", {sensor("C0:12:34:56:78:01", 0xA1000001)}}});
  auto adapter = central();
  ASSERT_TRUE(adapter);
  // Shared ownership keeps the flag valid for the spawned task even if a failed assertion leaves
  // the test early.
  auto scan_done = std::make_shared<std::atomic<bool>>(false);
  // The state goes in as parameters, which the coroutine frame copies; captures would be gone with
  // the temporary lambda once this statement ends.
  rt_.spawn([](auto adapter, auto done) -> async::Task<void> {
    (void)co_await core::ble::scan_window(adapter, 400ms);
    *done = true;
  }(adapter, scan_done));
  // The window holds the scan lock from before it starts discovery until it has stopped.
  ASSERT_TRUE(eventually([&] { return sim_->stats()["adapters"]["hci0"]["discovering"].get<bool>(); }));
  auto reset = run(core::ble::reset_ble_central());
  // An empty result means success, since the function returns only an optional error.
  EXPECT_FALSE(reset.has_value());
  EXPECT_TRUE(scan_done->load());
}

}  // namespace
}  // namespace halvora::test
