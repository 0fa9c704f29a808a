// Controller commands over BLE: pairing with the claim, output commands and the status read.
#include "core/controller/controller_commands.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

namespace {

// Hands over the shared configuration slot and radio permits of the managed state, so controller
// work competes for the same permits as the sensor commands.
core::controller::ControllerDeps deps_of(const Invocation& inv) {
  return {inv.app->state.service_config, inv.app->state.radio_permits,
          inv.app->runtime->blocking_pool().get_executor()};
}

core::controller::ControllerArgs controller_args(const Invocation& inv) {
  auto a = inv.arg();
  return {a.i64("serialNumber"), a.str("deviceId"), a.str("accessToken")};
}

// The core functions answer with JSON text; it is parsed here so that the page receives an object
// and not a quoted string. An error becomes a plain JSON string.
Reply answer(Result<std::string> r) {
  if (!r) return fail(Json(std::move(r).error()));
  return Json::parse(*r);
}

}  // namespace

async::Task<Reply> pair_qel_controller(Invocation inv) {
  auto a = inv.arg();
  // The values are matched by position, so their order must follow the fields of PairArgs. Absent
  // optional arguments stay empty, while an absent bondOnly counts as false.
  core::controller::PairArgs args{a.i64("serialNumber"), a.opt_str("claimChallenge"), a.opt_str("accessToken"),
                                  a.opt_str("timezone"), a.opt_bool("bondOnly").value_or(false)};
  co_return answer(co_await core::controller::pair_qel_controller(deps_of(inv), std::move(args)));
}

async::Task<Reply> ble_qel_output_command(Invocation inv) {
  nlohmann::json command = nlohmann::json::parse(inv.arg().json("command").dump());
  co_return answer(co_await core::controller::ble_qel_output_command(deps_of(inv), controller_args(inv),
                                                                     std::move(command)));
}

async::Task<Reply> ble_qel_read_status(Invocation inv) {
  co_return answer(co_await core::controller::ble_qel_read_status(deps_of(inv), controller_args(inv)));
}

}  // namespace halvora::desktop::commands
