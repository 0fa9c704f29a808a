/*
 * Decodes minisign public keys and signatures from base64 text and checks package bytes against
 * them with OpenSSL. parse_public_key and parse_signature undo the outer base64, split the decoded
 * file into lines and cut fixed byte ranges out of the inner base64 line. Their results go to
 * verify_signature, which compares key ids, checks the signature of the data and then the one over
 * the trusted comment. The code keeps no state between calls, and malformed input comes back as a
 * failed result.
 */
#include "desktop/updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace halvora::desktop::updater {

namespace {

// A character's position is its 6-bit value. '=' is absent, so padding needs its own branch in
// base64_decode.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The returned views point into `text`, which must outlive them. Trailing empty lines are dropped
// so that a final newline does not change the line count the parsers test; empty lines in between
// still count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // digest for this key type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group's last two places.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
        // The shift keeps the real bits in their usual places: "TQ==" gives 19 and 16, so v ends
        // as 0x4D0000 and its top byte is 'M'.
        v <<= 6;
        continue;
      }
      // A character after padding, as in "AB=C", is refused.
      if (pad) return std::nullopt;
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(pos);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) v |= static_cast<std::uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  if (text.empty()) return fail("no update key is configured");
  auto file = base64_decode(text);
  if (!file) return fail("the update key is not valid base64");
  std::optional<std::string> raw;
  // A key record is 42 bytes: 2 of algorithm, 8 of key id, 32 of key. The file form has to start
  // with "untrusted comment:", so the two cannot be confused.
  if (file->size() == 42 && file->compare(0, 2, "Ed") == 0) {
    raw = file;  // the bare key line
  } else {
    auto lines = lines_of(*file);
    if (lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0) {
      return fail("the update key is not a minisign public key");
    }
    raw = base64_decode(lines[1]);
  }
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("the update key is not a minisign public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return fail("the update signature is not valid base64");
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return fail("the update signature is not a minisign signature");
  }
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!raw || raw->size() != 74 || !global || global->size() != 64) {
    return fail("the update signature is not a minisign signature");
  }
  MinisignSignature sig;
  // Case matters: "ED" signs the BLAKE2b-512 hash, "Ed" the data itself.
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0) return fail("the update signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig,
                        std::span<const std::uint8_t> data) {
  // The key id is only a label that gives a clearer error for a wrong key; the proof is the
  // signature check below.
  if (key.key_id != sig.key_id) return fail("the update was signed with another key");
  bool ok = false;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    ok = digest && ed25519_verify(key.key, sig.signature, *digest);
  } else {
    ok = ed25519_verify(key.key, sig.signature, data);
  }
  if (!ok) return fail("the update's signature does not match its content");
  // The second signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this very signature. A 40-byte comment makes a 104-byte message.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global)) {
    return fail("the update signature's trusted comment does not match");
  }
  return {};
}

}  // namespace halvora::desktop::updater
