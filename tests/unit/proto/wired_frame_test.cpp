// USB-RS485 application frame and key schedule, including a cross-check against an independent
// Python implementation in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "proto/controller_wired_app.hpp"
#include "proto/wired_key_labels.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::proto {
namespace {

using test::hex;
using test::unhex;

constexpr std::array<std::uint8_t, 16> kLinkKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::array<std::uint8_t, 32> hello_bytes() {
  std::array<std::uint8_t, 32> b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(0x40 + i);
  return b;
}
// Its eight bytes all differ, so a wrong byte order shows. session_context() writes it low byte
// first, as ef cd ab 89 67 45 23 01.
constexpr std::uint64_t kHelloValue = 0x0123456789ABCDEFull;

// Builds the session context by hand: the byte 1, the 32 hello bytes and the 8 value bytes, 41 in
// all. The Python peer gets this string, while derive_session_keys gets the separate parts, so the
// layout here must match what that function uses or the session keys stop agreeing.
std::vector<std::uint8_t> session_context() {
  std::vector<std::uint8_t> c{1};
  auto h = hello_bytes();
  c.insert(c.end(), h.begin(), h.end());
  for (int i = 0; i < 8; ++i) c.push_back(std::uint8_t(kHelloValue >> (8 * i)));
  return c;
}

// Works on a copy because the derivation overwrites the key it is given with zeros, and kLinkKey
// has to serve every test.
LinkKeys root_keys() {
  auto k = kLinkKey;
  return derive_root_keys(k).value();
}

LinkKeys session_keys() {
  auto k = kLinkKey;
  auto h = hello_bytes();
  return derive_session_keys(k, h, kHelloValue).value();
}

// Our encoder with the response key in the sending slot: a correctly sealed frame that still
// carries the request frame type.
LinkKeys as_device(const LinkKeys& keys) {
  // Only the sending slot changes. A cipher built from the result seals with the key that a cipher
  // built from the original keys uses to open responses.
  LinkKeys d = keys;
  d.host_to_device = keys.device_response;
  return d;
}

TEST(WiredKeys, DeriveWipesLinkKeyAndDiffersPerLevel) {
  auto k = kLinkKey;
  auto root = derive_root_keys(k);
  ASSERT_TRUE(root.ok());
  // The caller's 16 key bytes must all be zero after the call, which is 32 hex digits.
  EXPECT_EQ(hex(k), std::string(32, '0'));
  EXPECT_FALSE(root->session);
  auto s = session_keys();
  EXPECT_TRUE(s.session);
  EXPECT_NE(hex(root->host_to_device), hex(s.host_to_device));
  EXPECT_NE(hex(s.host_to_device), hex(s.device_response));
  EXPECT_NE(hex(s.device_response), hex(s.device_event));
}

// Pins the lengths as literals, so a character added or lost, or a terminating null counted in,
// fails here. A change that keeps the length passes this test.
TEST(WiredKeys, LabelLengthsMatchTheFirmwareContract) {
  EXPECT_EQ(labels::kRootSalt.size(), 34u);
  EXPECT_EQ(labels::kSessionSalt.size(), 37u);
  EXPECT_EQ(labels::kRootHostToDevice.size(), 19u);
  EXPECT_EQ(labels::kRootDeviceResponse.size(), 28u);
  EXPECT_EQ(labels::kRootDeviceEvent.size(), 25u);
  EXPECT_EQ(labels::kSessionHostToDevice.size(), 22u);
  EXPECT_EQ(labels::kSessionDeviceResponse.size(), 31u);
  EXPECT_EQ(labels::kSessionDeviceEvent.size(), 28u);
}

TEST(WiredFrame, EmptyBodySizesAndRoundTrip) {
  auto keys = session_keys();
  auto frame = encode_wired_frame(keys, {1, 0x01, 0, 7, 1}, {});
  ASSERT_TRUE(frame.ok()) << frame.error();
  // The header takes 20 bytes and the tag 16. COBS adds one code byte to those 36.
  EXPECT_EQ(frame->size(), 38u);  // 37 COBS bytes and the delimiter
  EXPECT_EQ(frame->back(), 0);

  auto response = encode_wired_frame(as_device(keys), {1, 0x01, 0, 7, 1}, {});
  ASSERT_TRUE(response.ok());
  // Only responses are accepted; real responses come from the Python peer below.
  std::array<std::uint8_t, kWiredMaxPlain> scratch;
  // The decoder takes a frame without its delimiter; a zero byte left in would be refused as a bad
  // COBS code before the frame type is looked at.
  response->pop_back();
  auto decoded = decode_wired_frame_raw(keys, *response, scratch);
  ASSERT_FALSE(decoded.ok());
  // The first number is the expected type and the second the one found, so a request is turned
  // away even though its seal is good.
  EXPECT_EQ(decoded.error(), WireError(wire::InvalidFrameType{2, 1}));
}

// A session's cipher, kept for many frames (each setting only its nonce), frames as the one-frame
// form does (whose frames the Python peer below checks), and opens good replies after tampered ones.
TEST(WiredFrame, KeptCipherFramesLikeTheOneFrameForm) {
  const auto keys = session_keys();
  // The second cipher plays the controller: it seals with the response key, which the first one
  // opens with.
  WiredCipher cipher(keys), controller(as_device(keys));
  std::array<std::uint8_t, kWiredMaxPlain> scratch;
  // Leaves room for one code byte per 254 data bytes plus spare, then trims to the length written.
  // No delimiter is added, since the result goes straight to the decoder.
  const auto cobs = [](const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> out(plain.size() + plain.size() / 254 + 2);
    out.resize(cobs_encode(plain, out.data()));
    return out;
  };
  std::uint64_t counter = 0;
  // The lengths rise to the largest body, 1024, and then fall to 3 and 0, so anything a long frame
  // left behind in the kept cipher would spoil a later short one.
  for (std::size_t len : {0u, 1u, 17u, 255u, 1024u, 3u, 0u}) {
    std::vector<std::uint8_t> body(len);
    for (std::size_t i = 0; i < len; ++i) body[i] = std::uint8_t(i * 7 + len);
    const WiredHeader header{1, 0x10, 0, 0x01020304u, ++counter};
    auto kept = encode_wired_frame(cipher, header, body);
    auto once = encode_wired_frame(keys, header, body);
    ASSERT_TRUE(kept.ok() && once.ok());
    EXPECT_EQ(*kept, *once) << len;

    // The controller's reply, opened after two copies of it with a flipped ciphertext or tag byte.
    std::vector<std::uint8_t> plain(kWiredHeaderSize + len + kWiredTagSize);
    std::uint8_t* h = plain.data();
    store_u16(h, kWiredMagic);
    h[2] = kWiredVersion;
    h[3] = std::uint8_t(WiredFrameType::Response);
    h[4] = 0x10;
    store_u32(h + 6, header.session_id);
    store_u64(h + 10, header.counter);
    store_u16(h + 18, std::uint16_t(len));
    std::copy(body.begin(), body.end(), plain.begin() + kWiredHeaderSize);
    // Sealing comes after the header is complete, because the tag covers the header too and a
    // later change to it would make the frame fail to open.
    ASSERT_TRUE(controller.seal_in_place(plain.data(), len));
    // With a 17-byte body the first flip lands at 20 + 8 = 28, inside the ciphertext. With an
    // empty body position 20 is already the tag, so both flips hit the tag.
    for (std::size_t at : {kWiredHeaderSize + len / 2, plain.size() - 1}) {
      auto bad = plain;
      bad[at] ^= 0x04;
      auto refused = decode_wired_frame(cipher, cobs(bad), scratch);
      ASSERT_FALSE(refused.ok()) << len << " " << at;
      EXPECT_EQ(refused.error(), "USB-RS485 frame: authenticated decryption failed");
    }
    // Uses the same counter as the two refused copies, so a failed opening must not disturb the
    // cipher for the good frame that follows.
    auto opened = decode_wired_frame(cipher, cobs(plain), scratch);
    ASSERT_TRUE(opened.ok()) << len << ": " << opened.error();
    EXPECT_EQ(std::vector<std::uint8_t>(opened->body.begin(), opened->body.end()), body);
  }

  // A cleared cipher (a closed link) frames nothing.
  cipher.clear();
  // Opcode 0x10 needs session keys and 0x00 needs root keys. Trying both shows that a cleared
  // cipher accepts neither level.
  EXPECT_FALSE(encode_wired_frame(cipher, {1, 0x10, 0, 1, 1}, {}).ok());
  EXPECT_FALSE(encode_wired_frame(cipher, {1, 0x00, 0, 1, 1}, {}).ok());
}

TEST(WiredFrame, EncoderRefusals) {
  auto root = root_keys();
  auto session = session_keys();
  std::vector<std::uint8_t> big(1025, 1), max(1024, 0);
  // Opcode 0x00 belongs to root keys and the others to session keys, so the same opcode can be
  // good or bad depending on the keys passed.
  EXPECT_EQ(encode_wired_frame(session, {1, 0x00, 0, 0, 0}, {}).error(), "USB-RS485 frame: invalid opcode 0x00");
  EXPECT_EQ(encode_wired_frame(root, {1, 0x01, 0, 0, 0}, {}).error(), "USB-RS485 frame: invalid opcode 0x01");
  EXPECT_EQ(encode_wired_frame(session, {3, 0x01, 0, 0, 0}, {}).error(),
            "USB-RS485 frame: invalid frame type 0x03, expected 0x01");
  EXPECT_EQ(encode_wired_frame(session, {1, 0x10, 0, 0, 0}, big).error(),
            "USB-RS485 frame: invalid length 1025, expected 1024");
  auto f = encode_wired_frame(session, {1, 0x10, 0, 0, 0}, max);
  ASSERT_TRUE(f.ok());
  // 20 + 1024 + 16 gives 1060 bytes, COBS adds at most 5 and the delimiter 1. It is an upper bound
  // because zeros in the ciphertext can save a code byte.
  EXPECT_LE(f->size(), 1066u);
  EXPECT_TRUE(encode_wired_frame(root, {1, 0x00, 0, 0, 0}, unhex("01")).ok());
}

TEST(WiredFrame, DecoderRefusalsBeforeDecryption) {
  auto keys = session_keys();
  std::array<std::uint8_t, kWiredMaxPlain> scratch;
  auto err = [&](std::vector<std::uint8_t> in) { return decode_wired_frame(keys, in, scratch).error(); };
  EXPECT_EQ(err({}), "USB-RS485 frame: invalid length 0, expected 1065");
  EXPECT_EQ(err(std::vector<std::uint8_t>(1066, 1)), "USB-RS485 frame: invalid length 1066, expected 1065");
  EXPECT_EQ(err(unhex("02 41 00")), "USB-RS485 frame: invalid wire field value");  // delimiter left in
  EXPECT_EQ(err(unhex("05 41")), "USB-RS485 frame: invalid wire field value");     // code past the end
  // The COBS here is well formed but yields two bytes, fewer than the 36 that header and tag need.
  EXPECT_EQ(err(unhex("03 41 42")), "USB-RS485 frame: invalid length 2, expected 36");

  // A well-formed header with frame type 3 (event) is refused as not a response.
  std::vector<std::uint8_t> plain = unhex("48 56 01 03 01 00 07 00 00 00 01 00 00 00 00 00 00 00 00 00");
  // The last 16 bytes stand where the tag goes and do not authenticate. Each precise error below
  // therefore shows that the field was checked before decryption.
  plain.resize(36, 0x55);
  std::vector<std::uint8_t> cobs(plain.size() + 4);
  cobs.resize(cobs_encode(plain, cobs.data()));
  EXPECT_EQ(decode_wired_frame_raw(keys, cobs, scratch).error(), WireError(wire::InvalidFrameType{2, 3}));
  plain[3] = 0;
  // The previous encode trimmed the buffer to its result, so the room is restored before it is
  // written again.
  cobs.resize(plain.size() + 4);
  cobs.resize(cobs_encode(plain, cobs.data()));
  // An unknown type is reported against 1, while a known type that is not a response is reported
  // against 2.
  EXPECT_EQ(decode_wired_frame_raw(keys, cobs, scratch).error(), WireError(wire::InvalidFrameType{1, 0}));
  // Opcodes outside the set, and an opcode that disagrees with the keys.
  for (std::uint8_t op : {0x05, 0x12, 0x24}) {
    // The type must be a valid response first, or the opcode check would not be reached.
    plain[3] = 2;
    plain[4] = op;
    cobs.resize(plain.size() + 4);
    cobs.resize(cobs_encode(plain, cobs.data()));
    EXPECT_EQ(decode_wired_frame_raw(keys, cobs, scratch).error(), WireError(wire::InvalidOpcode{op}));
  }
  // 0x00 is a known opcode but goes with root keys, and these are session keys.
  plain[4] = 0x00;
  cobs.resize(plain.size() + 4);
  cobs.resize(cobs_encode(plain, cobs.data()));
  EXPECT_EQ(decode_wired_frame_raw(keys, cobs, scratch).error(), WireError(wire::InvalidOpcode{0}));
  // Status above 8 and a body length that disagrees with the frame.
  plain[4] = 0x01;
  plain[5] = 9;
  cobs.resize(plain.size() + 4);
  cobs.resize(cobs_encode(plain, cobs.data()));
  EXPECT_EQ(decode_wired_frame_raw(keys, cobs, scratch).error(), WireError(wire::InvalidStatus{9}));
  // Puts the status back in range so that the length is the one wrong field: the header claims 4
  // body bytes and the frame holds 36 - 36 = 0.
  plain[5] = 0;
  plain[18] = 4;
  cobs.resize(plain.size() + 4);
  cobs.resize(cobs_encode(plain, cobs.data()));
  EXPECT_EQ(decode_wired_frame_raw(keys, cobs, scratch).error(), WireError(wire::InvalidLength{4, 0}));
}

TEST(WiredFrame, CobsBlocksOfFullLength) {
  for (std::size_t n : {0u, 1u, 253u, 254u, 255u, 508u, 1060u}) {
    std::vector<std::uint8_t> in(n);
    // Zeros fall on every seventh byte, so runs stay at six bytes or fewer. The + 1 keeps the
    // other bytes nonzero; full blocks are left to the all-ones input below.
    for (std::size_t i = 0; i < n; ++i) in[i] = std::uint8_t(i % 7 == 3 ? 0 : i % 251 + 1);
    std::vector<std::uint8_t> enc(n + n / 254 + 2);
    enc.resize(cobs_encode(in, enc.data()));
    EXPECT_EQ(std::count(enc.begin(), enc.end(), 0), 0);
    std::vector<std::uint8_t> dec(kWiredMaxPlain);
    auto r = cobs_decode(enc, dec);
    ASSERT_TRUE(r.ok());
    dec.resize(*r);
    EXPECT_EQ(dec, in) << n;
  }
  std::vector<std::uint8_t> ones(1060, 1), enc(1070);
  // 1060 is four full blocks of 254 and one of 44, so five code bytes are added.
  EXPECT_EQ(cobs_encode(ones, enc.data()), 1065u);
}

// ---- cross-check with the Python peer

std::string peer_script() {
  const char* src = std::getenv("HALVORA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/unit/proto/wired_frame_peer.py";
}

// Writes one JSON task per line and reads one answer per line. Answers carry no identifier, so
// callers match them to tasks by position.
std::vector<nlohmann::json> run_peer(const std::vector<nlohmann::json>& tasks) {
  const halvora::test::TempFolder dir("wired-peer");
  {
    // The inner block closes the stream, which flushes the file before Python reads it.
    std::ofstream in(dir / "in.jsonl");
    for (const auto& t : tasks) in << t.dump() << "\n";
  }
  std::string cmd = "/usr/bin/python3 '" + peer_script() + "' < '" + (dir / "in.jsonl").string() + "' > '" +
                    (dir / "out.jsonl").string() + "'";
  int rc = std::system(cmd.c_str());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one to
  // return.
  EXPECT_EQ(rc, 0) << cmd;
  std::vector<nlohmann::json> out;
  std::ifstream res(dir / "out.jsonl");
  for (std::string line; std::getline(res, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(WiredFramePeer, KeysFramesAndTamperingAgreeBothWays) {
  const std::string link = hex(kLinkKey);
  const std::string ctx = hex(session_context());
  auto root = root_keys();
  auto session = session_keys();

  std::vector<nlohmann::json> tasks;
  tasks.push_back({{"op", "keys"}, {"link_key", link}, {"level", "root"}, {"context", ""}});
  tasks.push_back({{"op", "keys"}, {"link_key", link}, {"level", "session"}, {"context", ctx}});

  // Responses encoded by the peer, decoded here.
  struct PeerFrame { std::string level; std::uint8_t opcode; std::size_t body_len; };
  const PeerFrame peer_frames[] = {{"root", 0x00, 41}, {"session", 0x02, 0}, {"session", 0x10, 9},
                                   {"session", 0x21, 600}, {"session", 0x11, 1024}};
  for (const auto& f : peer_frames) {
    std::vector<std::uint8_t> body(f.body_len);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(i * 31 % 256);  // includes zeros
    tasks.push_back({{"op", "encode"}, {"link_key", link}, {"level", f.level},
                     {"context", f.level == "root" ? "" : ctx}, {"frame_type", 2}, {"opcode", f.opcode},
                     {"status", 3}, {"session_id", 0xA1B2C3D4u}, {"counter", 77}, {"body", hex(body)}});
  }

  // Requests encoded here, decoded by the peer; the last ones are tampered with.
  std::vector<std::vector<std::uint8_t>> our_bodies;
  std::vector<std::vector<std::uint8_t>> our_frames;
  for (std::size_t len : {0u, 17u, 255u, 1024u}) {
    std::vector<std::uint8_t> body(len);
    for (std::size_t i = 0; i < len; ++i) body[i] = std::uint8_t(i % 5 == 0 ? 0 : i);
    // The 17-byte body is the root-level case; the keys, the opcode and the level sent to the peer
    // must all switch together.
    auto& keys = len == 17 ? root : session;
    std::uint8_t opcode = len == 17 ? 0x00 : 0x10;
    auto frame = encode_wired_frame(keys, {1, opcode, 0, 0x11223344u, 0x0102030405060708ull + len}, body);
    ASSERT_TRUE(frame.ok());
    our_bodies.push_back(body);
    our_frames.push_back(*frame);
    tasks.push_back({{"op", "decode"}, {"link_key", link}, {"level", len == 17 ? "root" : "session"},
                     {"context", len == 17 ? "" : ctx}, {"frame", hex(*frame)}});
  }
  // Flip one byte of the header, of the ciphertext and of the tag (in plaintext positions, then re-COBS).
  std::array<std::uint8_t, kWiredMaxPlain> scratch;
  // For the 255-byte body, 7 is in the session id, 25 in the ciphertext and 278 in the tag, which
  // starts at 275.
  const std::size_t tamper_at[] = {7, 25, 20 + 255 + 3};
  for (std::size_t pos : tamper_at) {
    auto frame = our_frames[2];
    frame.pop_back();
    auto n = cobs_decode(frame, scratch).value();
    std::vector<std::uint8_t> plain(scratch.begin(), scratch.begin() + n);
    // The flip is made on decoded bytes and then encoded again, so the COBS stays valid and the
    // peer has to fail on authentication.
    plain[pos] ^= 0x20;
    std::vector<std::uint8_t> enc(plain.size() + 8);
    enc.resize(cobs_encode(plain, enc.data()));
    enc.push_back(0);
    tasks.push_back({{"op", "decode"}, {"link_key", link}, {"level", "session"}, {"context", ctx}, {"frame", hex(enc)}});
  }

  auto answers = run_peer(tasks);
  // Must stop here on a mismatch, since everything below indexes the answers by task order.
  ASSERT_EQ(answers.size(), tasks.size());

  EXPECT_EQ(answers[0]["keys"][0], hex(root.host_to_device));
  EXPECT_EQ(answers[0]["keys"][1], hex(root.device_response));
  EXPECT_EQ(answers[0]["keys"][2], hex(root.device_event));
  EXPECT_EQ(answers[1]["keys"][0], hex(session.host_to_device));
  EXPECT_EQ(answers[1]["keys"][1], hex(session.device_response));
  EXPECT_EQ(answers[1]["keys"][2], hex(session.device_event));

  // Answers 0 and 1 were the keys. From here the index moves on once per task, in the order the
  // tasks were added.
  std::size_t a = 2;
  for (const auto& f : peer_frames) {
    auto frame = unhex(answers[a++]["frame"].get<std::string>());
    auto& keys = f.level == "root" ? root : session;
    auto decoded = decode_wired_frame(keys, frame, scratch);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->header.opcode, f.opcode);
    EXPECT_EQ(decoded->header.status, 3);
    EXPECT_EQ(decoded->header.session_id, 0xA1B2C3D4u);
    EXPECT_EQ(decoded->header.counter, 77u);
    ASSERT_EQ(decoded->body.size(), f.body_len);
    for (std::size_t i = 0; i < f.body_len; ++i) ASSERT_EQ(decoded->body[i], std::uint8_t(i * 31 % 256));

    // Every flipped byte of a peer frame fails and leaves no plaintext behind.
    std::vector<std::uint8_t> plain(kWiredMaxPlain);
    plain.resize(cobs_decode(frame, plain).value());
    // Tries positions 0 to 40 one by one and then every 97th, so the 1060-byte frame costs 51
    // decodes. The shorter frames cover the tag.
    for (std::size_t pos = 0; pos < plain.size(); pos += (pos < 40 ? 1 : 97)) {
      auto bad = plain;
      bad[pos] ^= 0x01;
      std::vector<std::uint8_t> enc(bad.size() + 8);
      enc.resize(cobs_encode(bad, enc.data()));
      // A nonzero fill makes the zeros checked below proof that the decoder cleared the body area.
      scratch.fill(0xEE);
      auto r = decode_wired_frame(keys, enc, scratch);
      ASSERT_FALSE(r.ok()) << "flip at " << pos;
      // A flip in the 20 header bytes may be caught by a field check with its own message, so
      // there only the failure is required.
      if (pos >= 20) {
        EXPECT_EQ(r.error(), "USB-RS485 frame: authenticated decryption failed");
        for (std::size_t i = 20; i < 20 + f.body_len; ++i) ASSERT_EQ(scratch[i], 0) << "plaintext left at " << i;
      }
    }
  }

  for (std::size_t i = 0; i < our_frames.size(); ++i) {
    const auto& ans = answers[a++];
    ASSERT_FALSE(ans.contains("error")) << ans.dump();
    EXPECT_EQ(ans["body"], hex(our_bodies[i]));
    EXPECT_EQ(ans["session_id"], 0x11223344u);
  }
  // In the order of tamper_at: header, ciphertext, tag.
  EXPECT_EQ(answers[a++]["error"], "auth");
  EXPECT_EQ(answers[a++]["error"], "auth");
  EXPECT_EQ(answers[a++]["error"], "auth");
}

}  // namespace
}  // namespace halvora::proto
