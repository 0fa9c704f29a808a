#include "core/controller/link_errors.hpp"

#include <array>
#include <optional>

namespace halvora::core::controller {

namespace {

template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;

// Always a bond that the controller no longer honours. The stack's error names and reasons come
// told in plain words (platform/ble/error_words.cpp): those words are listed beside them.
constexpr std::array<std::string_view, 9> kStaleBondTexts{
    "peer removed pairing information", "insufficient encryption", "encryption timed out",
    "authentication canceled", "org.bluez.error.authenticationfailed", "le-connection-abort-by-local",
    "pairing with the device was cancelled", "did not accept this computer's keys",
    "this computer's bluetooth adapter ended the connection"};
// A refusal of an unauthenticated link: stale when a bond was tried, else the window is closed.
constexpr std::array<std::string_view, 2> kPairingTexts{"pairing window", "ble pairing failed"};
// "not paired" is how bluetoothd words the controller's ATT answer "insufficient authentication".
constexpr std::array<std::string_view, 8> kAuthenticationTexts{
    "insufficient authentication", "insufficient authorization", "not authenticated",
    "authentication required", "org.bluez.error.authenticationrejected",
    "attributeerror(insufficientauthentication)", "not paired", "the device rejected pairing with this computer"};

template <std::size_t N>
bool contains_any(const std::string& haystack, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (haystack.find(n) != std::string::npos) return true;
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string CloudAuthError::message() const {
  return std::visit(Overload{[](const KeyNotProvisioned&) { return std::string("Controller key not provisioned"); },
                             [](const AccessDenied&) { return std::string("no access to this Controller"); },
                             [](const Unreachable& u) { return "cloud unreachable: " + u.text; },
                             [](const Refused& r) { return "cloud refused: " + r.text; }},
                    kind);
}

std::string ClaimError::message() const {
  return std::visit(
      Overload{[](const PairingButtonRequired&) {
                 return std::string("Press the Controller's pairing button, then try again.");
               },
               [](const Denied& d) { return "claim refused: " + d.text; },
               [](const Unreachable& u) { return "cloud unreachable: " + u.text; },
               [](const Refused& r) { return "claim refused: " + r.text; }},
      kind);
}

std::string ControllerAuthError::message() const {
  return std::visit(
      Overload{[](const Link& l) { return l.error.message(); },
               [](const NonceLength& n) {
                 return "Controller issued a " + std::to_string(n.issued) + "-byte nonce, wanted " +
                        std::to_string(kNonceLength);
               },
               [](const Cloud& c) { return c.error.message(); },
               [](const ProofRefused& p) { return "Controller refused the authorization proof: " + p.error.message(); },
               [](const Claim& c) { return c.error.message(); },
               [](const WindowBondRefused& w) { return "Controller refused the window bond: " + w.error.message(); }},
      kind);
}

std::string coded_link_text(std::string_view code, std::string_view message) {
  std::string out(kLinkErrorPrefix);
  out.append(code).append(": ").append(message);
  return out;
}

namespace {

// The code that `cause` reads as, if any.
std::optional<std::string_view> link_failure_code(std::string_view cause, bool bond_attempted) {
  const std::string lowered = ascii_lower(cause);
  if (contains_any(lowered, kStaleBondTexts)) return "stale-bond";
  if (contains_any(lowered, kPairingTexts) || contains_any(lowered, kAuthenticationTexts))
    return bond_attempted ? "stale-bond" : "window-closed";
  return std::nullopt;
}

// `text` coded by what its cause says. Only the cause is read: the advice of the long texts names
// the pairing window itself, which must not make every link failure read as a closed window.
std::string classify_by_cause(std::string_view cause, std::string text, bool bond_attempted) {
  if (auto code = link_failure_code(cause, bond_attempted)) return coded_link_text(*code, text);
  return text;
}

}  // namespace

std::string classify_link_failure(std::string text, bool bond_attempted) {
  if (auto code = link_failure_code(text, bond_attempted)) return coded_link_text(*code, text);
  return text;
}

std::string describe_link_error(const ControllerAuthError& error, bool bond_attempted) {
  using E = ControllerAuthError;
  const std::string whole = error.message();
  return std::visit(
      Overload{
          [&](const E::Link& l) {
            const std::string cause = l.error.message();
            return classify_by_cause(cause,
                                     "Controller link failed: " + cause +
                                         ". Open the controller's pairing window (button or `linkopen`) and try again",
                                     bond_attempted);
          },
          [&](const E::NonceLength&) { return "Controller authorization failed: " + whole; },
          [&](const E::Cloud& c) {
            using C = CloudAuthError;
            return std::visit(Overload{[&](const C::KeyNotProvisioned&) { return coded_link_text("key-not-provisioned", whole); },
                                       [&](const C::AccessDenied&) { return coded_link_text("access-denied", whole); },
                                       [&](const C::Unreachable&) { return coded_link_text("offline", whole); },
                                       [&](const C::Refused&) { return "Controller authorization failed: " + whole; }},
                              c.error.kind);
          },
          [&](const E::ProofRefused&) { return "Controller authorization failed: " + whole; },
          [&](const E::Claim& c) {
            using C = ClaimError;
            return std::visit(
                Overload{[&](const C::PairingButtonRequired&) { return coded_link_text("claim-window-required", whole); },
                         [&](const C::Denied& d) { return "Controller claim failed: " + d.text; },
                         [&](const C::Unreachable&) { return coded_link_text("offline", whole); },
                         [&](const C::Refused&) { return "Controller claim failed: " + whole; }},
                c.error.kind);
          },
          [&](const E::WindowBondRefused& w) {
            const std::string cause = w.error.message();
            return classify_by_cause(
                cause,
                "Controller refused the window bond: " + cause +
                    ". Open the controller's pairing window (button or `linkopen`) and try again. A Controller whose "
                    "radio is set to Sidewalk needs Halvora Cloud to link it",
                bond_attempted);
          }},
      error.kind);
}

}  // namespace halvora::core::controller
