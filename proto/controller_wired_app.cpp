// USB-RS485 application frame: header, AEAD body, COBS framing, and the HKDF link key schedule.
#include "proto/controller_wired_app.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "base/secret.hpp"
#include "proto/wired_key_labels.hpp"

namespace halvora::proto {

namespace {

// Turns a request into an authenticated, zero-delimited byte frame and a received frame back into
// a checked response. Key derivation comes first: one link key yields separate keys per direction,
// and a cipher object loads two of them into reusable contexts. Encoding lays out header and body
// in one buffer, seals it in place, then stuffs it so that no zero byte remains. Decoding runs the
// same steps backwards inside a scratch buffer owned by the caller, and the returned body points
// into that buffer. Root keys carry the hello opcode alone; session keys carry the others.
constexpr std::size_t kNonceOffset = 6;

// Fetched once; the implementation handle holds no secrets and is safe to share between threads.
const EVP_CIPHER* chacha_cipher() {
  // A failed fetch is kept as null and not retried, so the callers test for it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

std::string frame_error(const WireError& e) { return "USB-RS485 frame: " + e.message(); }

// Works as an exclusive or: hello passes with root keys and fails with session keys, while any
// other opcode does the opposite.
bool opcode_fits_keys(std::uint8_t opcode, const WiredCipher& cipher) {
  return (opcode == wired_opcode::kHello) != cipher.session();
}

// Runs one HKDF step with SHA-256. The extract call passes a salt and no info, the expand calls
// pass info and no salt, and an empty span is left out of the parameter list.
bool hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::uint8_t* out, std::size_t out_len) {
  EVP_KDF* kdf = hkdf_kdf();
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Six slots are the exact maximum: mode, digest, key, salt, info and the end marker. The entries
  // hold pointers, so what they refer to must stay alive until the derive call returns.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                  key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  params[n] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out, out_len, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

LinkKeys::~LinkKeys() { wipe_link_keys(*this); }

void WiredCipher::FreeContext::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Loads each key once without a nonce, so a frame later needs to supply only its nonce. On any
// failure both contexts are dropped: the object still exists, but sealing and opening return
// false. The device event key is not used here.
WiredCipher::WiredCipher(const LinkKeys& keys)
    : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()), session_(keys.session) {
  const EVP_CIPHER* cipher = chacha_cipher();
  if (!seal_ || !open_ || !cipher ||
      EVP_EncryptInit_ex2(seal_.get(), cipher, keys.host_to_device.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(open_.get(), cipher, keys.device_response.data(), nullptr, nullptr) != 1) {
    seal_.reset();
    open_.reset();
  }
}

// Afterwards sealing and opening fail on the null contexts, and the opcode rule treats the object
// as holding root keys.
void WiredCipher::clear() {
  seal_.reset();
  open_.reset();
  session_ = false;
}

// Encrypts the body where it lies and writes the tag right behind it, so the buffer needs
// kWiredTagSize spare bytes after the body. The header stays readable but is authenticated: an
// update with a null output pointer feeds it in as associated data.
bool WiredCipher::seal_in_place(std::uint8_t* plain, std::size_t body_len) {
  EVP_CIPHER_CTX* ctx = seal_.get();
  if (!ctx) return false;
  int len = 0;
  std::uint8_t* body = plain + kWiredHeaderSize;
  // The 12-byte nonce is read straight from the header: session id at 6 to 9, counter at 10 to 17.
  // The pair must not repeat under one key, or ChaCha20-Poly1305 loses both secrecy and
  // authenticity.
  return EVP_EncryptInit_ex2(ctx, nullptr, nullptr, plain + kNonceOffset, nullptr) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, plain, int(kWiredHeaderSize)) == 1 &&
         (body_len == 0 || EVP_EncryptUpdate(ctx, body, &len, body, int(body_len)) == 1) &&
         EVP_EncryptFinal_ex(ctx, body + body_len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kWiredTagSize), body + body_len) == 1;
}

// Mirrors sealing with the device response key. Decryption overwrites the body before the final
// call compares the tag, so after a false return the buffer may hold unauthenticated plaintext
// that the caller has to discard.
bool WiredCipher::open_in_place(std::uint8_t* plain, std::size_t body_len) {
  EVP_CIPHER_CTX* ctx = open_.get();
  if (!ctx) return false;
  int len = 0;
  std::uint8_t* body = plain + kWiredHeaderSize;
  return EVP_DecryptInit_ex2(ctx, nullptr, nullptr, plain + kNonceOffset, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kWiredTagSize), body + body_len) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, plain, int(kWiredHeaderSize)) == 1 &&
         (body_len == 0 || EVP_DecryptUpdate(ctx, body, &len, body, int(body_len)) == 1) &&
         EVP_DecryptFinal_ex(ctx, body + body_len, &len) == 1;
}

