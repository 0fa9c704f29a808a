// The maker's cloud as the controller link sees it: which project and region the storage target
// names, who the signed-in user is, the callable-function addresses, and the reading of the answers
// of the link-proof and claim functions. Answers are read from at most 64 KiB.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/async/async_mutex.hpp"
#include "core/controller/link_errors.hpp"
#include "core/net/http_client.hpp"
#include "core/types/records.hpp"

namespace halvora::core::controller {

using ConfigSlot = std::shared_ptr<async::AsyncLocked<std::optional<BleServiceConfig>>>;

inline constexpr std::string_view kDefaultCloudRegion = "us-central1";
inline constexpr std::size_t kCloudAnswerMaxBytes = 65536;
inline constexpr std::chrono::seconds kCloudCallTimeout{10};
inline constexpr std::string_view kProofFunction = "authorizeQelBle";
inline constexpr std::string_view kClaimFunction = "Lm9TxQ4c05032031";

// The domain of the cloud's callable functions (a build setting).
std::string_view cloud_functions_domain();

struct CloudTarget {
  std::optional<std::string> project_id;  // trimmed, not empty
  std::string region;                     // trimmed; "us-central1" when none is set
};

// The text trimmed of white space, or nothing when that leaves it empty.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& v);

CloudTarget cloud_target_of(const std::optional<BleServiceConfig>& config);
async::Task<CloudTarget> read_cloud_target(ConfigSlot config);

// "https://REGION-PROJECT.DOMAIN/NAME"
std::string cloud_function_url(std::string_view region, std::string_view project_id, std::string_view name);

// Standard base64; trailing "=" optional, nothing else tolerated.
std::optional<std::vector<std::uint8_t>> decode_base64_standard(std::string_view text);
std::string encode_base64_standard(std::span<const std::uint8_t> bytes);

// The user id of an (unverified) access token: "user_id", else "sub", of its payload.
std::optional<std::string> user_id_from_access_token(std::optional<std::string_view> token);

// A client of one cloud function, built once per authorization or pairing.
struct CloudProofClient {
  std::string url;
  SecretString access_token;
  std::shared_ptr<net::HttpClient> client;
};

// The status word of a callable function's error answer ("UNAUTHENTICATED"), upper case; none when the
// body is no error answer.
std::optional<std::string> callable_error_status(std::optional<std::string_view> body);

// {"data":{"nonce":...,"serial":...}}
std::string proof_request_body(std::span<const std::uint8_t> nonce, std::string_view serial_text);

using Proof = std::array<std::uint8_t, 16>;

// The link-proof function's answer: `body` is nothing when it was larger than the cap.
Result<Proof, CloudAuthError> decode_proof_answer(unsigned status, std::optional<std::string_view> body);

Result<CloudProofClient, CloudAuthError> build_proof_client(const std::optional<std::string>& access_token,
                                                            const CloudTarget& target);
async::Task<Result<Proof, CloudAuthError>> request_cloud_proof(const Result<CloudProofClient, CloudAuthError>& client,
                                                               std::string_view serial_text,
                                                               std::span<const std::uint8_t> nonce);

// --- claim -----------------------------------------------------------------------------------------

struct ClaimRequest {
  std::string device_id;
  std::string serial;
  std::optional<std::string> timezone;
  std::optional<std::string> dev_eui;
  std::optional<std::string> claim_token;
};

// {"data":{...}} with the members in name order, the optional ones only when not blank (trimmed).
std::string claim_request_body(const ClaimRequest& request);

// The claim function's answer: `body` is nothing when it was larger than the cap.
Result<void, ClaimError> decode_claim_answer(unsigned status, std::optional<std::string_view> body);

Result<CloudProofClient, ClaimError> build_claim_client(std::string_view project_id, std::string_view region,
                                                        std::string_view access_token);
async::Task<Result<void, ClaimError>> claim_controller(const CloudProofClient& client, const ClaimRequest& request);

// A POST of a callable function with the bearer token; the answer's body capped.
async::Task<Result<net::HttpResponse, net::HttpError>> post_cloud_function(const CloudProofClient& client,
                                                                          std::string body);

}  // namespace halvora::core::controller
