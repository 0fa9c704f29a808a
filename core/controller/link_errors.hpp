// Why a controller link could not be authorized (or a controller not claimed), and the one text a
// command reports for it. Texts the page acts on carry "qel-link-error:" and a code.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "proto/device/core_error.hpp"

namespace halvora::core::controller {

inline constexpr std::string_view kLinkErrorPrefix = "qel-link-error:";
inline constexpr std::size_t kNonceLength = 16;

// The answer of the cloud function that issues link proofs.
struct CloudAuthError {
  struct KeyNotProvisioned {};
  struct AccessDenied {};
  struct Unreachable { std::string text; };
  struct Refused { std::string text; };
  // Nothing was sent: the session's guard kept the token from the cloud (the text says why).
  struct SessionNotSent { std::string text; };
  std::variant<KeyNotProvisioned, AccessDenied, Unreachable, Refused, SessionNotSent> kind;
  std::string message() const;
};

// The answer of the cloud function that claims a controller into the account.
struct ClaimError {
  struct PairingButtonRequired {};
  struct Denied { std::string text; };
  struct Unreachable { std::string text; };
  struct Refused { std::string text; };
  struct SessionNotSent { std::string text; };  // as CloudAuthError's
  std::variant<PairingButtonRequired, Denied, Unreachable, Refused, SessionNotSent> kind;
  std::string message() const;
};

struct ControllerAuthError {
  struct Link { CoreError error; };
  struct NonceLength { std::size_t issued; };
  struct Cloud { CloudAuthError error; };
  struct ProofRefused { CoreError error; };
  struct Claim { ClaimError error; };
  struct WindowBondRefused { CoreError error; };
  using Kind = std::variant<Link, NonceLength, Cloud, ProofRefused, Claim, WindowBondRefused>;
  Kind kind;
  ControllerAuthError() : kind(NonceLength{0}) {}
  template <class K, class = std::enable_if_t<!std::is_same_v<std::decay_t<K>, ControllerAuthError>>>
  ControllerAuthError(K k) : kind(std::move(k)) {}
  std::string message() const;
};

// "qel-link-error:" + code + ": " + message.
std::string coded_link_text(std::string_view code, std::string_view message);

// The text for the person. `bond_attempted`: a remembered bond was tried on this link.
std::string describe_link_error(const ControllerAuthError& error, bool bond_attempted);

// A link failure text with its code when it reads as a pairing or encryption problem; else as given.
std::string classify_link_failure(std::string text, bool bond_attempted);

}  // namespace halvora::core::controller