void wipe_link_keys(LinkKeys& keys) {
  secure_wipe(keys.host_to_device.data(), keys.host_to_device.size());
  secure_wipe(keys.device_response.data(), keys.device_response.size());
  secure_wipe(keys.device_event.data(), keys.device_event.size());
}

WireStatus check_wired_opcode(std::uint8_t opcode) {
  switch (opcode) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04:
    case 0x10: case 0x11: case 0x20: case 0x21: case 0x22: case 0x23:
      return {};
    default:
      return fail(WireError(wire::InvalidOpcode{opcode}));
  }
}

// Each block is a code byte followed by code - 1 nonzero bytes, and the zero between blocks is
// implied: 11 00 22 becomes 02 11 02 22, and empty input becomes 01. The output size is not
// checked, so the caller must reserve room for the worst case.
std::size_t cobs_encode(std::span<const std::uint8_t> in, std::uint8_t* out) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  std::size_t o = 0;
  for (;;) {
    std::size_t code_pos = o++;
    std::size_t lim = std::min<std::size_t>(254, n);
    const void* zero = lim ? std::memchr(p, 0, lim) : nullptr;
    if (zero) {
      std::size_t len = static_cast<const std::uint8_t*>(zero) - p;
      std::memcpy(out + o, p, len);
      o += len;
      // A zero is found at index 253 at the latest, so this code stops at 0xFE and 0xFF stays
      // reserved for full blocks.
      out[code_pos] = std::uint8_t(len + 1);
      p += len + 1;
      n -= len + 1;
      continue;  // a zero is always followed by another block, possibly empty
    }
    if (lim) std::memcpy(out + o, p, lim);
    o += lim;
    p += lim;
    n -= lim;
    // A full block of 254 nonzero bytes implies no zero after it. If the input ends exactly here,
    // the next pass adds a final 01.
    if (lim == 254) {
      out[code_pos] = 0xFF;
      continue;
    }
    out[code_pos] = std::uint8_t(lim + 1);
    return o;
  }
}

// Rebuilds the data block by block; the input must come without its closing delimiter and must not
// overlap the output. Empty input decodes to zero bytes.
WireResult<std::size_t> cobs_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t i = 0, o = 0;
  const std::size_t n = in.size();
  while (i < n) {
    std::uint8_t code = in[i++];
    if (code == 0) return fail(WireError(wire::InvalidValue{}));
    std::size_t len = code - 1u;
    if (len > n - i) return fail(WireError(wire::InvalidValue{}));
    // A zero inside a block can only be a delimiter left in the input or a corrupt frame.
    if (len && std::memchr(in.data() + i, 0, len)) return fail(WireError(wire::InvalidValue{}));
    // Comparing with the space left, instead of adding to the offset, avoids overflow because o
    // never exceeds the output size.
    if (len > out.size() - o) return fail(WireError(wire::OutputTooSmall{o, len, out.size() - o}));
    std::memcpy(out.data() + o, in.data() + i, len);
    i += len;
    o += len;
    // The zero is restored only between blocks. The last block's implied zero was never in the
    // data, and a 0xFF block has none.
    if (code != 0xFF && i < n) {
      if (o == out.size()) return fail(WireError(wire::OutputTooSmall{o, 1, 0}));
      out[o++] = 0;
    }
  }
  return o;
}

