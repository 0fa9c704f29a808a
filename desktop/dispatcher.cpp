/*
 * Turns a named call from the page into one run of its handler and one answer through the call's
 * responder. dispatch hands the call to invoke_handler, which looks the name up in a table built
 * once and picks where it runs: the calling thread, the blocking pool or its lane, or a runtime
 * task. run_sync and run_async then check the arguments, call the handler, turn its exceptions
 * into failures and send the answer. run_async also counts device work while it runs and adds to a
 * failure what the session refusal record says about the call's token.
 */
#include "desktop/dispatcher.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "core/net/session_refusals.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop {

namespace {

using A = ArgType;
// These three give names to the bare true values in the table rows. They are plain bools, so the
// compiler does not notice one put in another's column; the position decides what it means.
constexpr bool kOpt = true;
constexpr bool kBlocking = true;
constexpr bool kOnLane = true;

// Shorthands for the argument lists that many commands share.
const std::vector<ArgSpec> kNone{};
// Here the serial is U64, while many BLE rows spell out their own list with I64. Check the type a
// handler reads before replacing a row's list with this one.
const std::vector<ArgSpec> kController{{"serialNumber", A::U64}, {"deviceId", A::String}, {"accessToken", A::String}};
const std::vector<ArgSpec> kWired{{"portName", A::String}, {"baudRate", A::U32}, {"deviceId", A::String},
                                  {"serialNumber", A::U64}};

// Rows fill CommandSpec by position: name, mode, arguments, sync, run, blocking, run_text,
// on_lane. A synchronous row puts its handler fourth; an asynchronous one puts nullptr there and
// its handler fifth. Columns left off the end keep their defaults, so a row that needs a late
// column has to fill the ones before it. A new member in the middle of CommandSpec would shift
// them all.
std::vector<CommandSpec> build_table() {
  using namespace commands;
  const Mode S = Mode::Sync;
  const Mode As = Mode::Async;
  // For example, ble_sync_device ends with "false, nullptr, kOnLane": not blocking, no text
  // handler, on the lane. edge_fetch has nullptr in both sync and run, because its handler answers
  // with JSON text and stands in the run_text column.
  return {
      // Application shell
      {"read_edge_config", S, kNone, read_edge_config, nullptr, kBlocking},
      {"discover_edge_servers", S, kNone, discover_edge_servers},
      {"lan_ipv4_addresses", S, kNone, lan_ipv4_addresses, nullptr, kBlocking},
      // BLE foundation
      {"ble_refresh_devices", As, kNone, nullptr, ble_refresh_devices, false, nullptr, kOnLane},
      {"get_discovered_devices", As, kNone, nullptr, get_discovered_devices},
      {"get_ble_status", As, kNone, nullptr, get_ble_status},
      {"pair_device", As, {{"serialNumber", A::I64}}, nullptr, pair_device},
      {"ble_verify_device", As, {{"serialNumber", A::I64}}, nullptr, ble_verify_device},
      {"ble_reset_adapter", As, kNone, nullptr, ble_reset_adapter},
      // Edge server link
      {"connect_to_edge", As, {{"endpoint", A::String}, {"anonKey", A::String, kOpt}}, nullptr, connect_to_edge},
      {"trust_edge_certificate", As, {{"endpoint", A::String}, {"fingerprint", A::String}}, nullptr, trust_edge_certificate},
      {"local_edge_status", As, kNone, nullptr, local_edge_status},
      {"edge_local_sign_in", As, kNone, nullptr, edge_local_sign_in},
      {"edge_reset_admin_password", As, kNone, nullptr, edge_reset_admin_password},
      {"edge_update_check", As, kNone, nullptr, edge_update_check},
      {"edge_update_run", As, {{"version", A::String, kOpt}}, nullptr, edge_update_run},
      {"edge_fetch", As, {{"request", A::Object}}, nullptr, nullptr, false, edge_fetch, kOnLane},
      {"edge_ws_open", As, {{"url", A::String}, {"protocols", A::StringArray}, {"onEvent", A::Channel}}, nullptr, edge_ws_open},
      {"edge_ws_send", S, {{"id", A::U32}, {"text", A::String, kOpt}, {"binaryBase64", A::String, kOpt}}, edge_ws_send},
      {"edge_ws_close", S, {{"id", A::U32}, {"code", A::U16, kOpt}, {"reason", A::String, kOpt}}, edge_ws_close},
      {"edge_pinned_origins", S, kNone, edge_pinned_origins, nullptr, kBlocking},
      {"edge_servers_read", S, kNone, edge_servers_read, nullptr, kBlocking},
      {"edge_servers_write", S, {{"doc", A::Object}}, edge_servers_write, nullptr, kBlocking},
      {"edge_forget_certificate", S, {{"origin", A::String}}, edge_forget_certificate, nullptr, kBlocking},
      {"get_session_issuer", S, {{"accessToken", A::String}, {"forCloud", A::Bool, kOpt}, {"forEdge", A::String, kOpt}}, get_session_issuer},
      {"set_storage_target", As,
       {{"timescaleApiUrl", A::String},
        {"supabaseUrl", A::String},
        {"supabaseAnonKey", A::String},
        {"accessToken", A::String, kOpt}},
       nullptr, set_storage_target},
      {"set_cloud_storage_target", As, {{"projectId", A::String}, {"region", A::String, kOpt}}, nullptr,
       set_cloud_storage_target},
      {"clear_storage_target", As, kNone, nullptr, clear_storage_target},
      {"get_storage_target", As, kNone, nullptr, get_storage_target},
      // Controller authorization and control over BLE
      {"pair_qel_controller", As,
       {{"serialNumber", A::I64},
        {"claimChallenge", A::String, kOpt},
        {"accessToken", A::String, kOpt},
        {"timezone", A::String, kOpt},
        {"bondOnly", A::Bool, kOpt}},
       nullptr, pair_qel_controller, false, nullptr, kOnLane},
      {"ble_qel_output_command", As,
       {{"serialNumber", A::I64}, {"deviceId", A::String}, {"accessToken", A::String}, {"command", A::Json}},
       nullptr, ble_qel_output_command, false, nullptr, kOnLane},
      {"ble_qel_read_status", As, {{"serialNumber", A::I64}, {"deviceId", A::String}, {"accessToken", A::String}},
       nullptr, ble_qel_read_status, false, nullptr, kOnLane},
      // Controller configuration and firmware over BLE
      {"ble_qel_config_read", As, kController, nullptr, ble_qel_config_read},
      {"ble_qel_config_push", As,
       {{"serialNumber", A::U64}, {"deviceId", A::String}, {"accessToken", A::String}, {"command", A::Json}},
       nullptr, ble_qel_config_push},
      {"ble_qel_push_schedule_sync", As,
       {{"serialNumber", A::U64},
        {"deviceId", A::String},
        {"accessToken", A::String},
        {"version", A::U16},
        {"entries", A::Array}},
       nullptr, ble_qel_push_schedule_sync},
      {"ble_qel_ota", As,
       {{"serialNumber", A::U64},
        {"gblPath", A::String},
        {"deviceId", A::String},
        {"accessToken", A::String},
        {"imageId", A::U32, kOpt},
        {"sigPath", A::String, kOpt}},
       nullptr, ble_qel_ota, false, nullptr, kOnLane},
      {"provision_qel_lora", As, kController, nullptr, provision_qel_lora},
      // Sensor data sync and upload
      {"ble_sync_device", As, {{"serialNumber", A::I64}, {"accessToken", A::String}}, nullptr, ble_sync_device, false,
       nullptr, kOnLane},
      {"ble_erase_logs", As, {{"serialNumber", A::I64}, {"accessToken", A::String}}, nullptr, ble_erase_logs},
      {"ble_start_live_monitor", As, {{"serialNumber", A::I64}, {"sessionId", A::U64}}, nullptr,
       ble_start_live_monitor},
      {"ble_stop_live_monitor", As, {{"sessionId", A::U64, kOpt}}, nullptr, ble_stop_live_monitor},
      // Sensor configuration, firmware and commissioning
      {"ble_set_lora_credentials", As,
       {{"serialNumber", A::I64}, {"appEui", A::String}, {"appKey", A::String}, {"accessToken", A::String}},
       nullptr, ble_set_lora_credentials},
      {"ble_configure_lora", As,
       {{"serialNumber", A::I64}, {"network", A::String}, {"intervalMinutes", A::U8}, {"accessToken", A::String}},
       nullptr, ble_configure_lora},
      {"ble_calibrate_device", As,
       {{"serialNumber", A::I64}, {"calibrationKind", A::String}, {"accessToken", A::String}},
       nullptr, ble_calibrate_device},
      {"ble_reset_device", As, {{"serialNumber", A::I64}, {"accessToken", A::String}}, nullptr, ble_reset_device},
      {"ble_sensor_firmware_scan", As, kNone, nullptr, ble_sensor_firmware_scan},
      {"ble_sensor_firmware_update", As,
       {{"serialNumber", A::I64},
        {"peripheralId", A::String, kOpt},
        {"imageBase64", A::String},
        {"expectedVersion", A::String},
        {"accessToken", A::String},
        {"preexistingUpdateModeIds", A::StringArray, kOpt}},
       nullptr, ble_sensor_firmware_update, false, nullptr, kOnLane},
      {"edge_sensor_read_identity", As, {{"serialNumber", A::I64}}, nullptr, edge_sensor_read_identity},
      {"edge_sensor_write_network", As,
       {{"serialNumber", A::I64}, {"devEui", A::String}, {"joinEui", A::String}, {"appKey", A::String}},
       nullptr, edge_sensor_write_network},
      {"commission_device", As,
       {{"serialNumber", A::I64},
        {"name", A::String, kOpt},
        {"accessToken", A::String, kOpt},
        {"forceRotate", A::Bool, kOpt}},
       nullptr, commission_device},
      {"ble_outlet_scan", As, {{"windowMs", A::U64}}, nullptr, ble_outlet_scan},
      {"ble_outlet_link", As, {{"peripheralId", A::String}, {"password", A::String}, {"writes", A::Array}}, nullptr,
       ble_outlet_link, false, nullptr, kOnLane},
      // Controller USB-RS485 link
      {"qel_usb_rs485_list_ports", S, kNone, qel_usb_rs485_list_ports, nullptr, kBlocking},
      {"qel_usb_rs485_probe", As, kWired, nullptr, qel_usb_rs485_probe},
      {"qel_usb_rs485_read_device_info", As, kWired, nullptr, qel_usb_rs485_read_device_info},
      {"qel_usb_rs485_read_status", As, kWired, nullptr, qel_usb_rs485_read_status},
      {"qel_usb_rs485_disconnect", As, kWired, nullptr, qel_usb_rs485_disconnect},
      {"qel_usb_rs485_session", As, kNone, nullptr, qel_usb_rs485_session},
      {"qel_usb_rs485_execute_command", As,
       {{"portName", A::String},
        {"baudRate", A::U32},
        {"deviceId", A::String},
        {"serialNumber", A::U64},
        {"accessToken", A::String},
        {"command", A::Json}},
       nullptr, qel_usb_rs485_execute_command},
      {"qel_usb_rs485_ota", As,
       {{"portName", A::String},
        {"baudRate", A::U32},
        {"deviceId", A::String},
        {"serialNumber", A::U64},
        {"gblPath", A::String},
        {"accessToken", A::String},
        {"imageId", A::U32, kOpt},
        {"sigPath", A::String, kOpt},
        {"chunkSize", A::U32, kOpt}},
       nullptr, qel_usb_rs485_ota},
      {"qel_usb_rs485_pick_ota_image", As, kNone, nullptr, qel_usb_rs485_pick_ota_image},
      // Edge deployment and management
      {"install_edge_stack", As, kNone, nullptr, install_edge_stack},
      {"install_remote_edge_stack", As, kNone, nullptr, install_remote_edge_stack},
      {"start_edge_stack", As, kNone, nullptr, start_edge_stack},
      {"stop_edge_stack", As, kNone, nullptr, stop_edge_stack},
      {"edge_stack_status", As, kNone, nullptr, edge_stack_status},
      {"edge_default_admin_credentials", As, kNone, nullptr, edge_default_admin_credentials},
      {"remove_cloud_edge_enrollment", As, kNone, nullptr, remove_cloud_edge_enrollment},
      {"cleanup_legacy_admin_install", As, kNone, nullptr, cleanup_legacy_admin_install},
      {"edge_daemon_status", As, kNone, nullptr, edge_daemon_status},
      {"edge_daemon_settings_status", As, kNone, nullptr, edge_daemon_settings_status},
      {"install_edge_daemon", As, kNone, nullptr, install_edge_daemon},
      {"uninstall_edge_daemon", As, kNone, nullptr, uninstall_edge_daemon},
      {"open_login_items_settings", As, kNone, nullptr, open_login_items_settings},
      // Gateway SD card and OS image
      {"ensure_gateway_image", As, kNone, nullptr, ensure_gateway_image},
      {"gateway_image_download_status", S, kNone, gateway_image_download_status},
      {"list_removable_disks", As, kNone, nullptr, list_removable_disks},
      {"pick_gateway_image", As, kNone, nullptr, pick_gateway_image},
      {"flash_gateway_sd", As,
       {{"device", A::String},
        {"identity", A::String},
        {"imagePath", A::String},
        {"configJson", A::String},
        {"resetPin", A::U8, kOpt}},
       nullptr, flash_gateway_sd},
  };
}

// Sends exactly one of the two answers. The reply is taken by value and its content moved out, so
// a large result is not copied on its way to the responder.
void answer(Responder& r, Reply reply) {
  if (reply.ok()) {
    r.resolve(std::move(reply).value());
  } else {
    r.reject(std::move(reply).error());
  }
}

// A failure of a command whose token a server refused while it ran goes to the page with the
// refusal as data beside its words: {"message", "status": 401 and/or "statusWord": "UNAUTHENTICATED"};
// one whose token this program kept from a server that did not issue it, with {"message",
// "destination": origin or "cloud", "sessionServer": origin or null}. An error that is already an
// object keeps its members and gains these.
Json with_session_refusal(Json error, std::string_view token, std::uint64_t mark) {
  // Only a text or an object can carry the extra members, so other errors pass through untouched.
  // An empty token means the call had no accessToken text, and there is nothing to look up.
  if ((!error.is_string() && !error.is_object()) || token.empty()) return error;
  // The mark limits the search to refusals noted since this command started, so one left by an
  // earlier command with the same token is not blamed on this one.
  auto refusal = net::session_refusal_since(token, mark);
  if (!refusal) return error;
  // A text error becomes the message of a new object. For example, "Upload failed" with a refusal
  // of status 401 and no word turns into {"message": "Upload failed", "status": 401}. An object
  // that already has one of the names set below gets it overwritten.
  Json out = error.is_object() ? std::move(error) : Json{{"message", std::move(error)}};
  // Zero and an empty word mean that the server's answer had no such part; the member is then left
  // out, not sent as 0 or "".
  if (refusal->status != 0) out["status"] = refusal->status;
  if (!refusal->status_word.empty()) out["statusWord"] = refusal->status_word;
  if (refusal->destination) {
    out["destination"] = *refusal->destination;
    // null tells the page that the server which issued the session is not known. The member is
    // still present whenever destination is, so the page can tell this case from a plain refusal.
    out["sessionServer"] = refusal->session_server ? Json(*refusal->session_server) : Json(nullptr);
  }
  return out;
}

// Takes the invocation by value so that the coroutine owns it across its waits. The spec is only a
// pointer, which is enough because the table is never changed or freed while the program runs. The
// responder is copied out first, since the invocation is moved into the handler before the answer
// is known.
async::Task<void> run_async(const CommandSpec* spec, Invocation inv) {
  auto responder = inv.responder;
  // Counted until the answer is out, so that quitting asks first while it runs.
  DeviceWork::Guard busy;
  // The guard starts empty and takes a count only for the listed commands. It is a local of the
  // coroutine, so it lets go when the coroutine ends, after the answer below has been sent.
  if (is_device_work_command(spec->name)) busy = inv.app->device_work.enter(spec->name);
  // The starting value is the answer for a row with neither run nor run_text. It also stays in
  // place when a text handler succeeds, which is why the code below looks at text before it looks
  // at reply.
  Reply reply = fail(Json(not_available_text(spec->name)));
  std::optional<JsonText> text;
  // Has to be taken before the handler runs; a refusal noted earlier than the mark would not be
  // found afterwards.
  const std::uint64_t refusal_mark = net::session_refusal_mark();
  std::string token;
  // The token is copied here because the arguments move into the handler. Anything but a string
  // counts as no token, and check_args then judges the argument itself.
  if (auto it = inv.args.find("accessToken"); it != inv.args.end() && it->is_string()) token = it->get<std::string>();
  try {
    // A handler is started only once its arguments have passed, so a bad call fails here without
    // touching a device or a server.
    if (auto ok = check_args(spec->name, inv.args, spec->args); !ok) {
      reply = fail(Json(ok.error()));
    } else if (spec->run_text) {
      // A text handler's success goes to text and its failure to reply, so later steps treat its
      // failures like those of any other command.
      auto task = spec->run_text(std::move(inv));
      auto written = co_await std::move(task);
      if (written) text = std::move(written).value();
      else reply = fail(std::move(written).error());
    } else if (spec->run) {
      reply = co_await spec->run(std::move(inv));
    }
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's exceptions derive from std::exception, so this catch has to stand before the
    // general one; the other way round, json_exception_words would never be used.
    reply = fail(Json(std::string(spec->name) + " failed: " + json_exception_words(e)));
  } catch (const std::exception& e) {
    reply = fail(Json(std::string(spec->name) + " failed: " + e.what()));
  }
  // The check of text is needed: after a text success, reply still holds the "not available"
  // failure it started with.
  if (!text && !reply.ok()) reply = fail(with_session_refusal(std::move(reply).error(), token, refusal_mark));
  // The copy is overwritten once the refusal lookup, its last use, is done. Moving this line up
  // would make the lookup search for a wiped token.
  secure_wipe(token.data(), token.size());
  // Text is passed on as it was written, without being parsed into a Json value and written out
  // again.
  if (text) responder->resolve_text(std::move(*text));
  else answer(*responder, std::move(reply));
}

// The synchronous counterpart runs on whichever thread calls it and answers before it returns. It
// neither counts device work nor adds refusal data: every name in the device work list is an
// asynchronous row. A synchronous command added to that list would not hold back quitting unless
// this function took a guard too.
void run_sync(const CommandSpec* spec, const Invocation& inv) {
  Reply reply = fail(Json(not_available_text(spec->name)));
  // As in run_async, arguments are checked first, and a row without a handler falls through with
  // the "not available" text.
  if (auto ok = check_args(spec->name, inv.args, spec->args); !ok) {
    reply = fail(Json(ok.error()));
  } else if (spec->sync) {
    try {
      reply = spec->sync(inv);
    } catch (const nlohmann::json::exception& e) {
      // Exceptions end here because this may be running on a pool thread, where no caller is
      // waiting to catch them. The JSON case again has to come before the general one.
      reply = fail(Json(std::string(spec->name) + " failed: " + json_exception_words(e)));
    } catch (const std::exception& e) {
      reply = fail(Json(std::string(spec->name) + " failed: " + e.what()));
    }
  }
  answer(*inv.responder, std::move(reply));
}

}  // namespace

