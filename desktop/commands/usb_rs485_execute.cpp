// Running one controller command over a USB-RS485 adapter: the Modbus refusal, the identity and the
// maintenance authorization come first; then, holding the wired permit, the blocking work of the
// session, the pending-mutation journal and the frames.
#include "core/controller/maintenance.hpp"
#include "core/wired/wired_commands.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

namespace {

using core::wired::WiredTarget;
using OJson = nlohmann::ordered_json;
using core::wired::ExecuteStep;
using Outcome = Result<core::wired::WiredCommandOutcome, core::wired::ExecuteFailure>;

// A failure names the step it ended in, so that the page can tell a command that never went out
// ("authorize": the Edge or the cloud did not allow it; "before-sending") from one that may have
// reached the controller without a final answer ("exchange").
Reply failed(std::string_view step, std::string message) {
  Json error = Json::object();
  error["message"] = std::move(message);
  error["step"] = std::string(step);
  return fail(std::move(error));
}

}  // namespace

async::Task<Reply> qel_usb_rs485_execute_command(Invocation inv) {
  auto a = inv.arg();
  WiredTarget target;
  target.port_name = a.str("portName");
  target.baud_rate = std::uint32_t(a.u64("baudRate"));
  target.device_id = a.str("deviceId");
  target.serial = a.u64("serialNumber");
  const std::string access_token = a.str("accessToken");
  const OJson command = a.json("command");

  if (command.is_object() && command.contains("type") && command["type"] == "modbus_config_set")
    co_return failed("before-sending", std::string(core::wired::kModbusRefusal));
  if (auto refused = protocol::parse_controller_identity(target.device_id, target.serial))
    co_return failed("before-sending", refused->message());
  auto allowed = co_await core::controller::authorize_controller_maintenance(
      target.device_id, access_token, std::int64_t(target.serial), inv.app->state.service_config);
  if (!allowed) co_return failed("authorize", allowed.error());

  async::AsyncSemaphore::Permit permit;
  try {
    permit = co_await inv.app->state.wired_permits->acquire();
  } catch (const async::AsyncSemaphore::Closed&) {
  }
  if (!permit) co_return failed("before-sending", "USB-RS485 session is unavailable");

  auto session = inv.app->state.wired_session;
  auto journal = inv.app->state.pending_mutation;
  auto task = [session, journal, target, command]() -> Outcome {
    try {
      return core::wired::run_execute_command(target, command, session->mutex, session->value, journal->mutex,
                                              journal->value);
    } catch (...) {
      std::lock_guard lock(session->mutex);
      session->value.reset();  // the link's state is unknown after an abnormal end
      throw;
    }
  };
  std::optional<Outcome> outcome;
  std::string task_error;
  try {
    outcome.emplace(co_await inv.app->runtime->blocking(std::move(task)));
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  permit.release();
  // A task that ended abnormally may have ended anywhere, the exchange included.
  if (!outcome) co_return failed("exchange", "USB-RS485 task failed: " + task_error);
  if (!outcome->ok()) {
    const auto& failure = outcome->error();
    co_return failed(failure.step == ExecuteStep::exchange ? "exchange" : "before-sending", failure.error.message());
  }
  co_return Json(core::wired::outcome_json(**outcome));
}

}  // namespace halvora::desktop::commands
