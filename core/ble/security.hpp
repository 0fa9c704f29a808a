// Sensor pairing over the security service: the desktop opens the exchange, answers the sensor's
// nonce with a keyed digest and receives a 16-byte pairing token.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/ble/connection.hpp"

namespace halvora::core::ble {

extern const Uuid kSecurityChallenge;  // 54faaa96-f1a7-45fb-9bca-1392b4a219b3
extern const Uuid kSecurityResponse;   // 0d865461-c9da-4b96-a405-bee0c011732b

inline constexpr std::uint8_t kOpenExchangeByte = 0x53;  // 'S'
inline constexpr std::size_t kPairingReplyLength = 20;
inline constexpr std::size_t kPairingTokenLength = 16;
inline constexpr std::size_t kPairingResponseLength = 16;
// The sensor needs these pauses to prepare its nonce and to check the response.
inline constexpr std::chrono::milliseconds kNonceReadyDelay{100};
inline constexpr std::chrono::milliseconds kReplyReadyDelay{500};

// The leading 16 bytes of HMAC-SHA256(key, nonce); the full tag is wiped.
SecretBytes pairing_response(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce);

// The 16 token bytes of a 20-byte pairing reply, or the Pairing error that refuses it.
Result<SecretBytes, CoreError> parse_pairing_reply(std::span<const std::uint8_t> reply);

// Runs the exchange on a connected peripheral whose services were discovered; answers the token as
// 32 lower-case hex digits. Neither connects nor disconnects.
async::Task<Result<std::string, CoreError>> pairing_exchange(PeripheralHandle peripheral,
                                                             std::span<const std::uint8_t> key);

}  // namespace halvora::core::ble
