// LoRaWAN provisioning of a Qel controller for the Edge's network server.
#include "core/controller/lora_provisioning.hpp"
#include "desktop/ble_service.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/confirm.hpp"
#include "desktop/daemon_failure.hpp"
#include "desktop/session_check.hpp"

namespace halvora::desktop::commands {

async::Task<Reply> provision_qel_lora(Invocation inv) {
  auto a = inv.arg();
  core::controller::ProvisionLoraArgs args{a.u64("serialNumber"), a.str("deviceId"), a.str("accessToken")};
  // The controller's link may carry the session to the cloud: checked before the person is asked.
  if (auto refused = co_await cloud_session_refused(inv.app->state, args.access_token))
    co_return fail(Json(std::move(*refused)));
  core::controller::ControllerDeps deps{inv.app->state.service_config, inv.app->state.radio_permits,
                                        inv.app->runtime->blocking_pool().get_executor()};
  const App* app = inv.app;
  // A yes announces "busy" (the page's sign that the work began); the status is announced again at the end.
  core::controller::ConfirmStep confirm = [app](std::string title, std::string text, std::string label) {
    return confirm_radio_work(*app, std::move(title), std::move(text), std::move(label));
  };
  auto answer = co_await core::controller::provision_qel_lora(std::move(deps), std::move(args), std::move(confirm));
  co_await refresh_ble_status(*inv.app, std::nullopt);
  if (!answer) {
    auto failure = std::move(answer).error();
    if (failure.daemon) co_return fail(daemon_failure_json(*failure.daemon));
    co_return fail(Json(std::move(failure.message)));
  }
  co_return Json::parse(*answer);
}

}  // namespace halvora::desktop::commands
