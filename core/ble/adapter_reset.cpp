// The adapter reset command body.
#include "core/ble/adapter_reset.hpp"

#include <spdlog/spdlog.h>

#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"

namespace halvora::core::ble {

// The lease stays in a local until the coroutine ends, so it spans the whole rebuild. A lease
// error goes out with its own text, while a reset error gets a prefix.
async::Task<Result<DeviceActionResult>> ble_reset_adapter(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                          async::Executor blocking) {
  auto lease = co_await acquire_ble_radio_lease(std::move(radio_permits), kRadioLeaseWait, std::move(blocking));
  if (!lease) co_return fail(std::move(lease).error());
  // A value here means failure; an empty result lets the command go on to report success.
  if (auto err = co_await reset_ble_central()) co_return fail("Bluetooth reset failed: " + err->message());
  ble_log(kCommandsTarget)->info("ble_reset_adapter: host Bluetooth adapter rebuilt");
  co_return DeviceActionResult{0, "reset_adapter", true};
}

}  // namespace halvora::core::ble
