// The request exchange against a scripted port: reading the reply frame, the single retry, the
// frame limit, counters and the session-invalid classification.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "core/wired/wired_link.hpp"
#include "tests/support/fake_serial_port.hpp"

// Every block freed while a marker is watched is searched for it (the allocation functions of this
// test binary are replaced: malloc and free, with that look before a free).
namespace {
std::atomic<const std::span<const std::uint8_t>*> g_marker{nullptr};
std::atomic<int> g_freed_holding_marker{0};

void look_before_free(void* p) {
  const auto* marker = g_marker.load();
  if (marker == nullptr || p == nullptr) return;
  auto* block = static_cast<const std::uint8_t*>(p);
  const auto* end = block + ::malloc_usable_size(p);
  if (std::search(block, end, marker->begin(), marker->end()) != end) ++g_freed_holding_marker;
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  look_before_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

using namespace halvora;
using namespace halvora::core::wired;
using halvora::test::FakePort;

namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

std::string text(const core::CoreError& e) { return e.message(); }

const std::vector<std::uint8_t> kFrame = {0x05, 0x01, 0x02, 0x03, 0x04, 0x00};

TEST(WiredRequest, LeadingDelimitersAreSkipped) {
  FakePort port;
  auto reply = std::vector<std::uint8_t>{0, 0, 0, 0x11, 0x22, 0x00};
  port.replies.push_back(reply);
  auto r = send_wired_request(port, kFrame);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0x11, 0x22}));
  EXPECT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.clears, 0);
}

TEST(WiredRequest, FrameLimitIs1065BytesAndFailsWithoutRetry) {
  {
    FakePort port;
    auto reply = bytes(1065, 0x55);
    reply.push_back(0);
    port.replies.push_back(reply);
    auto r = send_wired_request(port, kFrame);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 1065u);
  }
  {
    FakePort port;
    auto reply = bytes(1066, 0x55);
    reply.push_back(0);
    port.replies.push_back(reply);
    port.replies.push_back({0x11, 0x00});  // a retry would get this
    auto r = send_wired_request(port, kFrame);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(text(r.error()), "invalid packet: USB-RS485 session invalid: reply exceeds the protocol frame limit");
    EXPECT_TRUE(is_session_invalid(r.error()));
    EXPECT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(port.reads, 1066u);  // failed at the 1066th byte, without reading on
  }
}

TEST(WiredRequest, OneRetryOfTheSameBytesAfterClearingInput) {
  FakePort port;
  port.replies.push_back({0x01, 0x02});  // no delimiter: the read times out
  port.replies.push_back({0x33, 0x00});
  auto r = send_wired_request(port, kFrame);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0x33}));
  ASSERT_EQ(port.writes.size(), 2u);
  EXPECT_EQ(port.writes[0], port.writes[1]);
  EXPECT_EQ(port.clears, 1);
}

TEST(WiredRequest, BothAttemptsTimingOutGiveTheSecondError) {
  FakePort port;
  auto r = send_wired_request(port, kFrame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()),
            "invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: Operation timed out");
  EXPECT_EQ(port.writes.size(), 2u);
}

// The keys of the links below: the request key all ones, the response key all twos.
proto::LinkKeys test_keys() {
  proto::LinkKeys keys;
  keys.session = true;
  keys.host_to_device.fill(1);
  keys.device_response.fill(2);
  return keys;
}

WiredLink link_with(FakePort*& out) {
  WiredLink link;
  auto port = std::make_unique<FakePort>();
  out = port.get();
  link.port = std::move(port);
  link.session_id = 7;
  link.cipher = proto::WiredCipher(test_keys());
  return link;
}

std::uint64_t written_counter(const std::vector<std::uint8_t>& frame) {
  std::array<std::uint8_t, proto::kWiredMaxPlain> plain;
  auto n = proto::cobs_decode(std::span(frame).first(frame.size() - 1), plain);
  EXPECT_TRUE(n.ok());
  return proto::load_u64(plain.data() + 10);
}

