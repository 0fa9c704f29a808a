// The one server-certificate decision of every Edge connection: accept exactly the pinned
// fingerprint, or accept anything and remember what was presented.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/net/http_client.hpp"

namespace halvora::core::edge_link {

inline constexpr std::string_view kPinMismatchText = "edge certificate does not match the pin";

struct Pin {
  std::string fingerprint;
  // The Edge origin whose pin this is: a refusal notes it as changed (see changed_certificates).
  std::string origin = {};
};
struct Capture {};
using EdgeCertPolicy = std::variant<Pin, Capture>;

// Shared between its creator and the TLS layer; `presented` is the fingerprint of the last
// certificate a handshake showed it. No chain, host-name, validity or revocation checks: trust
// rests on the pin alone, while TLS itself still proves possession of the certificate's key.
class EdgeCertVerifier : public std::enable_shared_from_this<EdgeCertVerifier> {
 public:
  static std::shared_ptr<EdgeCertVerifier> create(EdgeCertPolicy policy);

  const EdgeCertPolicy& policy() const { return policy_; }
  std::optional<std::string> presented_fingerprint() const;

  // The server-certificate check in the form the HTTP layer takes (it keeps this verifier alive).
  net::LeafCertificateCheck leaf_check();

  // "EdgeCertVerifier { policy: Pin(..) | Capture, presented: .. }" for diagnostics.
  std::string describe() const;

 private:
  explicit EdgeCertVerifier(EdgeCertPolicy policy) : policy_(std::move(policy)) {}
  Status check(std::span<const unsigned char> der);

  EdgeCertPolicy policy_;
  mutable std::mutex mutex_;
  std::optional<std::string> presented_;
};

}  // namespace halvora::core::edge_link
