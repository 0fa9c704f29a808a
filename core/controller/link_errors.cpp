#include "core/controller/link_errors.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/text.hpp"

namespace halvora::core::controller {

namespace {

template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;

// The texts of a failure that is not the stack's own report, as its display reads them.
// Always a bond that the controller no longer honours.
constexpr std::array<std::string_view, 6> kStaleBondTexts{
    "peer removed pairing information", "insufficient encryption", "encryption timed out",
    "authentication canceled", "org.bluez.error.authenticationfailed", "le-connection-abort-by-local"};
// A refusal of an unauthenticated link: stale when a bond was tried, else the window is closed.
constexpr std::array<std::string_view, 2> kPairingTexts{"pairing window", "ble pairing failed"};
constexpr std::array<std::string_view, 6> kAuthenticationTexts{
    "insufficient authentication", "insufficient authorization", "not authenticated",
    "authentication required", "org.bluez.error.authenticationrejected",
    "attributeerror(insufficientauthentication)"};

// The stack's own report (CoreError::stack): its error names, bluetoothd's reasons and ATT codes.
constexpr std::string_view kBluez = "org.bluez.Error.";
// Error names of a pairing the controller did not complete with the keys this computer holds.
constexpr std::array<std::string_view, 2> kStaleBondNames{"AuthenticationFailed", "AuthenticationCanceled"};
// Error names of a refused, unauthenticated request. bluetoothd answers the ATT error "insufficient
// authorization" with NotAuthorized.
constexpr std::array<std::string_view, 2> kAuthenticationNames{"AuthenticationRejected", "NotAuthorized"};
// ATT error codes: 0x0c insufficient encryption key size, 0x0f insufficient encryption; 0x05
// insufficient authentication, 0x08 insufficient authorization.
constexpr std::array<std::uint8_t, 2> kStaleBondAtt{0x0c, 0x0f};
constexpr std::array<std::uint8_t, 2> kAuthenticationAtt{0x05, 0x08};
// bluetoothd's reasons: the table texts above as the stack words them, and "not paired", its answer
// (under NotPermitted) to the ATT errors "insufficient authentication" and "insufficient encryption".
constexpr std::array<std::string_view, 1> kAuthenticationReasons{"not paired"};

template <std::size_t N>
bool contains_any(const std::string& haystack, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (haystack.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string CloudAuthError::message() const {
  return std::visit(Overload{[](const KeyNotProvisioned&) { return std::string("Controller key not provisioned"); },
                             [](const AccessDenied&) { return std::string("no access to this Controller"); },
                             [](const Unreachable& u) { return "cloud unreachable: " + u.text; },
                             [](const Refused& r) { return "cloud refused: " + r.text; },
                             [](const SessionNotSent& n) { return n.text; }},
                    kind);
}

std::string ClaimError::message() const {
  return std::visit(
      Overload{[](const PairingButtonRequired&) {
                 return std::string("Press the Controller's pairing button, then try again.");
               },
               [](const Denied& d) { return "claim refused: " + d.text; },
               [](const Unreachable& u) { return "cloud unreachable: " + u.text; },
               [](const Refused& r) { return "claim refused: " + r.text; },
               [](const SessionNotSent& n) { return n.text; }},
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

enum class LinkFault { None, StaleBond, Unauthenticated };

template <class T, std::size_t N>
bool one_of(const T& value, const std::array<T, N>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// What a text says, by the tables of texts.
LinkFault text_fault(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (contains_any(lowered, kStaleBondTexts)) return LinkFault::StaleBond;
  if (contains_any(lowered, kPairingTexts) || contains_any(lowered, kAuthenticationTexts))
    return LinkFault::Unauthenticated;
  return LinkFault::None;
}

// What the stack reported, by its error name, ATT code and reason.
LinkFault stack_fault(const StackCause& cause) {
  const std::string_view name = cause.name;
  const std::string_view kind =
      name.substr(0, kBluez.size()) == kBluez ? name.substr(kBluez.size()) : std::string_view();
  const std::string reason = ascii_lower(cause.reason);
  if (one_of(kind, kStaleBondNames) || (cause.att && one_of(*cause.att, kStaleBondAtt)) ||
      contains_any(reason, kStaleBondTexts))
    return LinkFault::StaleBond;
  if (one_of(kind, kAuthenticationNames) || (cause.att && one_of(*cause.att, kAuthenticationAtt)) ||
      contains_any(reason, kAuthenticationReasons) || contains_any(reason, kAuthenticationTexts))
    return LinkFault::Unauthenticated;
  return LinkFault::None;
}

std::optional<std::string_view> fault_code(LinkFault fault, bool bond_attempted) {
  switch (fault) {
    case LinkFault::StaleBond: return "stale-bond";
    case LinkFault::Unauthenticated: return bond_attempted ? "stale-bond" : "window-closed";
    case LinkFault::None: break;
  }
  return std::nullopt;
}

// `text` coded by what `cause` is: by the stack's own report when the failure came from the stack,
// else by the cause's display. The cause alone is read: the advice of the long texts names the
// pairing window itself, which must not make every link failure read as a closed window.
std::string classify_by_cause(const CoreError& cause, std::string text, bool bond_attempted) {
  const LinkFault fault = cause.stack ? stack_fault(*cause.stack) : text_fault(cause.message());
  if (auto code = fault_code(fault, bond_attempted)) return coded_link_text(*code, text);
  return text;
}

}  // namespace

std::string classify_link_failure(std::string text, bool bond_attempted) {
  if (auto code = fault_code(text_fault(text), bond_attempted)) return coded_link_text(*code, text);
  return text;
}

std::string describe_link_error(const ControllerAuthError& error, bool bond_attempted) {
  using E = ControllerAuthError;
  const std::string whole = error.message();
  return std::visit(
      Overload{
          [&](const E::Link& l) {
            return classify_by_cause(l.error,
                                     "Controller link failed: " + l.error.message() +
                                         ". Open the controller's pairing window (button or `linkopen`) and try again",
                                     bond_attempted);
          },
          [&](const E::NonceLength&) { return "Controller authorization failed: " + whole; },
          [&](const E::Cloud& c) {
            using C = CloudAuthError;
            return std::visit(Overload{[&](const C::KeyNotProvisioned&) { return coded_link_text("key-not-provisioned", whole); },
                                       [&](const C::AccessDenied&) { return coded_link_text("access-denied", whole); },
                                       [&](const C::Unreachable&) { return coded_link_text("offline", whole); },
                                       [&](const C::Refused&) { return "Controller authorization failed: " + whole; },
                                       [&](const C::SessionNotSent&) { return "Controller authorization failed: " + whole; }},
                              c.error.kind);
          },
          [&](const E::ProofRefused&) { return "Controller authorization failed: " + whole; },
          [&](const E::Claim& c) {
            using C = ClaimError;
            return std::visit(
                Overload{[&](const C::PairingButtonRequired&) { return coded_link_text("claim-window-required", whole); },
                         [&](const C::Denied& d) { return "Controller claim failed: " + d.text; },
                         [&](const C::Unreachable&) { return coded_link_text("offline", whole); },
                         [&](const C::Refused&) { return "Controller claim failed: " + whole; },
                         [&](const C::SessionNotSent&) { return "Controller claim failed: " + whole; }},
                c.error.kind);
          },
          [&](const E::WindowBondRefused& w) {
            return classify_by_cause(
                w.error,
                "Controller refused the window bond: " + w.error.message() +
                    ". Open the controller's pairing window (button or `linkopen`) and try again. A Controller whose "
                    "radio is set to Sidewalk needs Halvora Cloud to link it",
                bond_attempted);
          }},
      error.kind);
}

}  // namespace halvora::core::controller
