// The sensor's link to the Edge's LoRaWAN network: identity read, network write, commissioning.
#include "desktop/ble_service.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/edge_sensor_link.hpp"

namespace halvora::desktop::commands {

namespace {
// The error type is left open, so results with different error types share this one conversion,
// provided that a Json can be made from the error.
template <class E>
Reply to_reply(Result<Json, E> r) {
  if (!r) return fail(Json(std::move(r).error()));
  return std::move(r).value();
}

// The wipe has to come after the SecretString is built, since it overwrites the very text the
// secret is made from. It covers this local copy.
SecretString take_secret(const Invocation& inv, std::string_view key) {
  std::string text = inv.arg().str(key);
  SecretString s(text);
  secure_wipe(text.data(), text.size());
  return s;
}
}  // namespace

async::Task<Reply> edge_sensor_read_identity(Invocation inv) {
  auto work = sensor_read_identity(*inv.app, inv.arg().i64("serialNumber"));
  co_return to_reply(co_await with_status_refreshed(*inv.app, std::move(work)));
}

async::Task<Reply> edge_sensor_write_network(Invocation inv) {
  WriteNetworkArgs a;
  a.serial = inv.arg().i64("serialNumber");
  a.dev_eui = inv.arg().str("devEui");
  a.join_eui = inv.arg().str("joinEui");
  a.app_key = take_secret(inv, "appKey");
  // The secret is moved along with the other arguments, so `a` must not be used after this line.
  co_return to_reply(co_await with_status_announced(*inv.app, "busy", sensor_write_network(*inv.app, std::move(a))));
}

async::Task<Reply> commission_device(Invocation inv) {
  CommissionArgs a;
  a.serial = inv.arg().i64("serialNumber");
  a.name = inv.arg().opt_str("name");
  // Without a token the field keeps its default value. With one, the plain text is wiped in place
  // once the secret has been made from it.
  if (auto token = inv.arg().opt_str("accessToken")) {
    a.access_token = SecretString(*token);
    secure_wipe(token->data(), token->size());
  }
  // Leaving out forceRotate means false: rotation has to be asked for.
  a.force_rotate = inv.arg().opt_bool("forceRotate").value_or(false);
  co_return to_reply(co_await with_status_refreshed(*inv.app, run_commission_device(*inv.app, std::move(a))));
}

}  // namespace halvora::desktop::commands
