// Signatures of update packages in the minisign format (Ed25519, optionally over a BLAKE2b-512
// prehash, with a signed trusted comment). The public key and the signature travel as base64 text
// of their two- and four-line files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora::desktop::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 (padding required, no white space).
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// `text` is the base64 of the key file; a bare key line is accepted too.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
// `text` is the base64 of the signature file.
Result<MinisignSignature> parse_signature(std::string_view text);

// Checks key id, the signature of the data and the signature of the trusted comment.
Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data);

}  // namespace halvora::desktop::updater
