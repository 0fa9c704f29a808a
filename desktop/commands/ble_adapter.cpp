// BLE foundation commands: the adapter reset.
#include "core/ble/adapter_reset.hpp"
#include "core/types/records.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

async::Task<Reply> ble_reset_adapter(Invocation inv) {
  auto result = co_await core::ble::ble_reset_adapter(inv.app->state.radio_permits,
                                                      inv.app->runtime->blocking_pool().get_executor());
  if (!result) co_return fail(Json(result.error()));
  co_return Json::parse(core::serialize_device_action_result(*result));
}

}  // namespace halvora::desktop::commands
