/*
 * Sends the proof and claim requests to the cloud functions and turns whatever comes back into a
 * typed result. A caller first builds a CloudProofClient, which binds one function's address and
 * the user's token to the shared HTTP client, and then passes it to request_cloud_proof or
 * claim_controller. Both post through post_cloud_function, note a refused token for the rest of
 * the program, and leave the reading of the body to the decode functions. Failures without an
 * answer are sorted here.
 */
#include "core/controller/cloud_calls.hpp"

#include <mutex>

#include "base/json.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/session_refusals.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/edge_link/unicode_space.hpp"


namespace halvora::core::controller {

namespace {

// One client for every call to the cloud functions, made on the first: the claim and the proof of a
// pairing, and the calls of later commands, share its kept-alive connections and its TLS context (the
// system's authorities are loaded once). Never destroyed, so that no call outlives it at exit.
Result<std::shared_ptr<net::HttpClient>> cloud_http_client() {
  static std::mutex m;
  static auto* shared = new std::shared_ptr<net::HttpClient>();
  std::lock_guard lock(m);
  // A failed creation leaves the pointer empty, so the next call tries again instead of keeping
  // the error. The lock makes sure that two first calls do not each make a client.
  if (!*shared) {
    net::HttpClientOptions options;
    options.total_timeout = kCloudCallTimeout;
    options.connect_timeout = kCloudCallTimeout;
    auto made = net::HttpClient::create(options);
    if (!made) return made;
    *shared = std::move(made).value();
  }
  return *shared;
}

}  // namespace

std::string_view cloud_functions_domain() { return net::cloud_functions_domain(); }

async::Task<CloudTarget> read_cloud_target(ConfigSlot config) {
  // The lock is held only while the target is worked out; the result owns its strings and stays
  // valid after the configuration changes.
  auto guard = co_await config->lock();
  co_return cloud_target_of(*guard);
}

std::string cloud_function_url(std::string_view region, std::string_view project_id, std::string_view name) {
  std::string url = "https://";
  url.append(region).append("-").append(project_id).append(".").append(cloud_functions_domain());
  url.append("/").append(name);
  return url;
}

// Token and project are checked before the HTTP client is asked for, so a user who is not signed
// in gets that message and not one about the client.
Result<CloudProofClient, CloudAuthError> build_proof_client(const std::optional<std::string>& access_token,
                                                            const CloudTarget& target) {
  using C = CloudAuthError;
  auto token = trimmed_non_empty(access_token);
  if (!token) return fail(C{C::Refused{"sign in to Halvora Cloud to link this Controller"}});
  if (!target.project_id) return fail(C{C::Refused{"Halvora Cloud is not configured on this desktop"}});
  auto client = cloud_http_client();
  if (!client) return fail(C{C::Refused{"HTTP client: " + client.error()}});
  return CloudProofClient{cloud_function_url(target.region, *target.project_id, kProofFunction), SecretString(*token),
                          std::move(client).value()};
}

// The destination check comes before the request is built, so a token that may not go to the cloud
// is never put into a header. It ends as SessionElsewhere, which both callers turn into their
// SessionNotSent error.
async::Task<Result<net::HttpResponse, net::HttpError>> post_cloud_function(const CloudProofClient& client,
                                                                          std::string body) {
  // A token an Edge issued never goes to the cloud (the HTTP layer holds the same line).
  if (auto refused = edge_link::check_session_destination(client.access_token.view(),
                                                          edge_link::SessionDestination::cloud(),
                                                          edge_link::SessionUse::DeviceChange))
    co_return fail(net::HttpError{net::HttpErrorKind::SessionElsewhere, std::move(refused->message)});
  net::HttpRequest request(net::Sender::Program);
  request.method = "POST";
  request.url = client.url;
  request.headers.emplace_back("Authorization", "Bearer " + std::string(client.access_token.view()));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  // A longer answer ends as the error BodyTooLarge, which the callers handle apart from a failed
  // connection.
  request.max_response_body = kCloudAnswerMaxBytes;
  co_return co_await client.client->send(std::move(request));
}

namespace {

// Notes a refusal of the client's token: HTTP 401, or the callable's status word "UNAUTHENTICATED".
void note_refusal(const CloudProofClient& client, unsigned status, std::optional<std::string_view> body) {
  // Both signs are looked for because either can come alone. HTTP 401 without a readable body is
  // noted as 401 with an empty word; the word under another HTTP status is noted as 0 with
  // "UNAUTHENTICATED".
  const auto word = callable_error_status(body);
  const bool unauthenticated = word && *word == "UNAUTHENTICATED";
  if (status != 401 && !unauthenticated) return;
  net::note_session_refusal(client.access_token.view(),
                            net::SessionRefusal{status == 401 ? 401u : 0u, unauthenticated ? *word : std::string()});
}

}  // namespace

async::Task<Result<Proof, CloudAuthError>> request_cloud_proof(const Result<CloudProofClient, CloudAuthError>& client,
                                                               std::string_view serial_text,
                                                               std::span<const std::uint8_t> nonce) {
  using C = CloudAuthError;
  // Takes the build's result as it is, so an error from build_proof_client comes out here
  // unchanged and nothing is sent.
  if (!client) co_return fail(client.error());
  auto answer = co_await post_cloud_function(*client, proof_request_body(nonce, serial_text));
  if (!answer) {
    // The server did answer, so this is not Unreachable. The status still counts: a 401 is noted
    // as a refusal, and the decoder, given no body, reports for example "HTTP 200: not JSON".
    if (answer.error().kind == net::HttpErrorKind::BodyTooLarge) {
      note_refusal(*client, answer.error().status, std::nullopt);
      co_return decode_proof_answer(answer.error().status, std::nullopt);
    }
    if (answer.error().kind == net::HttpErrorKind::SessionElsewhere)
      co_return fail(C{C::SessionNotSent{net::session_not_sent_text(answer.error())}});
    co_return fail(C{C::Unreachable{answer.error().message}});
  }
  // Noted before decoding, since the decoded error no longer tells a refused token from other
  // refusals.
  note_refusal(*client, answer->status, answer->body);
  co_return decode_proof_answer(answer->status, answer->body);
}

// --- claim -----------------------------------------------------------------------------------------

Result<CloudProofClient, ClaimError> build_claim_client(std::string_view project_id, std::string_view region,
                                                        std::string_view access_token) {
  // Unlike build_proof_client, this checks neither token nor project for being blank; the caller
  // must pass usable values.
  auto client = cloud_http_client();
  if (!client) return fail(ClaimError{ClaimError::Refused{"HTTP client: " + client.error()}});
  return CloudProofClient{cloud_function_url(region, project_id, kClaimFunction), SecretString(access_token),
                          std::move(client).value()};
}

// Takes the same path as request_cloud_proof, with the claim's own body, decoder and error type.
// Unreachable also covers a time-out, after which the cloud may already have carried out the
// claim.
async::Task<Result<void, ClaimError>> claim_controller(const CloudProofClient& client, const ClaimRequest& request) {
  auto answer = co_await post_cloud_function(client, claim_request_body(request));
  if (!answer) {
    if (answer.error().kind == net::HttpErrorKind::BodyTooLarge) {
      note_refusal(client, answer.error().status, std::nullopt);
      co_return decode_claim_answer(answer.error().status, std::nullopt);
    }
    if (answer.error().kind == net::HttpErrorKind::SessionElsewhere)
      co_return fail(ClaimError{ClaimError::SessionNotSent{net::session_not_sent_text(answer.error())}});
    co_return fail(ClaimError{ClaimError::Unreachable{answer.error().message}});
  }
  note_refusal(client, answer->status, answer->body);
  co_return decode_claim_answer(answer->status, answer->body);
}

}  // namespace halvora::core::controller
