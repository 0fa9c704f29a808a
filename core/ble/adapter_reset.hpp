// The body of the "ble_reset_adapter" command: rebuild the host's Bluetooth adapter under the
// radio lease.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "core/types/records.hpp"

namespace halvora::core::ble {

// The DeviceActionResult {0, "reset_adapter", true}, or the text the command answers with.
async::Task<Result<DeviceActionResult>> ble_reset_adapter(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                          async::Executor blocking);

}  // namespace halvora::core::ble
