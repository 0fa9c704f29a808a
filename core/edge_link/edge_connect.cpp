// connect_to_edge and Edge discovery.
#include "core/edge_link/edge_connect.hpp"

#include <nlohmann/json.hpp>

#include "base/crash.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/edge_tls.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/local_edge.hpp"
#include "core/edge_link/pin_store.hpp"

namespace halvora::core::edge_link {

namespace {

std::string base_address(const Url& endpoint) {
  auto href = endpoint.href();
  while (!href.empty() && href.back() == '/') href.pop_back();
  return href;
}

// Unlike http_status_text, this puts a placeholder after a code that has no standard phrase.
std::string status_text(unsigned status) {
  auto reason = net::standard_reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// For an origin without a pin: no leaf check is set, so the client's own certificate rules decide.
Result<EdgeClient> plain_discovery_client() {
  net::HttpClientOptions options;
  options.connect_timeout = kEdgeClientConnectTimeout;
  options.total_timeout = kEdgeDiscoveryTimeout;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail("Cannot initialize Edge discovery client");
  return std::move(client).value();
}

// The connection the page then uses: its key is that Edge's public key, which no server's sign-in
// makes a session and no paste takes for one.
Result<EdgeConnection> connection_with_key(const std::string& base, std::string_view origin, std::string key,
                                           std::string_view refusal) {
  // A refused key is neither noted nor returned. `refusal` lets the caller word the error for a
  // typed or a discovered key.
  if (!validate_anon_key(key)) return fail(std::string(refusal));
  // Must run before `key` is moved into the connection below.
  net::note_edge_key(key, origin);
  return EdgeConnection{base, std::move(key), base};
}

// What was wrong with an Edge's answer, in plain words.
std::string edge_answer_problem(const JsonError& e) {
  if (e.problem == JsonProblem::NotJson) return "the Edge answered with something that is not JSON";
  // e.text continues this sentence, so it has to read as its predicate.
  return "the Edge's answer " + e.text;
}

}  // namespace

// `detail` goes into the report only; the person sees the general text.
std::string report_edge_connect_failure(const std::string& base, const std::string& detail) {
  crash::report_message("edge connect failed: " + base + ": " + detail);
  return "Cannot reach edge server at " + base + ". Is it running?";
}

// Ends in a key, a certificate refusal that the caller can follow up, or a final error text. Both
// parameters are references that the coroutine uses while it runs, so the caller must keep them
// alive until it finishes.
async::Task<DiscoveryOutcome> discover_edge(const EdgeClient& client, const Url& endpoint) {
  const auto base = base_address(endpoint);
  net::HttpRequest request(net::Sender::Program);
  request.url = base + "/edge-info.json";
  request.max_response_body = kDiscoveryMaxBytes;
  auto response = co_await client->send(std::move(request));
  if (!response) {
    const auto& e = response.error();
    if (e.kind == net::HttpErrorKind::BodyTooLarge) co_return DiscoveryFailure{"Edge discovery response is too large"};
    if (e.kind == net::HttpErrorKind::BodyRead) co_return DiscoveryFailure{"Cannot read Edge discovery response"};
    if (e.kind == net::HttpErrorKind::InvalidRequest) co_return DiscoveryFailure{"Cannot build Edge discovery URL"};
    // Only a certificate refusal becomes a TrustProblem. It is not reported here, because the
    // caller may still settle it with a pin.
    if (e.certificate != net::CertificateRefusal::None) co_return TrustProblem{e.message};
    co_return DiscoveryFailure{report_edge_connect_failure(base, e.message)};
  }
  if (response->status < 200 || response->status > 299)
    co_return DiscoveryFailure{"Edge server at " + base + " responded with " + status_text(response->status) +
                               ". Please provide the anon key manually."};
  auto doc = parse_json_bounded(response->body, {.max_bytes = kDiscoveryMaxBytes});
  if (!doc) {
    if (doc.error().problem == JsonProblem::TooLarge) co_return DiscoveryFailure{"Edge discovery response is too large"};
    co_return DiscoveryFailure{"Invalid response from edge server: " + edge_answer_problem(doc.error()) +
                               " (expected the JSON document edge-info.json)"};
  }
  // An "anonKey" that is null or a number counts as not found. An empty string passes here and is
  // left to the key check in connection_with_key.
  if (doc->is_object() && doc->contains("anonKey") && (*doc)["anonKey"].is_string())
    co_return DiscoveredKey{(*doc)["anonKey"].get<std::string>()};
  co_return DiscoveryFailure{"anonKey not found in edge-info response. Please provide it manually."};
}

// Tries discovery first and looks at the certificate only when discovery was refused over it. From
// there an origin without a pin may be pinned and tried once more, while a pinned origin can only
// end in an error. The parameters are taken by value because the coroutine outlives the call that
// starts it.
async::Task<Result<EdgeConnection>> connect_to_edge(std::string endpoint_text, std::optional<std::string> anon_key) {
  auto validated = validate_edge_endpoint(endpoint_text);
  if (!validated) co_return fail(validated.error());
  const Url endpoint = std::move(validated).value();
  // Comes before any request, so a disallowed host is never contacted.
  if (!is_allowed_edge_host(endpoint)) co_return fail(disallowed_edge_host_text());
  const auto base = base_address(endpoint);
  const auto origin = origin_string(endpoint);

  // A typed key returns at once, without contacting the Edge. An empty one counts as none and
  // leads to discovery.
  if (anon_key && !anon_key->empty()) co_return connection_with_key(base, origin, *anon_key, kTypedAnonKeyError);

  const auto pin = pinned_fingerprint_for(origin);
  auto client = pin ? build_edge_client(origin, *pin, kEdgeDiscoveryTimeout) : plain_discovery_client();
  if (!client) co_return fail(client.error());

  auto outcome = co_await discover_edge(*client, endpoint);
  if (auto* key = std::get_if<DiscoveredKey>(&outcome))
    co_return connection_with_key(base, origin, std::move(key->anon_key), kAnonKeyError);
  if (auto* failure = std::get_if<DiscoveryFailure>(&outcome)) co_return fail(std::move(failure->text));
  // The other two alternatives have returned above, so std::get cannot throw here.
  const auto trust_detail = std::get<TrustProblem>(outcome).detail;

  auto probed = co_await probe_edge_certificate(endpoint);
  std::optional<std::string> auto_trusted;
  // Asked only for an origin without a pin, so a changed certificate never replaces an existing
  // pin by itself.
  if (!pin && probed) auto_trusted = co_await local_edge_auto_trust(endpoint);

  if (!probed) co_return fail(report_edge_connect_failure(base, trust_detail));
  const auto& presented = *probed;
  if (!pin) {
    // The automatically trusted fingerprint must equal the one just presented. Otherwise the
    // presented one goes back after the "edge-trust:needs-trust:" prefix.
    if (!auto_trusted || *auto_trusted != presented) co_return fail(std::string(kNeedsTrustPrefix) + presented);
    auto path = edge_pins_path();
    if (!path) co_return fail(path.error());
    // Saved before the second try; if saving fails, the connection fails too, so no key is
    // returned under a pin that was not stored.
    if (auto saved = save_edge_pin(*path, origin, presented); !saved) co_return fail(saved.error());
    log::target("halvora_desktop_lib")
        ->info(log::with_fields("pinned the Edge certificate on this machine", {{"origin", origin}}));
    auto pinned_client = build_edge_client(origin, presented, kEdgeDiscoveryTimeout);
    if (!pinned_client) co_return fail(pinned_client.error());
    // The one retry, now with a client bound to the new pin. A second certificate refusal ends as
    // "Cannot reach edge server", so this cannot loop.
    auto again = co_await discover_edge(*pinned_client, endpoint);
    if (auto* key = std::get_if<DiscoveredKey>(&again))
      co_return connection_with_key(base, origin, std::move(key->anon_key), kAnonKeyError);
    if (auto* failure = std::get_if<DiscoveryFailure>(&again)) co_return fail(std::move(failure->text));
    co_return fail(report_edge_connect_failure(base, std::get<TrustProblem>(again).detail));
  }
  // With pin A and presented certificate B the error is "edge-trust:changed:A:B", old fingerprint
  // first.
  if (*pin != presented) {
    note_certificate_changed(origin, *pin);
    crash::report_message("edge certificate changed: " + base);
    co_return fail(std::string(kChangedPrefix) + *pin + ":" + presented);
  }
  // The presented certificate matches the pin, so the refusal had another cause and changing the
  // pin would not help.
  co_return fail(report_edge_connect_failure(base, trust_detail));
}

}  // namespace halvora::core::edge_link
