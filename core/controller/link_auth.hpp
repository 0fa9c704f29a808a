// Authorizing a connected BLE link to a Qel controller: the pairing-window bond, the remembered bond,
// or a cloud proof for the controller's nonce; and, during pairing, claiming the controller into the
// account on the same link before the proof.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/ble/connection.hpp"
#include "core/controller/cloud_calls.hpp"
#include "core/controller/device_records.hpp"
#include "core/controller/link_errors.hpp"

namespace halvora::core::controller {

inline constexpr const char* kSecurityTarget = "halvora_core::ble::security";
inline constexpr const char* kAuthTarget = "halvora_desktop_lib::controller_ble_auth";
inline constexpr std::uint8_t kBondRequestByte = 'S';
inline constexpr std::uint8_t kProofByte = 'P';

enum class AuthPath { AuthorizedBond, Proof, WindowBond };
const char* auth_path_name(AuthPath path);

struct ClaimState {
  std::optional<std::string> claim_token;
  std::optional<ControllerDeviceInfo> identity;
  bool claimed = false;
};

// How pairing takes part in the authorization: its claim step, run at most once on the proof path
// before the nonce is read, and its record of what was claimed.
class ClaimAttestationProvider {
 public:
  virtual ~ClaimAttestationProvider() = default;
  virtual async::Task<Result<void, ControllerAuthError>> attest_claim() = 0;
  virtual ClaimState claim_state() const = 0;
};

ClaimState read_claim_attestation_state(const ClaimAttestationProvider& provider);

// Whether the link's cloud proof and claim may carry the session's token: only when the storage target
// names the cloud are they asked, and then never with a token an Edge issued. Fails with the words.
async::Task<Status> check_cloud_session(ConfigSlot config, const std::optional<std::string>& access_token);

async::Task<Result<AuthPath>> authorize_controller_link(ConfigSlot config, ble::PeripheralHandle link,
                                                        std::int64_t serial,
                                                        const std::optional<std::string>& access_token,
                                                        ClaimAttestationProvider* claim_attestation,
                                                        std::optional<std::uint8_t> expected_bond_gen,
                                                        bool window_bond);

// Device Info read, decoded and compared with the selected serial.
async::Task<Result<ControllerDeviceInfo, ControllerAuthError>> read_controller_device_info(ble::PeripheralHandle link,
                                                                                          std::int64_t serial);

// The claim context of one pairing.
class PairingClaimContext : public ClaimAttestationProvider {
 public:
  PairingClaimContext(std::optional<ClaimChallenge> challenge, Result<CloudProofClient, ClaimError> claim_client,
                      std::optional<std::string> timezone, ble::PeripheralHandle link, std::int64_t serial)
      : challenge_(challenge), claim_client_(std::move(claim_client)), timezone_(std::move(timezone)),
        link_(std::move(link)), serial_(serial) {}

  async::Task<Result<void, ControllerAuthError>> attest_claim() override;
  ClaimState claim_state() const override;
  void record_claim_state(ClaimState state);

  const Result<CloudProofClient, ClaimError>& claim_client() const { return claim_client_; }
  const std::optional<std::string>& timezone() const { return timezone_; }

 private:
  std::optional<ClaimChallenge> challenge_;
  Result<CloudProofClient, ClaimError> claim_client_;
  std::optional<std::string> timezone_;
  ble::PeripheralHandle link_;
  std::int64_t serial_;
  mutable std::mutex mutex_;
  ClaimState state_;
};

}  // namespace halvora::core::controller
