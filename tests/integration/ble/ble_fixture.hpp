// Fixture of the BLE integration tests: the real BlueZ client code against sim/bluez on a private bus,
// with the BLE time-outs shrunk twentyfold.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"
#include "platform/ble/bluez_central.hpp"
#include "tests/support/ble/ble_sim.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/async/test_support.hpp"

namespace halvora::test {

// Long enough that a step which answers (a D-Bus call to the simulator) never runs out of time on a
// loaded machine; time-outs that tests provoke still pass in seconds.
inline constexpr double kTimeScale = 0.25;

class BleSimTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ble::set_time_scale_for_tests(kTimeScale); }
  void TearDown() override {
    // The slot would otherwise keep a connection to this test's bus.
    core::ble::set_central_manager_factory([] { return platform::ble::create_bluez_manager(); });
  }

  void start(const nlohmann::json& scenario) {
    sim_ = std::make_unique<BleSim>(scenario);
    core::ble::set_central_manager_factory([] { return platform::ble::create_bluez_manager(); });
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::test::run(rt_, std::move(task));
  }

  core::ble::AdapterHandle central() {
    auto c = run(core::ble::shared_central());
    if (!c) ADD_FAILURE() << c.error().message();
    return c.ok() ? c.value() : nullptr;
  }

  async::Runtime rt_{4, 4};
  std::unique_ptr<BleSim> sim_;
};

}  // namespace halvora::test
