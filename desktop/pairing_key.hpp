// The key with which sensor pairing answers a sensor's nonce. The sensors' firmware holds the same
// key; it comes from the build configuration (HALVORA_SENSOR_PAIRING_KEY), not from the source.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::desktop {

inline constexpr std::size_t kPairingKeyLength = 16;
inline constexpr const char* kNoPairingKeyText =
    "no sensor pairing key is configured in this build (HALVORA_SENSOR_PAIRING_KEY), so sensors cannot be paired";

// 32 hexadecimal digits (either case) to the 16 key bytes; an empty text is the missing key.
Result<SecretBytes> parse_pairing_key(std::string_view hex);

// The configured key, read once; the error is a sentence for the person.
const Result<SecretBytes>& sensor_pairing_key();

}  // namespace halvora::desktop
