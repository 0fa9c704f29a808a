/*
 * Gets a connected link accepted by the controller and reports which way worked. The window path
 * sends one bond request and ends there; it is taken on the caller's wish or when the config names
 * no cloud project. The cloud path checks the token, tries a remembered bond, then falls back to
 * claim step, nonce and cloud proof, and records an accepted proof as a bond. The pairing context
 * supplies the claim step and keeps its outcome under a mutex, which the error handling reads to
 * tell an unclaimed controller from other refusals.
 */
#include "core/controller/link_auth.hpp"

#include <spdlog/spdlog.h>

#include "core/ble/log.hpp"
#include "core/controller/authorized_bonds.hpp"
#include "core/edge_link/session_destination.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::controller {

namespace {

using ble::field;

const ble::Uuid& vendor_service() {
  static const ble::Uuid u = ble::vendor_uuid(ble::kVendorServiceIndex);
  return u;
}
const ble::Uuid& device_info_char() {
  static const ble::Uuid u = ble::vendor_uuid(ble::kDeviceInfoIndex);
  return u;
}
constexpr std::uint16_t kClaimAttestationIndex = 0x000a;
const ble::Uuid& claim_char() {
  static const ble::Uuid u = ble::vendor_uuid(kClaimAttestationIndex);
  return u;
}

// Guards the narrowing to 32 bits before the serial is formatted; a larger value would otherwise
// lose its high bits and name another controller.
constexpr std::int64_t kMaxSerial = 0xFFFFFFFFll;

// The cloud path's tries in order: the remembered bond, the claim step, the nonce and the proof.
async::Task<Result<AuthPath, ControllerAuthError>> cloud_attempts(ble::PeripheralHandle link,
                                                                 const std::string& serial_text, bool bond_usable,
                                                                 ClaimAttestationProvider* claim_attestation,
                                                                 const Result<CloudProofClient, CloudAuthError>& client) {
  // The reference parameters must outlive each suspension in this coroutine. They do, because
  // authorize_controller_link awaits it at once and keeps them in its own frame.
  auto sec_log = ble::ble_log(kSecurityTarget);
  if (bond_usable) {
    // The write returns an optional error, so an empty result means success. A refusal is not
    // final here: the proof is tried next on the same link.
    auto e = co_await ble::security_control_write(link, std::vector<std::uint8_t>(1, kBondRequestByte));
    if (!e) {
      sec_log->info("auth: Controller accepted 'S' from an authorized bond");
      co_return AuthPath::AuthorizedBond;
    }
    sec_log->debug("auth: 'S' refused ({}); falling back to a proof", e->message());
  }
  // A provider with nothing to claim returns success, so the proof still goes ahead; an error ends
  // the authorization before a nonce is read.
  if (claim_attestation) {
    auto claimed = co_await claim_attestation->attest_claim();
    if (!claimed) co_return fail(std::move(claimed).error());
  }
  auto nonce = co_await ble::security_control_read(link);
  if (!nonce) co_return fail(ControllerAuthError{ControllerAuthError::Link{nonce.error()}});
  // Checked before the cloud is asked, so a nonce of the wrong length costs no request.
  if (nonce->size() != kNonceLength) co_return fail(ControllerAuthError{ControllerAuthError::NonceLength{nonce->size()}});
  auto proof = co_await request_cloud_proof(client, serial_text, *nonce);
  if (!proof) co_return fail(ControllerAuthError{ControllerAuthError::Cloud{proof.error()}});
  std::vector<std::uint8_t> message(1, kProofByte);
  message.insert(message.end(), proof->begin(), proof->end());
  if (auto e = co_await ble::security_control_write(link, std::move(message)))
    co_return fail(ControllerAuthError{ControllerAuthError::ProofRefused{*e}});
  sec_log->info("auth: Controller accepted the cloud proof");
  co_return AuthPath::Proof;
}

}  // namespace

