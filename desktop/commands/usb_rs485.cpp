// Controller commands over a USB-RS485 adapter: the adapter list, probe, device information,
// status and disconnect. Wired commands run one at a time; their serial and credential-store work
// runs on the blocking pool with the session cache locked.
#include "core/wired/wired_reads.hpp"
#include "desktop/commands/commands.hpp"
#include "platform/serial/serial_port.hpp"

namespace halvora::desktop::commands {

namespace {

using core::wired::WiredTarget;
using OJson = nlohmann::ordered_json;

constexpr const char* kUnavailable = "USB-RS485 session is unavailable";

WiredTarget target_of(const Invocation& inv) {
  auto a = inv.arg();
  WiredTarget t;
  t.port_name = a.str("portName");
  t.baud_rate = std::uint32_t(a.u64("baudRate"));
  t.device_id = a.str("deviceId");
  t.serial = a.u64("serialNumber");
  return t;
}

template <class T>
Json null_or(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

using Work = core::wired::WiredResult<OJson> (*)(core::wired::Cache&, const WiredTarget&);

// The permit that lets one wired command run at a time; empty when it can no longer be taken.
async::Task<async::AsyncSemaphore::Permit> take_wired_permit(App& app) {
  async::AsyncSemaphore::Permit permit;
  try {
    permit = co_await app.state.wired_permits->acquire();
  } catch (const async::AsyncSemaphore::Closed&) {
  }
  co_return permit;
}

// The skeleton that every wired command shares: identity check, the wired permit, one blocking task
// with the cache locked, and the answer.
async::Task<Reply> run_wired(Invocation inv, Work work, bool check_baud_first) {
  WiredTarget target = target_of(inv);
  if (auto refused = protocol::parse_controller_identity(target.device_id, target.serial))
    co_return fail(Json(refused->message()));
  if (check_baud_first && target.baud_rate != core::wired::kWiredBaudRate)
    co_return fail(Json(core::wired::config_error("USB-RS485 baud rate " + std::to_string(target.baud_rate) +
                                                  " is not supported")
                            .message()));
  auto taking = take_wired_permit(*inv.app);
  auto permit = co_await std::move(taking);
  if (!permit) co_return fail(Json(kUnavailable));
  auto slot = inv.app->state.wired_session;
  // Named rather than a temporary inside the co_await: the compiler mishandles the destruction of
  // temporaries with non-trivial members there.
  auto task = [slot, target, work]() -> core::wired::WiredResult<OJson> {
    std::lock_guard lock(slot->mutex);
    try {
      return work(slot->value, target);
    } catch (...) {
      slot->value.reset();  // the link's state is unknown after an abnormal end
      throw;
    }
  };
  std::optional<core::wired::WiredResult<OJson>> result;
  std::string task_error;
  try {
    result.emplace(co_await inv.app->runtime->blocking(std::move(task)));
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  if (!result) co_return fail(Json("USB-RS485 task failed: " + task_error));
  permit.release();
  if (!result->ok()) co_return fail(Json(result->error().message()));
  co_return std::move(**result);
}

core::wired::WiredResult<OJson> disconnect_work(core::wired::Cache& cache, const WiredTarget& target) {
  core::wired::run_disconnect(cache, target);
  return OJson(nullptr);
}

}  // namespace

Reply qel_usb_rs485_list_ports(const Invocation&) {
  auto ports = platform::serial::list_ports();
  if (!ports) return fail(Json("cannot enumerate serial adapters: " + ports.error()));
  Json out = Json::array();
  for (const auto& p : *ports) {
    Json r = Json::object();
    r["name"] = p.name;
    r["portType"] = platform::serial::port_type_name(p.type);
    r["vendorId"] = null_or(p.vendor_id);
    r["productId"] = null_or(p.product_id);
    r["serialNumber"] = null_or(p.serial_number);
    r["manufacturer"] = null_or(p.manufacturer);
    r["product"] = null_or(p.product);
    out.push_back(std::move(r));
  }
  return out;
}

async::Task<Reply> qel_usb_rs485_session(Invocation inv) {
  // After the wired work in progress, if any: the cache is settled then, and its lock is free.
  auto taking = take_wired_permit(*inv.app);
  auto permit = co_await std::move(taking);
  if (!permit) co_return fail(Json(kUnavailable));
  auto slot = inv.app->state.wired_session;
  auto task = [slot]() -> Json {
    std::lock_guard lock(slot->mutex);
    if (!slot->value) return Json(nullptr);
    const WiredTarget& t = slot->value->target;
    return Json{{"portName", t.port_name}, {"deviceId", t.device_id}, {"serialNumber", t.serial}};
  };
  std::optional<Json> answer;
  std::string task_error;
  try {
    answer.emplace(co_await inv.app->runtime->blocking(std::move(task)));
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  if (!answer) co_return fail(Json("USB-RS485 task failed: " + task_error));
  co_return std::move(*answer);
}

async::Task<Reply> qel_usb_rs485_probe(Invocation inv) {
  co_return co_await run_wired(std::move(inv), core::wired::run_probe, false);
}

async::Task<Reply> qel_usb_rs485_read_device_info(Invocation inv) {
  co_return co_await run_wired(std::move(inv), core::wired::run_read_device_info, false);
}

async::Task<Reply> qel_usb_rs485_read_status(Invocation inv) {
  co_return co_await run_wired(std::move(inv), core::wired::run_read_status, false);
}

async::Task<Reply> qel_usb_rs485_disconnect(Invocation inv) {
  co_return co_await run_wired(std::move(inv), disconnect_work, true);
}

}  // namespace halvora::desktop::commands