// Accepts requests only. Session id and counter come from the caller and form the nonce, so each
// frame under the same keys needs a fresh pair. The length field is taken from the body itself.
Result<std::vector<std::uint8_t>> encode_wired_frame(WiredCipher& cipher, const WiredHeader& header,
                                                     std::span<const std::uint8_t> body) {
  if (header.frame_type != std::uint8_t(WiredFrameType::Request))
    return fail(frame_error(wire::InvalidFrameType{1, header.frame_type}));
  if (!opcode_fits_keys(header.opcode, cipher)) return fail(frame_error(wire::InvalidOpcode{header.opcode}));
  if (body.size() > kWiredMaxBody) return fail(frame_error(wire::InvalidLength{kWiredMaxBody, body.size()}));

  std::array<std::uint8_t, kWiredMaxPlain> plain;
  std::uint8_t* h = plain.data();
  store_u16(h, kWiredMagic);
  h[2] = kWiredVersion;
  h[3] = header.frame_type;
  h[4] = header.opcode;
  h[5] = header.status;
  store_u32(h + 6, header.session_id);
  store_u64(h + 10, header.counter);
  store_u16(h + 18, std::uint16_t(body.size()));
  if (!body.empty()) std::memcpy(h + kWiredHeaderSize, body.data(), body.size());

  const std::size_t plain_len = kWiredHeaderSize + body.size() + kWiredTagSize;
  // A failed seal can leave plaintext in the stack buffer, so it is wiped before returning.
  if (!cipher.seal_in_place(h, body.size())) {
    secure_wipe(h, plain_len);
    return fail(frame_error(wire::InvalidValue{}));
  }
  // Sealing in place overwrote the plaintext copy with ciphertext; nothing secret is left to wipe.
  std::vector<std::uint8_t> out(plain_len + plain_len / 254 + 2);
  // Stuffing adds one code byte per started run of 254, plus one when the length is an exact
  // multiple. 254 bytes can grow to 256, and the delimiter makes 257, which is 254 + 1 + 2.
  std::size_t n = cobs_encode({h, plain_len}, out.data());
  out[n++] = 0x00;
  out.resize(n);
  return out;
}

// Checks run from framing to header fields to authentication, so malformed input is refused before
// any decryption. The header values are unauthenticated until the tag check passes. The returned
// body is a view into scratch and is valid only until that buffer is reused or freed.
WireResult<DecodedWiredFrame> decode_wired_frame_raw(WiredCipher& cipher, std::span<const std::uint8_t> frame,
                                                     std::span<std::uint8_t, kWiredMaxPlain> scratch) {
  if (frame.empty() || frame.size() > kWiredMaxCobs)
    return fail(WireError(wire::InvalidLength{kWiredMaxCobs, frame.size()}));
  auto decoded = cobs_decode(frame, scratch);
  if (!decoded) return fail(decoded.error());
  const std::size_t n = *decoded;
  // The lower bound also keeps the body length subtraction below from wrapping around.
  if (n < kWiredHeaderSize + kWiredTagSize || n > kWiredMaxPlain)
    return fail(WireError(wire::InvalidLength{kWiredHeaderSize + kWiredTagSize, n}));

  const std::uint8_t* h = scratch.data();
  if (load_u16(h) != kWiredMagic || h[2] != kWiredVersion) return fail(WireError(wire::InvalidValue{}));
  DecodedWiredFrame out;
  out.header.frame_type = h[3];
  if (h[3] < 1 || h[3] > 3) return fail(WireError(wire::InvalidFrameType{1, h[3]}));
  out.header.opcode = h[4];
  if (auto op = check_wired_opcode(h[4]); !op) return fail(op.error());
  out.header.status = h[5];
  if (h[5] > 8) return fail(WireError(wire::InvalidStatus{h[5]}));
  out.header.session_id = load_u32(h + 6);
  out.header.counter = load_u64(h + 10);
  out.body_length = load_u16(h + 18);
  const std::size_t body_len = n - kWiredHeaderSize - kWiredTagSize;
  // The declared length must match the bytes present exactly, so neither a cut body nor extra
  // bytes get through.
  if (out.body_length > kWiredMaxBody || out.body_length != body_len)
    return fail(WireError(wire::InvalidLength{out.body_length, body_len}));
  // Types 1 to 3 are well formed, but only a response is opened, since the open context holds the
  // device response key.
  if (out.header.frame_type != std::uint8_t(WiredFrameType::Response)) {
    secure_wipe(scratch.data(), scratch.size());
    return fail(WireError(wire::InvalidFrameType{2, out.header.frame_type}));
  }
  if (!opcode_fits_keys(out.header.opcode, cipher)) return fail(WireError(wire::InvalidOpcode{out.header.opcode}));
  if (!cipher.open_in_place(scratch.data(), body_len)) {
    // Removes what was decrypted before the tag mismatch was known.
    secure_wipe(scratch.data() + kWiredHeaderSize, body_len);
    return fail(WireError(wire::AuthenticationFailed{}));
  }
  out.body = scratch.subspan(kWiredHeaderSize, body_len);
  return out;
}

// Same decoding, with the typed error turned into text; callers that branch on the error kind use
// the raw form.
Result<DecodedWiredFrame> decode_wired_frame(WiredCipher& cipher, std::span<const std::uint8_t> frame,
                                             std::span<std::uint8_t, kWiredMaxPlain> scratch) {
  auto r = decode_wired_frame_raw(cipher, frame, scratch);
  if (!r) return fail(frame_error(r.error()));
  return *r;
}

