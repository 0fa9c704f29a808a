// Quitting while a command changes a device, uploads or installs: which commands count, the count the
// dispatcher keeps while they run, and the rule that asks only then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/quit_gate.hpp"
#include "invoke_fixture.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::desktop {
namespace {

TEST(DeviceWorkCommands, AreAsynchronousCommandsOfTheTableAndLeaveReadingOnesOut) {
  std::set<std::string_view> seen;
  for (auto name : device_work_commands()) {
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->mode, Mode::Async) << name;
    EXPECT_TRUE(seen.insert(name).second) << name << " twice";
  }
  // The commands that ask before they change a device or a card, upload or move where data goes.
  for (const char* name :
       {"set_storage_target", "ble_qel_ota", "provision_qel_lora", "ble_sync_device", "ble_erase_logs",
        "ble_set_lora_credentials", "ble_configure_lora", "ble_calibrate_device", "ble_reset_device",
        "edge_sensor_read_identity", "commission_device", "qel_usb_rs485_ota", "flash_gateway_sd",
        // and installs, firmware, pairing, LoRaWAN keys and the outlet
        "install_edge_stack", "install_edge_daemon", "ble_sensor_firmware_update", "pair_device",
        "edge_sensor_write_network", "ble_outlet_link"}) {
    EXPECT_TRUE(is_device_work_command(name)) << name;
  }
  for (const char* name : {"get_ble_status", "get_discovered_devices", "ble_refresh_devices", "ble_verify_device",
                           "edge_stack_status", "ble_outlet_scan", "list_removable_disks", "read_edge_config", ""}) {
    EXPECT_FALSE(is_device_work_command(name)) << name;
  }
}

TEST(DeviceWork, GuardsCountUntilTheyGoAndCopiesShareTheCount) {
  DeviceWork work;
  DeviceWork copy = work;
  EXPECT_EQ(work.running(), 0);
  {
    auto a = work.enter();
    auto b = copy.enter();
    EXPECT_EQ(work.running(), 2);
    DeviceWork::Guard moved = std::move(a);
    EXPECT_EQ(copy.running(), 2);  // moving hands the count on, it does not add one
    b = std::move(moved);           // b's own count ends here
    EXPECT_EQ(work.running(), 1);
  }
  EXPECT_EQ(work.running(), 0);
}

TEST(DeviceWork, NamesTheRunningCommandsOnceEach) {
  DeviceWork work;
  {
    auto a = work.enter("pair_device");
    auto b = work.enter("ble_sync_device");
    auto c = work.enter("pair_device");
    auto unnamed = work.enter();
    EXPECT_EQ(work.running(), 4);
    EXPECT_EQ(work.running_commands(), (std::vector<std::string>{"ble_sync_device", "pair_device"}));
    c = DeviceWork::Guard();
    EXPECT_EQ(work.running_commands(), (std::vector<std::string>{"ble_sync_device", "pair_device"}));
  }
  EXPECT_TRUE(work.running_commands().empty());
  // Every command of the list has words of its own.
  for (auto name : device_work_commands()) EXPECT_NE(device_work_phrase(name), name) << name;
}

TEST(QuitConfirmation, NamesTheWorkThatWouldBeCutOff) {
  EXPECT_EQ(quit_confirmation({"flash_gateway_sd"}).message,
            "Halvora is still writing a gateway SD card. Quitting now interrupts it, which can leave the device, card "
            "or installation half-changed.");
  EXPECT_EQ(quit_confirmation({"ble_sync_device", "pair_device", "set_storage_target"}).message,
            "Halvora is still downloading a sensor's history, pairing a sensor and changing where sensor data goes. "
            "Quitting now interrupts them, which can leave the device, card or installation half-changed.");
}

// Records what the gate asks and does; the test answers.
struct GateProbe {
  DeviceWork work;
  int quits = 0;
  std::vector<ConfirmRequest> asked;
  std::function<void(bool)> answer;
  QuitGate gate{work,
                [this](const ConfirmRequest& r, std::function<void(bool)> on_answer) {
                  asked.push_back(r);
                  answer = std::move(on_answer);
                },
                [this] { ++quits; }};
};

TEST(QuitGate, QuitsAtOnceWithoutDeviceWork) {
  GateProbe p;
  EXPECT_TRUE(p.gate.request());
  EXPECT_EQ(p.quits, 1);
  EXPECT_TRUE(p.asked.empty());

  // Work that has ended no longer holds anything up.
  { auto g = p.work.enter(); }
  EXPECT_TRUE(p.gate.request());
  EXPECT_EQ(p.quits, 2);
}

TEST(QuitGate, AsksWhileDeviceWorkRunsAndFollowsTheAnswer) {
  GateProbe p;
  auto running = p.work.enter("ble_reset_adapter");
  EXPECT_FALSE(p.gate.request());
  ASSERT_EQ(p.asked.size(), 1u);
  EXPECT_EQ(p.asked[0].title, "Quit Halvora?");
  EXPECT_EQ(p.asked[0].confirm_label, "Quit");
  EXPECT_NE(p.asked[0].message.find("still resetting the Bluetooth adapter"), std::string::npos);
  EXPECT_NE(p.asked[0].message.find("interrupt"), std::string::npos);
  EXPECT_TRUE(p.gate.asking());

  // A second close while the question is open asks nothing more.
  EXPECT_FALSE(p.gate.request());
  EXPECT_EQ(p.asked.size(), 1u);

  // Declined: stays, and the next request asks again.
  std::exchange(p.answer, nullptr)(false);
  EXPECT_EQ(p.quits, 0);
  EXPECT_FALSE(p.gate.asking());
  EXPECT_FALSE(p.gate.request());
  ASSERT_EQ(p.asked.size(), 2u);

  // Confirmed: quits although the work still runs.
  std::exchange(p.answer, nullptr)(true);
  EXPECT_EQ(p.quits, 1);
}

// A dialog that holds its caller until the test lets it answer "Cancel".
class HeldDialog : public ConfirmationDialog {
 public:
  bool ask(const ConfirmRequest&) override {
    std::unique_lock lk(m_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    return false;
  }
  bool wait_asked() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return asked_; });
  }
  void release() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
};

TEST(Dispatcher, CountsDeviceWorkUntilItsAnswer) {
  // A data folder of our own: no storage target of this machine is trusted, so the command asks.
  const halvora::test::TempFolder dir("quit-test");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);

  testing::Harness h;
  auto held = std::make_shared<HeldDialog>();
  h.services->app.dialogs = held;
  auto r = std::make_shared<testing::FutureResponder>();
  auto answer = r->future();
  Json args{{"timescaleApiUrl", "https://192.168.1.20:8443/"},
            {"supabaseUrl", "https://192.168.1.20:8443"},
            {"supabaseAnonKey", "anon-key"}};
  dispatch(Invocation{"set_storage_target", args, r, &h.services->app});
  ASSERT_TRUE(held->wait_asked());
  EXPECT_EQ(h.services->app.device_work.running(), 1);

  held->release();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get().second, Json("operation cancelled in the native confirmation dialog"));
  // The count ends with the task, just after the answer went out.
  for (int i = 0; i < 1000 && h.services->app.device_work.running() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(h.services->app.device_work.running(), 0);
}

}  // namespace
}  // namespace halvora::desktop