const char* auth_path_name(AuthPath path) {
  switch (path) {
    case AuthPath::AuthorizedBond: return "AuthorizedBond";
    case AuthPath::Proof: return "Proof";
    case AuthPath::WindowBond: return "WindowBond";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

ClaimState read_claim_attestation_state(const ClaimAttestationProvider& provider) { return provider.claim_state(); }

namespace {

// An absent token passes, as there is no issuer to check. Of a refusal only the message is kept,
// and it becomes the error text.
Status cloud_session_status(const std::optional<std::string>& access_token) {
  if (!access_token) return {};
  auto refused = edge_link::check_session_destination(*access_token, edge_link::SessionDestination::cloud(),
                                                      edge_link::SessionUse::DeviceChange);
  if (refused) return fail(std::move(refused->message));
  return {};
}

}  // namespace

// With no cloud project configured the token is not looked at, in line with
// authorize_controller_link, which then takes the window path.
async::Task<Status> check_cloud_session(ConfigSlot config, const std::optional<std::string>& access_token) {
  const CloudTarget chosen = co_await read_cloud_target(config);
  if (!chosen.project_id) co_return Status{};
  co_return cloud_session_status(access_token);
}

// Takes the window path or the cloud path, never both: a refused window bond is not followed by a
// proof. A null claim_attestation skips the claim step.
async::Task<Result<AuthPath>> authorize_controller_link(ConfigSlot config, ble::PeripheralHandle link,
                                                        std::int64_t serial,
                                                        const std::optional<std::string>& access_token,
                                                        ClaimAttestationProvider* claim_attestation,
                                                        std::optional<std::uint8_t> expected_bond_gen,
                                                        bool window_bond) {
  auto sec_log = ble::ble_log(kSecurityTarget);
  auto log = ble::ble_log(kAuthTarget);
  if (serial < 0 || serial > kMaxSerial) co_return fail("Controller serial number is invalid");
  const std::string serial_text = serial_hex(static_cast<std::uint32_t>(serial));

  bool use_window = window_bond;
  if (!use_window) {
    const CloudTarget chosen = co_await read_cloud_target(config);
    use_window = !chosen.project_id.has_value();
  }

  if (use_window) {
    if (auto e = co_await ble::security_control_write(link, std::vector<std::uint8_t>(1, kBondRequestByte))) {
      const ControllerAuthError err{ControllerAuthError::WindowBondRefused{*e}};
      log->warn("Controller window bond refused: {}{}", err.message(), field("serial", serial_text));
      co_return fail(describe_link_error(err, false));
    }
    sec_log->info("auth: Controller accepted 'S' on a window bond (Edge)");
    log->info("Controller BLE link authorized (Edge){}{}", field("serial", serial_text),
              field("path", auth_path_name(AuthPath::WindowBond)));
    co_return AuthPath::WindowBond;
  }

  // Cloud path. The proof and the claim carry the session's token to the cloud: never one an Edge issued.
  if (auto allowed = cloud_session_status(access_token); !allowed) {
    log->warn("Controller BLE authorization not asked: the session belongs to an Edge{}", field("serial", serial_text));
    co_return fail(std::move(allowed).error());
  }
  const auto user_id = user_id_from_access_token(access_token ? std::optional<std::string_view>(*access_token)
                                                              : std::nullopt);
  // Bonds are matched by user, so without a user id the stored ones are not loaded, and a proof
  // accepted later is not recorded either.
  AuthorizedBonds bonds = user_id ? load_authorized_bonds() : AuthorizedBonds{};
  const bool bond_usable = bond_matches(bonds, user_id, serial_text, expected_bond_gen);
  const CloudTarget target = co_await read_cloud_target(config);
  const auto client = build_proof_client(access_token, target);

  auto result = co_await cloud_attempts(link, serial_text, bond_usable, claim_attestation, client);
  if (result) {
    // Only a fresh proof is recorded, since an accepted bond came from the record already. A
    // failed save is just logged: the link is authorized either way.
    if (*result == AuthPath::Proof && user_id) {
      if (auto saved = record_authorized_bond(bonds, *user_id, serial_text, expected_bond_gen); !saved)
        log->warn("could not record the authorized Controller bond: {}", saved.error());
    }
    log->info("Controller BLE link authorized{}{}", field("serial", serial_text), field("path", auth_path_name(*result)));
    co_return *result;
  }
  const ControllerAuthError& err = result.error();
  // Access denied while nothing was claimed gets its own code, since the missing claim may be the
  // cause. Without a claim provider, or after a successful claim, the same refusal gets the
  // general description below.
  if (const auto* cloud = std::get_if<ControllerAuthError::Cloud>(&err.kind);
      cloud && std::holds_alternative<CloudAuthError::AccessDenied>(cloud->error.kind) && claim_attestation &&
      !read_claim_attestation_state(*claim_attestation).claimed) {
    log->warn("Controller BLE proof refused with no claim made{}", field("serial", serial_text));
    co_return fail(coded_link_text("claim-window-required", "authorizeQelBle refused and no claim attestation was available"));
  }
  log->warn("Controller BLE authorization failed: {}{}", err.message(), field("serial", serial_text));
  co_return fail(describe_link_error(err, bond_usable));
}

// A document that does not decode and one that fails the identity check both come back as a
// refused claim; only a failed read is a link error.
async::Task<Result<ControllerDeviceInfo, ControllerAuthError>> read_controller_device_info(ble::PeripheralHandle link,
                                                                                          std::int64_t serial) {
  using E = ControllerAuthError;
  auto bytes = co_await ble::read_characteristic(link, vendor_service(), device_info_char());
  if (!bytes) co_return fail(E{E::Link{bytes.error()}});
  auto info = decode_controller_device_info(*bytes);
  if (!info) co_return fail(E{E::Claim{ClaimError{ClaimError::Refused{info.error()}}}});
  if (auto ok = protocol::check_controller_identity(static_cast<std::uint64_t>(serial), *info, std::nullopt); !ok)
    co_return fail(E{E::Claim{ClaimError{ClaimError::Refused{ok.error()}}}});
  co_return std::move(info).value();
}

// Returns a copy made under the lock, so the caller does not see a half-written record.
ClaimState PairingClaimContext::claim_state() const {
  std::lock_guard lk(mutex_);
  return state_;
}

void PairingClaimContext::record_claim_state(ClaimState state) {
  std::lock_guard lk(mutex_);
  state_ = std::move(state);
}

// Success does not mean claimed: it is also returned when there is no challenge or the answer is
// unusable, and state_ then stays as it was. Callers have to look at claim_state().claimed.
async::Task<Result<void, ControllerAuthError>> PairingClaimContext::attest_claim() {
  using E = ControllerAuthError;
  auto log = ble::ble_log(kAuthTarget);
  if (!challenge_) {
    log->info("pairing claim: no challenge; the web link claims after the proof");
    co_return Result<void, ControllerAuthError>{};
  }
  // The challenge goes out and the answer comes back through the same characteristic, so the write
  // has to come before the read.
  if (auto e = co_await ble::write_characteristic(link_, std::vector<std::uint8_t>(challenge_->begin(), challenge_->end()),
                                                  vendor_service(), claim_char()))
    co_return fail(E{E::Link{*e}});
  auto answer = co_await ble::read_characteristic(link_, vendor_service(), claim_char());
  if (!answer) co_return fail(E{E::Link{answer.error()}});
  if (!is_valid_claim_attestation(*answer)) {
    log->warn("Controller claim attestation answered {} bytes, wanted {}; the web link claims after the proof",
              answer->size(), kClaimAttestationLength);
    co_return Result<void, ControllerAuthError>{};
  }
  const std::string token = claim_token_of(*answer);
  auto identity = co_await read_controller_device_info(link_, serial_);
  if (!identity) co_return fail(std::move(identity).error());
  // The client was handed in as a result that may hold an error. It is looked at only when a claim
  // is about to be made, so without a challenge a bad client does not fail this step.
  if (!claim_client_) co_return fail(E{E::Claim{claim_client_.error()}});
  const ClaimRequest request{identity->device_id, identity->serial, timezone_, identity->dev_eui, token};
  auto claimed = co_await claim_controller(*claim_client_, request);
  if (!claimed) co_return fail(E{E::Claim{claimed.error()}});
  // Logging comes before the move below, which gives identity away. The state is recorded only
  // after the cloud accepted the claim, so a failed attempt leaves no claimed mark.
  log->info("Controller claimed before the proof{}", field("serial", identity->serial));
  record_claim_state(ClaimState{token, std::move(identity).value(), true});
  co_return Result<void, ControllerAuthError>{};
}

}  // namespace halvora::core::controller