// Builds both cipher contexts for a single frame; keeping a WiredCipher across frames avoids
// repeating that setup.
Result<std::vector<std::uint8_t>> encode_wired_frame(const LinkKeys& keys, const WiredHeader& header,
                                                     std::span<const std::uint8_t> body) {
  WiredCipher cipher(keys);
  return encode_wired_frame(cipher, header, body);
}

WireResult<DecodedWiredFrame> decode_wired_frame_raw(const LinkKeys& keys, std::span<const std::uint8_t> frame,
                                                     std::span<std::uint8_t, kWiredMaxPlain> scratch) {
  WiredCipher cipher(keys);
  return decode_wired_frame_raw(cipher, frame, scratch);
}

Result<DecodedWiredFrame> decode_wired_frame(const LinkKeys& keys, std::span<const std::uint8_t> frame,
                                             std::span<std::uint8_t, kWiredMaxPlain> scratch) {
  WiredCipher cipher(keys);
  return decode_wired_frame(cipher, frame, scratch);
}

// Unlike LinkKeys, a plain array does not wipe itself, so the holder has to.
std::array<std::uint8_t, 32> copy_key_bytes(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), bytes.data(), 32);
  return out;
}

// Extracts a pseudorandom key from the link key, then expands it three times under different
// labels, giving one key per direction and use. The link key is consumed: its memory is wiped even
// on failure, so a caller that needs it again must pass a copy.
Result<LinkKeys> derive_link_keys(std::span<std::uint8_t, kLinkKeySize> link_key, KeyLevel level,
                                  std::span<const std::uint8_t> context) {
  const bool session = level == KeyLevel::Session;
  const std::string_view salt = session ? labels::kSessionSalt : labels::kRootSalt;
  const std::string_view expand[3] = {
      session ? labels::kSessionHostToDevice : labels::kRootHostToDevice,
      session ? labels::kSessionDeviceResponse : labels::kRootDeviceResponse,
      session ? labels::kSessionDeviceEvent : labels::kRootDeviceEvent,
  };
  std::array<std::uint8_t, 32> prk;
  bool ok = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, link_key, as_bytes(salt), {}, prk.data(), prk.size());
  secure_wipe(link_key.data(), link_key.size());
  if (!ok) {
    secure_wipe(prk.data(), prk.size());
    return fail(frame_error(wire::InvalidValue{}));
  }
  LinkKeys keys;
  keys.session = session;
  // Runs parallel to the label list; changing the order of one alone would swap keys between
  // directions.
  std::array<std::uint8_t, 32>* targets[3] = {&keys.host_to_device, &keys.device_response, &keys.device_event};
  std::array<std::uint8_t, 64 + kSessionContextSize> info;  // longest label plus the session context
  for (int i = 0; i < 3 && ok; ++i) {
    // An oversized label and context leave through the common exit, so the wipes below still run.
    if (expand[i].size() + context.size() > info.size()) {
      ok = false;
      break;
    }
    std::memcpy(info.data(), expand[i].data(), expand[i].size());
    if (!context.empty()) std::memcpy(info.data() + expand[i].size(), context.data(), context.size());
    ok = hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, {info.data(), expand[i].size() + context.size()},
              targets[i]->data(), 32);
  }
  secure_wipe(prk.data(), prk.size());
  secure_wipe(info.data(), info.size());
  if (!ok) return fail(frame_error(wire::InvalidValue{}));
  return keys;
}

// With no context, the same link key always gives the same root keys.
Result<LinkKeys> derive_root_keys(std::span<std::uint8_t, kLinkKeySize> link_key) {
  return derive_link_keys(link_key, KeyLevel::Root, {});
}

// Binds the session keys to this exchange through the context: a leading 1, the 32 bytes at 1 to
// 32, and the value at 33 to 40, 41 bytes in total. Different challenge bytes or a different value
// give different keys. The link key is wiped here too.
Result<LinkKeys> derive_session_keys(std::span<std::uint8_t, kLinkKeySize> link_key,
                                     std::span<const std::uint8_t, 32> challenge_and_nonce, std::uint64_t value) {
  std::array<std::uint8_t, kSessionContextSize> context;
  context[0] = 1;
  std::memcpy(context.data() + 1, challenge_and_nonce.data(), 32);
  store_u64(context.data() + 33, value);
  auto keys = derive_link_keys(link_key, KeyLevel::Session, context);
  secure_wipe(context.data(), context.size());
  return keys;
}

}  // namespace halvora::proto
