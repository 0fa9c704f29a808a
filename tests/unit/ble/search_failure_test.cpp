// A failed device search and a failed scan as the commands answer them: each cause said once.
#include <gtest/gtest.h>

#include <string>

#include "core/ble/scanner.hpp"

namespace halvora::core::ble {
namespace {

TEST(SearchFailure, EachCauseSaidOnce) {
  const CoreError missing(CoreError::DeviceNotFound{0xA1000002});
  const CoreError not_ready = stack_error("scan start failed", {"org.bluez.Error.NotReady", "Resource Not Ready"});
  const std::string adapter_off =
      "Bluetooth scan failed: the Bluetooth adapter is not ready (it may be switched off); switch Bluetooth on and try again";
  struct Case {
    std::string front;
    CoreError error;
    std::string text;
  } cases[] = {
      {"A1000002 not found", missing, "A1000002 not found: it was not heard over Bluetooth"},
      {"device not found", missing, "device not found: serial A1000002 was not heard over Bluetooth"},
      {"Controller not found", missing, "Controller not found: serial A1000002 was not heard over Bluetooth"},
      {"Controller not found over Bluetooth", missing, "Controller not found over Bluetooth: serial A1000002 was not heard"},
      // A scan that could not be made is no missing device.
      {"device not found", not_ready, adapter_off},
      {"A1000002 not found", not_ready, adapter_off},
      {"Controller not found", CoreError(CoreError::ScanTimeout{}), "Bluetooth scan failed: BLE scan timeout"},
      {"device not found", stack_error("failed to list peripherals", {"org.freedesktop.DBus.Error.NoReply", ""}),
       "Bluetooth scan failed: failed to list peripherals: the Bluetooth service (bluetoothd) did not answer in time; "
       "try again, and restart Bluetooth if it keeps happening"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_failure_text(c.front, c.error), c.text) << c.front;
  EXPECT_EQ(scan_failure_text(not_ready), adapter_off);
  // The stack's report travels beside the words.
  ASSERT_TRUE(not_ready.stack);
  EXPECT_EQ(not_ready.stack->name, "org.bluez.Error.NotReady");
  EXPECT_EQ(not_ready.stack->reason, "Resource Not Ready");
}

}  // namespace
}  // namespace halvora::core::ble
