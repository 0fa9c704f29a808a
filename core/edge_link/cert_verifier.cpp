// EdgeCertVerifier.
#include "core/edge_link/cert_verifier.hpp"

#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/fingerprint.hpp"

namespace halvora::core::edge_link {

// Turns an EdgeCertPolicy into the callback that the TLS layer runs on a server's leaf
// certificate. The callback from leaf_check calls check, which records the certificate's
// fingerprint and then decides: Capture accepts it, while Pin compares it and reports a match or a
// change to the process-wide record. leaf_check needs an owning shared_ptr to exist already, which
// the private constructor and this factory ensure.
std::shared_ptr<EdgeCertVerifier> EdgeCertVerifier::create(EdgeCertPolicy policy) {
  return std::shared_ptr<EdgeCertVerifier>(new EdgeCertVerifier(std::move(policy)));
}

std::optional<std::string> EdgeCertVerifier::presented_fingerprint() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

Status EdgeCertVerifier::check(std::span<const unsigned char> der) {
  auto fingerprint = fingerprint_of_der(der);
  {
    // Stored before the decision, so presented_fingerprint also returns a refused certificate. The
    // lock ends with this block and is not held during the note calls.
    std::lock_guard lock(mutex_);
    presented_ = fingerprint;
  }
  if (const auto* pin = std::get_if<Pin>(&policy_)) {
    // Every pinned request and socket passes here: the screens learn of a change whoever met it, and
    // that it is over when the Edge presents the confirmed certificate again.
    if (pin->fingerprint == fingerprint) {
      note_certificate_matched(pin->origin, pin->fingerprint);
      return {};
    }
    note_certificate_changed(pin->origin, pin->fingerprint);
    return fail(std::string(kPinMismatchText));
  }
  return {};
}

net::LeafCertificateCheck EdgeCertVerifier::leaf_check() {
  return [self = shared_from_this()](std::span<const unsigned char> der) { return self->check(der); };
}

std::string EdgeCertVerifier::describe() const {
  std::string policy = std::holds_alternative<Pin>(policy_) ? "Pin(\"" + std::get<Pin>(policy_).fingerprint + "\")"
                                                            : "Capture";
  // presented_fingerprint locks mutex_ itself, so it must not be held here.
  auto presented = presented_fingerprint();
  return "EdgeCertVerifier { policy: " + policy + ", presented: " +
         (presented ? "Some(\"" + *presented + "\")" : std::string("None")) + ", algorithms: TLS library defaults }";
}

}  // namespace halvora::core::edge_link
