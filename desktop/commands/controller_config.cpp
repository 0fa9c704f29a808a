// Controller configuration over BLE: a command pushed (with its progress events), the channel
// configuration read back, and the irrigation schedule replaced.
#include "core/controller/config_commands.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

namespace {

// Executor, permits and configuration slot come from the app, so a command holds no connection
// settings of its own.
core::controller::ControllerDeps config_deps(const Invocation& inv) {
  return {inv.app->state.service_config, inv.app->state.radio_permits,
          inv.app->runtime->blocking_pool().get_executor()};
}

// Filled by position: serial number, device id, access token. The serial is read as unsigned here.
core::controller::ConfigArgs config_args(const Invocation& inv) {
  auto a = inv.arg();
  return {a.u64("serialNumber"), a.str("deviceId"), a.str("accessToken")};
}

Reply config_answer(Result<std::string> r) {
  if (!r) return fail(Json(std::move(r).error()));
  return Json::parse(*r);
}

}  // namespace

async::Task<Reply> ble_qel_config_push(Invocation inv) {
  nlohmann::json command = nlohmann::json::parse(inv.arg().json("command").dump());
  // The callback captures this pointer by value and not the invocation, so a copy of it depends
  // only on the app staying alive.
  App* app = inv.app;
  core::controller::PushProgress progress = [app](const nlohmann::ordered_json& payload) {
    app->emit("qel-config-push-progress", payload);
  };
  // The push is awaited inside this expression, so progress outlives the whole operation, and its
  // events are emitted while the command is still unanswered.
  co_return config_answer(
      co_await core::controller::ble_qel_config_push(config_deps(inv), config_args(inv), std::move(command), progress));
}

async::Task<Reply> ble_qel_config_read(Invocation inv) {
  co_return config_answer(co_await core::controller::ble_qel_config_read(config_deps(inv), config_args(inv)));
}

async::Task<Reply> ble_qel_push_schedule_sync(Invocation inv) {
  auto a = inv.arg();
  const auto version = static_cast<std::uint16_t>(a.u64("version"));
  // Dumped and parsed to pass from the page's JSON type to the one the core function takes; the
  // entries are then a separate value that can be moved on.
  nlohmann::json entries = nlohmann::json::parse(a.json("entries").dump());
  co_return config_answer(co_await core::controller::ble_qel_push_schedule_sync(config_deps(inv), config_args(inv),
                                                                                version, std::move(entries)));
}

}  // namespace halvora::desktop::commands
