// BLE foundation commands: the adapter reset.
#include "core/ble/adapter_reset.hpp"
#include "core/types/records.hpp"
#include "desktop/ble_service.hpp"
#include "desktop/ble_status.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

async::Task<Reply> ble_reset_adapter(Invocation inv) {
  (void)emit_ble_status(*inv.app, core::BleStatus{"busy", std::nullopt});
  auto result = co_await core::ble::ble_reset_adapter(inv.app->state.radio_permits,
                                                      inv.app->runtime->blocking_pool().get_executor());
  // The reset opens the adapter afresh: whether it found one is the newest word on it.
  if (result) {
    note_adapter_presence(AdapterPresence::Present);
  } else if (result.error().rfind("Bluetooth reset failed:", 0) == 0) {
    note_adapter_presence(AdapterPresence::Absent);
  }
  co_await refresh_ble_status(*inv.app, std::nullopt);
  if (!result) co_return fail(Json(result.error()));
  co_return Json::parse(core::serialize_device_action_result(*result));
}

}  // namespace halvora::desktop::commands