TEST(WiredExchange, CounterIsConsumedBeforeSendingAndExhaustsAtTheTop) {
  FakePort* port = nullptr;
  auto link = link_with(port);
  link.next_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  auto first = wired_exchange(link, proto::wired_opcode::kStatus, {});
  ASSERT_FALSE(first.ok());  // silence: both attempts time out
  ASSERT_EQ(port->writes.size(), 2u);
  EXPECT_EQ(written_counter(port->writes[0]), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(link.next_counter, std::numeric_limits<std::uint64_t>::max());
  auto second = wired_exchange(link, proto::wired_opcode::kStatus, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(text(second.error()),
            "invalid packet: USB-RS485 session invalid: request id is exhausted; reconnect the adapter");
  EXPECT_EQ(port->writes.size(), 2u);
}

TEST(WiredExchange, OversizedBodyFailsAtEncodingAndStillUsesItsCounter) {
  FakePort* port = nullptr;
  auto link = link_with(port);
  link.next_counter = 5;
  auto r = wired_exchange(link, proto::wired_opcode::kCommand, bytes(1025, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(is_session_invalid(r.error()));
  EXPECT_EQ(text(r.error()).rfind("invalid packet: USB-RS485 frame: ", 0), 0u);
  EXPECT_EQ(link.next_counter, 6u);
  EXPECT_TRUE(port->writes.empty());
}

TEST(WiredExchange, UndecodableReplyKeepsTheDoubledText) {
  FakePort* port = nullptr;
  auto link = link_with(port);
  port->replies.push_back({0x01, 0x00, 0x00});
  port->replies.push_back({});
  auto r = wired_exchange(link, proto::wired_opcode::kStatus, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_session_invalid(r.error()));
  EXPECT_EQ(text(r.error()).rfind("invalid packet: USB-RS485 session invalid: invalid packet: USB-RS485 frame: ", 0),
            0u);
}

// A response as the controller seals it: ChaCha20-Poly1305 with the response key, the header as
// associated data, session id and counter as the nonce; COBS-encoded with its delimiter.
std::vector<std::uint8_t> sealed_response(const proto::LinkKeys& keys, std::uint8_t opcode, std::uint8_t status,
                                          std::uint32_t session_id, std::uint64_t counter,
                                          std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> plain(proto::kWiredHeaderSize + body.size() + proto::kWiredTagSize);
  std::uint8_t* h = plain.data();
  proto::store_u16(h, proto::kWiredMagic);
  h[2] = proto::kWiredVersion;
  h[3] = std::uint8_t(proto::WiredFrameType::Response);
  h[4] = opcode;
  h[5] = status;
  proto::store_u32(h + 6, session_id);
  proto::store_u64(h + 10, counter);
  proto::store_u16(h + 18, std::uint16_t(body.size()));
  std::uint8_t* sealed = h + proto::kWiredHeaderSize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), keys.device_response.data(), h + 6, nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, h, int(proto::kWiredHeaderSize)), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, sealed, &len, body.data(), int(body.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, sealed + body.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(proto::kWiredTagSize), sealed + body.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  std::vector<std::uint8_t> frame(plain.size() + plain.size() / 254 + 2);
  frame.resize(proto::cobs_encode(plain, frame.data()));
  frame.push_back(0x00);
  return frame;
}

// Runs `job` on a thread whose stack is `stack`, so that what it leaves there can be looked at.
template <class Job>
void run_on_stack(std::span<unsigned char> stack, Job job) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<Job*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, entry, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// A reply that decrypts but is refused (an error status, a stale counter, another opcode) leaves
// no copy of its plaintext in the memory the exchange used, its stack or what it freed; nor does an
// accepted one. The test binary binds its symbols at start-up: the lazy binder saves every vector
// register on the stack, which would copy there whatever plaintext the test's own comparison left
// in them.
TEST(WiredExchange, DecryptedReplyIsWipedOnEveryPath) {
  std::vector<std::uint8_t> body(96);
  const char pattern[] = "decrypted reply that must not outlive the exchange ";
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(pattern[i % (sizeof pattern - 1)]);
  const std::span<const std::uint8_t> marker(body.data() + 8, 48);

  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::uint8_t status;
    std::uint64_t counter;
    bool ok;
  };
  const std::uint64_t sent = 5;
  const Case cases[] = {
      {"error status", proto::wired_opcode::kStatus, 7, sent, false},
      {"stale counter", proto::wired_opcode::kStatus, 0, sent - 1, false},
      {"other opcode", proto::wired_opcode::kCommand, 0, sent, false},
      {"accepted", proto::wired_opcode::kStatus, 0, sent, true},
  };
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort* port = nullptr;
    auto link = link_with(port);
    link.next_counter = sent;
    port->replies.push_back(sealed_response(test_keys(), c.opcode, c.status, link.session_id, c.counter, body));
    // A page-aligned stack of our own, zeroed, big enough for the exchange and OpenSSL below it.
    constexpr std::size_t kStackSize = 512 * 1024;
    std::unique_ptr<unsigned char, decltype(&std::free)> memory(
        static_cast<unsigned char*>(std::aligned_alloc(page, kStackSize)), &std::free);
    ASSERT_NE(memory, nullptr);
    std::memset(memory.get(), 0, kStackSize);
    const std::span<unsigned char> stack(memory.get(), kStackSize);
    bool ok = false;
    std::string error;
    g_freed_holding_marker = 0;
    run_on_stack(stack, [&] {
      g_marker = &marker;  // watched while the exchange runs; the answer it returns is freed later
      auto r = wired_exchange(link, proto::wired_opcode::kStatus, {});
      g_marker = nullptr;
      ok = r.ok();
      if (r.ok()) {
        EXPECT_EQ(*r, body);
      } else {
        error = text(r.error());
      }
    });
    EXPECT_EQ(ok, c.ok) << error;
    const bool left = std::search(stack.begin(), stack.end(), marker.begin(), marker.end()) != stack.end();
    EXPECT_FALSE(left) << "the decrypted reply is still on the stack of the exchange";
    EXPECT_EQ(g_freed_holding_marker.load(), 0) << "the exchange freed memory that still held the decrypted reply";
  }
}

TEST(WiredStatusMap, StatusesSortIntoSessionInvalidAndTheRest) {
  struct Case {
    std::uint8_t status;
    bool invalidates;
    const char* text;
  };
  const Case cases[] = {
      {1, false, "the controller rejected the wired request format"},
      {2, true, "USB-RS485 session invalid: the controller rejected this device link key"},
      {3, true, "USB-RS485 session invalid: the controller rejected a repeated request id"},
      {4, false, "the controller is busy with another wired request"},
      {5, false, "the controller firmware does not support this wired operation"},
      {6, false, "the controller RS-485 port is assigned to Modbus or BACnet; select USB app mode first"},
      {7, false, "the controller rejected the requested operation"},
      {8, false, "the controller failed while processing the wired request"},
  };
  for (const auto& c : cases) {
    auto e = map_wired_status(c.status);
    EXPECT_EQ(is_session_invalid(e), c.invalidates) << int(c.status);
    EXPECT_EQ(text(e), std::string("invalid packet: ") + c.text) << int(c.status);
  }
}

TEST(WiredSessionInvalid, KnownByItsExactPrefix) {
  EXPECT_TRUE(is_session_invalid(session_invalid("")));
  EXPECT_FALSE(is_session_invalid(invalid_packet("USB-RS485 session invalid:")));
  EXPECT_FALSE(is_session_invalid(invalid_packet("usb-RS485 session invalid: x")));
  EXPECT_FALSE(is_session_invalid(config_error("USB-RS485 session invalid: x")));
}

}  // namespace
