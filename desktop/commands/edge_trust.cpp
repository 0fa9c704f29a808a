// Trust in Edges: the confirmed certificate pin, the storage target with its consent (and where it
// sends readings, which every screen reads), the saved Edge server list and the pins it shows.
#include <chrono>
#include <functional>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "core/async/timeout.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/edge_servers.hpp"
#include "core/edge_link/edge_tls.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/fingerprint.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/edge_link/storage_target.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/session_guard.hpp"
#include "core/sensor_sync/upload.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/confirm.hpp"

namespace halvora::desktop::commands {

namespace {

namespace el = core::edge_link;

constexpr int kConfigAttempts = 20;
constexpr std::chrono::milliseconds kConfigRetryPause{50};

void log_info(const std::string& text) { log::target("halvora_desktop_lib::edge_trust")->info(text); }

using ConfigChange = std::function<void(core::BleServiceConfig&)>;

// Applies `change` under the service configuration's lock once the BLE start-up task has filled it.
async::Task<Status> change_service_config(App* app, const ConfigChange& change) {
  auto slot = app->state.service_config;
  for (int attempt = 1; attempt <= kConfigAttempts; ++attempt) {
    {
      auto guard = co_await slot->lock();
      if (guard->has_value()) {
        change(**guard);
        co_return Status{};
      }
    }
    if (attempt < kConfigAttempts) co_await async::sleep_for(kConfigRetryPause);
  }
  co_return fail("service not initialized yet");
}

Reply null_or(const Status& s) {
  if (!s) return fail(Json(s.error()));
  return Json(nullptr);
}

}  // namespace

async::Task<Reply> trust_edge_certificate(Invocation inv) {
  const auto args = inv.arg();
  auto url = el::validate_edge_endpoint(args.str("endpoint"));
  if (!url) co_return fail(Json(url.error()));
  if (url->scheme() != "https") co_return fail(Json("Only HTTPS Edges use a certificate"));
  if (!el::is_allowed_edge_host(*url)) co_return fail(Json(el::disallowed_edge_host_text()));
  auto confirmed = el::normalize_fingerprint(args.str("fingerprint"));
  if (!confirmed) co_return fail(Json("Edge certificate fingerprint is not valid"));
  auto presented = co_await el::probe_edge_certificate(*url);
  if (!presented) co_return fail(Json(presented.error()));
  if (*presented != *confirmed) co_return fail(Json("edge-trust:changed:" + *confirmed + ":" + *presented));
  const auto origin = el::origin_string(*url);
  auto path = el::edge_pins_path();
  if (!path) co_return fail(Json(path.error()));
  if (auto saved = el::save_edge_pin(*path, origin, *presented); !saved) co_return fail(Json(saved.error()));
  log_info(log::with_fields("pinned the Edge certificate the person confirmed", {{"origin", origin}}));
  co_return Json(nullptr);
}

async::Task<Reply> set_storage_target(Invocation inv) {
  const auto args = inv.arg();
  const auto anon_key = args.str("supabaseAnonKey");
  auto texts = el::check_edge_storage_target(args.str("timescaleApiUrl"), args.str("supabaseUrl"), anon_key);
  if (!texts) co_return fail(Json(texts.error()));
  auto paths = el::trusted_targets_paths();
  if (!paths) co_return fail(Json(paths.error()));
  if (!el::is_trusted_target(*paths, texts->supabase_url, anon_key)) {
    // The page's current token only chooses the words: whether the session this Edge would be sent
    // is its own. It is neither logged nor kept.
    const auto token = args.opt_str("accessToken");
    const auto issued = token && !token->empty() ? net::issued_session(*token) : std::nullopt;
    const bool own = issued && !issued->retired && el::same_http_origin(issued->origin, texts->supabase_url);
    std::string title = "Connect Edge Server";
    std::string message = el::storage_consent_message(texts->supabase_url, own);
    std::string label = "Connect";
    auto consent = co_await confirm_native_dialog(*inv.app, std::move(title), std::move(message), std::move(label));
    if (!consent) co_return fail(Json(consent.error()));
    el::TrustedTarget target{texts->supabase_url, anon_key};
    if (auto kept = el::remember_trusted_target(*paths, target); !kept) co_return fail(Json(kept.error()));
  }
  const el::EdgeTargetTexts stored = *texts;
  // The storage target's key is that Edge's: no server's sign-in makes it a session.
  net::note_edge_key(anon_key, stored.supabase_url);
  ConfigChange change = [stored, anon_key](core::BleServiceConfig& config) {
    auto& t = config.storage_target;
    t.timescale_api_url = stored.timescale_api_url;
    t.supabase_url = stored.supabase_url;
    t.supabase_anon_key = anon_key;
    t.extra_text.reset();
    t.project_id.reset();
    t.region.reset();
    log_info(log::with_fields("authenticated storage target updated", {{"url", stored.timescale_api_url}}));
  };
  auto applied = co_await change_service_config(inv.app, change);
  co_return null_or(applied);
}

async::Task<Reply> set_cloud_storage_target(Invocation inv) {
  const auto args = inv.arg();
  auto cloud = el::check_cloud_storage_target(args.str("projectId"), args.opt_str("region"));
  if (!cloud) co_return fail(Json(cloud.error()));
  const el::CloudTarget target = *cloud;
  ConfigChange change = [target](core::BleServiceConfig& config) {
    auto& t = config.storage_target;
    t.project_id = target.project_id;
    t.region = target.region;
    t.supabase_url.reset();
    t.supabase_anon_key.reset();
    t.extra_text.reset();
    log_info(log::with_fields("cloud storage target updated", {{"project", target.project_id}}));
  };
  auto applied = co_await change_service_config(inv.app, change);
  co_return null_or(applied);
}

async::Task<Reply> clear_storage_target(Invocation inv) {
  ConfigChange change = [](core::BleServiceConfig& config) {
    config.storage_target = core::default_storage_target();
    log_info("authenticated storage target cleared");
  };
  auto applied = co_await change_service_config(inv.app, change);
  co_return null_or(applied);
}

async::Task<Reply> get_storage_target(Invocation inv) {
  std::optional<core::StorageTarget> target;
  {
    auto config = co_await inv.app->state.service_config->lock();
    if (config->has_value()) target = (*config)->storage_target;
  }
  // Before the BLE start-up task there is no target, and a sync has nowhere to go either.
  namespace ss = core::sensor_sync;
  const auto where = target ? ss::sync_destination(*target) : ss::SyncDestination{};
  Json answer = Json::object();
  const bool edge = where.kind == ss::SyncDestination::Kind::Edge;
  const bool cloud = where.kind == ss::SyncDestination::Kind::Cloud;
  answer["kind"] = edge ? "edge" : cloud ? "cloud" : "none";
  answer["origin"] = edge ? Json(where.origin) : Json(nullptr);
  answer["projectId"] = cloud ? Json(where.project_id) : Json(nullptr);
  answer["region"] = cloud && where.region ? Json(*where.region) : Json(nullptr);
  // An Edge over https takes readings only while its certificate is trusted here (its pin) and is the
  // one it presents: once the pin is forgotten, or a request met another certificate (a reinstalled
  // or replaced Edge) that is not confirmed yet, the screens say that readings wait. Plain http on this
  // computer has no certificate.
  const bool https = edge && where.origin.starts_with("https://");
  const bool changed = https && el::certificate_changed(where.origin);
  answer["certificateTrusted"] =
      https ? Json(!changed && el::pinned_fingerprint_for(where.origin).has_value()) : Json(nullptr);
  answer["certificateChanged"] = https ? Json(changed) : Json(nullptr);
  co_return answer;
}

Reply edge_servers_read(const Invocation&) {
  auto doc = el::read_edge_servers();
  if (!doc) return fail(Json(doc.error()));
  if (!doc->has_value()) return Json(nullptr);
  return el::edge_servers_answer(**doc);
}

Reply edge_servers_write(const Invocation& inv) {
  auto doc = el::edge_servers_doc_from_json(inv.arg().json("doc"));
  if (!doc) return fail(Json(invalid_args_text("doc", "edge_servers_write", doc.error())));
  auto written = el::write_edge_servers(std::move(doc).value());
  if (!written) return fail(Json(written.error()));
  if (!written->has_value()) return Json(nullptr);
  // The page tells the person where the list that could not be read was kept.
  Json answer = Json::object();
  answer["movedAside"] = (*written)->string();
  return answer;
}

Reply edge_pinned_origins(const Invocation&) {
  Json out = Json::array();
  for (auto& origin : el::pinned_origins()) out.push_back(origin);
  return out;
}

Reply edge_forget_certificate(const Invocation& inv) {
  return null_or(el::forget_edge_certificate(inv.arg().str("origin")));
}

// The Edge this program saw issue a token (its sign-in answer or its check of the token), or issue
// a token that lies within the pasted text (quoted, or with more around it), and whether its
// certificate was set anew or forgotten since, so that the page can tell a session that is over. For
// a paste (`forCloud`, or `forEdge` with the Edge's origin) the words of why the text is no session
// there, judged by the guard's one rule; a token pasted for the cloud that is a session there is
// from then on the cloud's: it goes to no Edge. A refused text is noted nowhere.
Reply get_session_issuer(const Invocation& inv) {
  const auto args = inv.arg();
  std::string token = trim_ascii_space(args.str("accessToken"));
  const bool for_cloud = args.opt_bool("forCloud").value_or(false);
  const auto for_edge = args.opt_str("forEdge");
  const auto issued = net::issued_session_within(token);
  std::optional<std::string> refused;
  if (for_cloud) {
    refused = el::pasted_session_refusal(token, el::SessionDestination::cloud());
    if (!refused) net::note_cloud_session(token);
  } else if (for_edge) {
    // The page names a saved Edge by its origin; any spelling of it is that origin.
    auto url = core::edge_link::Url::parse(*for_edge);
    const std::string origin = url ? el::origin_string(*url) : *for_edge;
    refused = el::pasted_session_refusal(token, el::SessionDestination::edge(origin));
  }
  secure_wipe(token.data(), token.size());
  Json answer = Json::object();
  answer["origin"] = issued ? Json(issued->origin) : Json(nullptr);
  answer["certificateReplaced"] = issued && issued->retired;
  answer["refused"] = refused ? Json(*refused) : Json(nullptr);
  return answer;
}

}  // namespace halvora::desktop::commands
