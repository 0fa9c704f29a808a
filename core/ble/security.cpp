// The pairing exchange and the checks of the sensor's reply.
#include "core/ble/security.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include "core/async/timeout.hpp"
#include "core/ble/log.hpp"
#include "core/ble/timing.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::ble {

namespace {

constexpr const char* kSecurityTarget = "halvora_core::ble::security";

CoreError pairing_error(std::string text) { return CoreError(CoreError::Pairing{std::move(text)}); }

// Wipes a byte vector before its memory goes back to the allocator.
class WipeOnExit {
 public:
  // Keeps a pointer, not a copy, so the vector must be declared before its guard: locals are
  // destroyed in reverse order, and the wipe has to run while the buffer still exists. Growing the
  // vector afterwards could move it and leave the old buffer unwiped.
  explicit WipeOnExit(std::vector<std::uint8_t>* bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (!bytes_->empty()) secure_wipe(bytes_->data(), bytes_->size());
  }

 private:
  std::vector<std::uint8_t>* bytes_;
};

// True for an empty span as well, so callers fix the length first.
bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

}  // namespace

const Uuid kSecurityChallenge = *Uuid::parse("54faaa96-f1a7-45fb-9bca-1392b4a219b3");
const Uuid kSecurityResponse = *Uuid::parse("0d865461-c9da-4b96-a405-bee0c011732b");

SecretBytes pairing_response(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
  unsigned int tag_len = 0;
  // SHA-256 fills 32 bytes of the larger tag buffer; the response takes bytes 0 to 15 and the
  // whole buffer is wiped before returning.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), nonce.data(), nonce.size(), tag.data(), &tag_len);
  SecretBytes response(tag.data(), kPairingResponseLength);
  secure_wipe(tag.data(), tag.size());
  return response;
}

Result<SecretBytes, CoreError> parse_pairing_reply(std::span<const std::uint8_t> reply) {
  // Must come first: the indexing and the subspans below rely on exactly 20 bytes.
  if (reply.size() != kPairingReplyLength)
    return fail(pairing_error("malformed device response: expected " + std::to_string(kPairingReplyLength) +
                              " bytes, received " + std::to_string(reply.size())));
  // Three leading bytes decide, whatever follows. With zeros in bytes 16 to 19 such a reply would
  // otherwise pass the later checks and be returned as a token.
  if (reply[0] == 0x46 && reply[1] == 0xF3 && reply[2] == 0x01) {
    ble_log(kSecurityTarget)->warn("pair: device returned auth-failed sentinel");
    return fail(pairing_error("device rejected pairing credentials"));
  }
  // 'H', 'V' and 18 zeros. This has to precede the general checks, because the reserved bytes are
  // zero and the first 16 are not all zero, so it would be taken for a token.
  if (reply[0] == 'H' && reply[1] == 'V' && all_zero(reply.subspan(2)))
    return fail(pairing_error("device was already authenticated and did not issue a new pairing token"));
  // Bytes 16 to 19, the four that follow the token.
  if (!all_zero(reply.subspan(kPairingTokenLength)))
    return fail(pairing_error("malformed device response: reserved bytes were non-zero"));
  if (all_zero(reply.first(kPairingTokenLength))) return fail(pairing_error("device returned an empty pairing token"));
  return SecretBytes(reply.data(), kPairingTokenLength);
}

async::Task<Result<std::string, CoreError>> pairing_exchange(PeripheralHandle peripheral,
                                                             std::span<const std::uint8_t> key) {
  // The key is only a view and is read after several suspensions, so the caller must keep its
  // bytes alive until the task has finished.
  auto log = ble_log(kSecurityTarget);

  log->debug("pair: writing 'S' to security control");
  std::vector<std::uint8_t> open{kOpenExchangeByte};
  if (auto e = co_await write_characteristic(peripheral, std::move(open), kSecurityService, kSecurityControl))
    co_return fail(std::move(*e));
  co_await async::sleep_for(scaled(kNonceReadyDelay));

  log->debug("pair: reading nonce from security challenge");
  // The nonce is read from the same characteristic that later takes the response; the verdict
  // comes from a separate one.
  auto nonce_read = co_await read_characteristic(peripheral, kSecurityService, kSecurityChallenge);
  if (!nonce_read) co_return fail(pairing_error("reading pairing nonce: " + nonce_read.error().message()));
  std::vector<std::uint8_t> nonce = std::move(nonce_read).value();
  WipeOnExit wipe_nonce(&nonce);
  if (nonce.empty()) co_return fail(pairing_error("empty nonce from device"));
  log->debug("pair: received {}-byte nonce", nonce.size());

  SecretBytes response = pairing_response(key, nonce);
  // The write takes a plain vector, so the secret is copied out of its SecretBytes and this copy
  // needs a guard of its own.
  std::vector<std::uint8_t> response_bytes(response.data(), response.data() + response.size());
  WipeOnExit wipe_response(&response_bytes);
  log->debug("pair: writing 16-byte HMAC response to security challenge");
  // The copy handed to the write travels on into the Bluetooth stack, beyond our reach.
  if (auto e = co_await write_characteristic(peripheral, response_bytes, kSecurityService, kSecurityChallenge))
    co_return fail(std::move(*e));
  co_await async::sleep_for(scaled(kReplyReadyDelay));

  log->debug("pair: reading security response");
  auto reply_read = co_await read_characteristic(peripheral, kSecurityService, kSecurityResponse);
  if (!reply_read) co_return fail(pairing_error("reading pairing result: " + reply_read.error().message()));
  std::vector<std::uint8_t> reply = std::move(reply_read).value();
  WipeOnExit wipe_reply(&reply);
  auto token = parse_pairing_reply(reply);
  if (!token) co_return fail(std::move(token).error());

  log->info("pair: pairing successful, token length = {}", token->size());
  // Two digits per byte, so 16 token bytes become 32 characters.
  co_return hex_lower(std::span<const std::uint8_t>(token->data(), token->size()));
}

}  // namespace halvora::core::ble
