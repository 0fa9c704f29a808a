#include "core/edge_link/daemon_commission.hpp"

#include <mutex>

#include "core/edge_link/session_destination.hpp"
#include "core/net/http_client.hpp"

namespace halvora::core::edge_link {

namespace {

// The bearer header of the endpoint's token; the request copy goes with the request.
net::HeaderList bearer(const DaemonEndpoint& endpoint) {
  std::string value = "Bearer ";
  value += endpoint.token.view();
  return {{"Authorization", std::move(value)}};
}

std::string status_text(unsigned status) { return http_status_text(status, net::standard_reason_phrase(status)); }

std::string trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The one client kept for the daemon: commands that follow each other (a commission and its
// join-status polls, several devices in a row) reuse its kept-alive connections instead of opening
// one, and loading the system's authorities, per call.
struct KeptClient {
  std::mutex mutex;
  std::string base_url;
  DaemonClient client;
};

KeptClient& kept_client() {
  static KeptClient kept;
  return kept;
}

// A call that could not reach the daemon lets its client go: the next one starts afresh (new
// connections, the authorities loaded again), as after a daemon restarted with another certificate.
void forget_client(const DaemonClient& client) {
  auto& kept = kept_client();
  std::lock_guard lock(kept.mutex);
  if (kept.client == client) {
    kept.client.reset();
    kept.base_url.clear();
  }
}

}  // namespace

Result<DaemonClient> daemon_client_for(const DaemonEndpoint& endpoint) {
  auto& kept = kept_client();
  std::lock_guard lock(kept.mutex);
  if (kept.client && kept.base_url == endpoint.base_url) return kept.client;
  net::HttpClientOptions options;
  options.connect_timeout = kDaemonConnectTimeout;
  options.total_timeout = kDaemonRequestTimeout;
  options.pool_idle_timeout = kDaemonIdleTimeout;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail(std::move(client).error());
  kept.client = std::move(client).value();
  kept.base_url = endpoint.base_url;
  return kept.client;
}

async::Task<Result<DaemonAnswer>> post_commission_request(const DaemonClient& client, const DaemonEndpoint& endpoint,
                                                          const DaemonCommissionRequest& request) {
  // A sensor's link carries the session's token to the daemon, which hands it to its own Edge.
  if (const auto* sensor = std::get_if<SensorCommission>(&request.variant); sensor && sensor->link_access_token)
    if (auto refused = check_daemon_session(sensor->link_access_token->view(), endpoint.base_url, std::nullopt))
      co_return fail(std::move(refused->message));
  net::HttpRequest http(net::Sender::Program);
  http.method = "POST";
  http.url = endpoint.base_url + kCommissionPath;
  http.headers = bearer(endpoint);
  http.headers.emplace_back("Content-Type", "application/json");
  SecretString body = commission_request_json(request);
  http.body = std::string(body.view());
  http.max_response_body = kDaemonMaxAnswerBody;
  auto sent = co_await client->send(std::move(http));
  if (!sent) {
    const auto& e = sent.error();
    // The head arrived: the answer counts with an empty body.
    if ((e.kind == net::HttpErrorKind::BodyRead || e.kind == net::HttpErrorKind::BodyTooLarge) && e.status != 0)
      co_return DaemonAnswer{e.status, status_text(e.status), std::string()};
    if (e.kind == net::HttpErrorKind::SessionElsewhere)
      co_return fail("The Edge daemon at " + endpoint.base_url + " was not asked: " + net::session_not_sent_text(e));
    forget_client(client);
    co_return fail("Cannot reach Edge daemon at " + endpoint.base_url + ". Is Edge Server running? (" + e.message +
                   ")");
  }
  co_return DaemonAnswer{sent->status, status_text(sent->status), std::move(sent->body)};
}

async::Task<Result<JoinStatusBody>> fetch_lora_join_status(const DaemonClient& client, const DaemonEndpoint& endpoint,
                                                           std::string_view dev_eui) {
  net::HttpRequest http(net::Sender::Program);
  http.method = "GET";
  http.url = endpoint.base_url + kJoinStatusPath + std::string(dev_eui);
  http.headers = bearer(endpoint);
  http.max_response_body = kDaemonMaxAnswerBody;
  auto sent = co_await client->send(std::move(http));
  if (!sent) {
    const auto& e = sent.error();
    if ((e.kind == net::HttpErrorKind::BodyRead || e.kind == net::HttpErrorKind::BodyTooLarge) && e.status != 0) {
      if (e.status < 200 || e.status > 299) co_return fail("HTTP " + status_text(e.status) + ": ");
      co_return fail("invalid join-status body: " + e.message);
    }
    forget_client(client);
    co_return fail("request failed: " + e.message);
  }
  if (sent->status < 200 || sent->status > 299)
    co_return fail("HTTP " + status_text(sent->status) + ": " + trim_ascii(sent->body));
  auto body = parse_join_status_body(sent->body);
  if (!body) co_return fail("invalid join-status body: " + body.error());
  co_return std::move(body).value();
}

}  // namespace halvora::core::edge_link