std::span<const CommandSpec> command_table() {
  // Built on the first call; C++ lets only one thread build it while others wait. The vector is
  // const from then on, so the spans and CommandSpec pointers handed out stay valid, including
  // those that running tasks hold.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// A linear search over whole names, case included. If two rows shared a name, the first would win
// and the second could never be reached.
const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

std::string command_not_found_text(std::string_view name) { return "Command " + cut_name(name) + " not found"; }

std::string not_available_text(std::string_view name) {
  return std::string(name) + " is not available in this build yet";
}

// The return value says only that the name is known. Bad arguments, a missing handler or a failed
// command also give true, and the responder carries that failure.
bool invoke_handler(Invocation inv) {
  const CommandSpec* spec = find_command(inv.name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync) {
    // A synchronous call may come without an app or a runtime. Even a blocking command then runs
    // inline on the calling thread, as there is no pool to send it to.
    auto* runtime = inv.app != nullptr ? inv.app->runtime : nullptr;
    if (spec->blocking && runtime != nullptr) {
      // The lane pointer has to be copied before the next line moves the invocation, and the app
      // pointer with it, into the work.
      auto lane = inv.app->blocking_lane;
      auto work = [spec, inv = std::move(inv)] { run_sync(spec, inv); };
      // Work posted to the lane runs one piece at a time in the order of the calls, so an
      // edge_servers_read that follows an edge_servers_write sees its result. Without a lane the
      // work goes straight to the pool, and nothing here keeps that order.
      if (lane) boost::asio::post(*lane, std::move(work));
      else boost::asio::post(runtime->blocking_pool(), std::move(work));
    } else {
      // The answer is out by the time this returns, so a slow command without the blocking flag
      // would hold up the caller.
      run_sync(spec, inv);
    }
    return true;
  }
  // Unlike the synchronous branch, this one needs both an app and its runtime; there is no inline
  // way to run a task.
  auto* runtime = inv.app->runtime;
  // The closure is mutable so that it can move the invocation on into run_async, whose own
  // parameter then keeps it alive. The closure can therefore be called only once.
  auto task = [spec, inv = std::move(inv)]() mutable { return run_async(spec, std::move(inv)); };
  // The flag changes only which threads run the task. Arguments, errors, device work and the
  // answer are handled alike on both paths.
  if (spec->on_lane) runtime->spawn_on_lane(std::move(task), std::string(spec->name));
  else runtime->spawn(std::move(task), std::string(spec->name));
  return true;
}

void dispatch(Invocation inv) {
  // The responder and the name are copied first because the invocation is moved away even when the
  // name turns out to be unknown; without the copies nothing would be left to reject with.
  auto responder = inv.responder;
  std::string name = inv.name;
  if (!invoke_handler(std::move(inv))) responder->reject(Json(command_not_found_text(name)));
}

}  // namespace halvora::desktop
