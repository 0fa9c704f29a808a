// How the HTTP client and the streamed download read an answer off the wire, over TLS 1.3, TLS 1.2 and
// (the client) plain TCP: answers cut into many tiny TLS records or sent in one burst, chunked, ended
// by closing the connection (with and without TLS close_notify), over the body cap or cut short. A
// scripted server on loopback writes each answer exactly as the case lays it out: every piece in a
// write (over TLS, a record) of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/edge_link/base64.hpp"
#include "core/net/harness_seams.hpp"
#include "core/net/http_client.hpp"
#include "core/net/http_download.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_server.hpp"

namespace halvora::net {
namespace {

using test::Ending;
using test::Script;
using test::ScriptedServer;
using test::Wire;

// Bytes of every value, in no simple pattern.
std::string body_of(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// `text` cut into pieces of 1, 2, .. 13 bytes, over and over.
std::vector<std::string> tiny_pieces(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, k = 0; at < text.size(); ++k) {
    const std::size_t n = std::min<std::size_t>(1 + k % 13, text.size() - at);
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

std::string head(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

// `body` in chunks of these sizes (the last one takes the rest), one with an extension, and a trailer.
std::string chunked(const std::string& body, std::vector<std::size_t> sizes) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t n = i < sizes.size() ? std::min(sizes[i], body.size() - at) : body.size() - at;
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    out += size;
    out += i == 1 ? ";name=value\r\n" : "\r\n";
    out += body.substr(at, n);
    out += "\r\n";
    at += n;
  }
  return out + "0\r\nX-Trailer: done\r\n\r\n";
}

constexpr std::size_t kCap = 1 << 20;

struct Expect {
  std::string body;                        // when it succeeds
  std::optional<HttpErrorKind> error;      // when it fails
  std::string error_text;                  // part of the message
};

struct Case {
  const char* path;
  Script script;
  Expect tls, plain;  // what the client makes of it over each
};

std::vector<Case> cases() {
  const auto small = body_of(50'000);
  const auto large = body_of(kCap - 1);
  const auto length = [](const std::string& b) { return "Content-Length: " + std::to_string(b.size()) + "\r\n"; };
  const Expect ok_small{small, {}, {}}, ok_large{large, {}, {}};
  const Expect too_large{{}, HttpErrorKind::BodyTooLarge, "larger than 1048576 bytes"};
  const Expect truncated{{}, HttpErrorKind::BodyRead, "stream truncated"};
  const Expect partial{{}, HttpErrorKind::BodyRead, "partial message"};
  const auto over = body_of(kCap + 1);
  std::vector<Case> out = {
      {"/tiny-records", {tiny_pieces(head(length(small)) + small)}, ok_small, ok_small},
      {"/one-burst", {{head(length(large)) + large}}, ok_large, ok_large},
      {"/chunked-tiny-records",
       {tiny_pieces(head("Transfer-Encoding: chunked\r\n") + chunked(small, {1, 17, 4096, 3, 30'000}))},
       ok_small, ok_small},
      {"/chunked-burst", {{head("Transfer-Encoding: chunked\r\n") + chunked(large, {70'000, 1, 500'000})}}, ok_large,
       ok_large},
      // Interim answers in the same write as the final one.
      {"/interim",
       {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + head(length(small)) + small}},
       ok_small, ok_small},
      // No length: the body ends with the connection; over TLS only a close_notify ends it cleanly.
      {"/until-close-notify", {{head("Connection: close\r\n"), small}, Ending::CloseNotify}, ok_small, ok_small},
      {"/until-dropped", {{head("Connection: close\r\n"), small}, Ending::Drop}, truncated, ok_small},
      {"/cut-short", {{head("Content-Length: 60000\r\n"), small}, Ending::CloseNotify}, partial, partial},
      {"/over-cap-length", {{head(length(over)), over.substr(0, 100'000)}, Ending::Drop}, too_large, too_large},
      {"/over-cap-chunked", {{head("Transfer-Encoding: chunked\r\n") + chunked(over, {300'000})}, Ending::Drop},
       too_large, too_large},
      {"/over-cap-until-close", {{head("Connection: close\r\n"), over}, Ending::Drop}, too_large, too_large},
  };
  return out;
}

class HttpBodyReadTest : public ::testing::TestWithParam<Wire> {
 protected:
  std::shared_ptr<HttpClient> client() {
    HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = std::chrono::seconds(30);
    o.leaf_check = [](std::span<const unsigned char>) -> Status { return {}; };
    return HttpClient::create(std::move(o)).value();
  }
  async::Runtime rt_{2, 2};
};

// Each case as raw bytes and as base64 (encoded while it is read), each time after the answers
// of a kept-alive connection, whose connection the case then reuses.
TEST_P(HttpBodyReadTest, AnswersAsTheyComeOffTheWire) {
  const bool tls = GetParam() != Wire::Plain;
  ScriptedServer server(GetParam());
  const auto all = cases();
  for (const auto& c : all) server.add(c.path, c.script);
  for (const bool base64 : {false, true}) {
    auto http = client();
    for (const auto& c : all) {
      SCOPED_TRACE(std::string(c.path) + (base64 ? " as base64" : " as bytes"));
      const Expect& expect = tls ? c.tls : c.plain;
      HttpRequest request(Sender::Program);
      request.url = server.url(c.path);
      request.max_response_body = kCap;
      request.response_body_base64 = base64;
      auto r = halvora::test::run(rt_, http->send(std::move(request)));
      if (expect.error) {
        ASSERT_FALSE(r.ok()) << "an answer of " << r->body.size() << " bytes";
        EXPECT_EQ(r.error().kind, *expect.error) << r.error().message;
        EXPECT_NE(r.error().message.find(expect.error_text), std::string::npos) << r.error().message;
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->status, 200u);
      const auto want = base64 ? core::edge_link::base64_encode(expect.body) : expect.body;
      ASSERT_EQ(r->body.size(), want.size());
      EXPECT_TRUE(r->body == want) << "the body differs";
    }
    // The kept-alive answers all went over the connection that the first request opened; only a case
    // that ended its connection (or failed) made the next one open another.
    if (tls) {
      std::size_t connections = 1;
      for (std::size_t i = 0; i + 1 < all.size(); ++i)
        connections += all[i].script.ending != Ending::KeepOpen || all[i].tls.error ? 1 : 0;
      EXPECT_EQ(tls_handshakes(*http), connections);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OverTlsAndPlain, HttpBodyReadTest, ::testing::Values(Wire::Tls13, Wire::Tls12, Wire::Plain),
                         [](const auto& info) {
                           return info.param == Wire::Tls13 ? "Tls13" : info.param == Wire::Tls12 ? "Tls12" : "Plain";
                         });

// The streamed download over TLS: the body comes to the caller in pieces of at most 256 KiB, whole and
// in order, however the server cuts it into records; a body without a length ends with the
// connection, with or without close_notify; a body cut short is an error.
class DownloadReadTest : public ::testing::TestWithParam<Wire> {};

TEST_P(DownloadReadTest, BodiesAsTheyComeOffTheWire) {
  ScriptedServer server(GetParam());
  ASSERT_FALSE(server.ca_file().empty());
  test::TrustedCertificate trusted(server.ca_file());
  const auto small = body_of(50'000);
  const auto large = body_of(600'000);  // more than two pieces
  const auto length = [](const std::string& b) { return "Content-Length: " + std::to_string(b.size()) + "\r\n"; };
  struct DownloadCase {
    const char* path;
    Script script;
    std::string body;        // when it succeeds
    std::string error_text;  // when it fails: part of the message
  };
  const std::vector<DownloadCase> all = {
      {"/tiny-records", {tiny_pieces(head(length(small)) + small)}, small, {}},
      {"/one-burst", {{head(length(large)) + large}}, large, {}},
      {"/in-records", {{head(length(large)), large.substr(0, 16'384), large.substr(16'384)}}, large, {}},
      {"/chunked-tiny-records",
       {tiny_pieces(head("Transfer-Encoding: chunked\r\n") + chunked(small, {1, 17, 4096, 3, 30'000}))}, small, {}},
      {"/chunked-burst", {{head("Transfer-Encoding: chunked\r\n") + chunked(large, {70'000, 1, 500'000})}}, large, {}},
      {"/interim",
       {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + head(length(small)) + small}},
       small, {}},
      {"/until-close-notify", {{head("Connection: close\r\n"), large}, Ending::CloseNotify}, large, {}},
      {"/until-dropped", {{head("Connection: close\r\n"), large}, Ending::Drop}, large, {}},
      {"/cut-short", {{head("Content-Length: 60000\r\n"), small}, Ending::CloseNotify}, {}, "partial message"},
      {"/cut-short-dropped", {{head("Content-Length: 60000\r\n"), small}, Ending::Drop}, {}, "stream truncated"},
      {"/no-head", {{"HTTP/1.1 200 OK\r\nContent-Le"}, Ending::Drop}, {}, "error reading the response: "},
  };
  for (const auto& c : all) server.add(c.path, c.script);
  for (const auto& c : all) {
    SCOPED_TRACE(c.path);
    std::string got;
    std::size_t largest = 0;
    std::optional<std::uint64_t> announced;
    auto r = download_blocking(
        server.url(c.path),
        [&](const DownloadHead& h) -> Status {
          announced = h.content_length;
          return {};
        },
        [&](std::span<const char> piece) -> Status {
          largest = std::max(largest, piece.size());
          got.append(piece.data(), piece.size());
          return {};
        },
        DownloadOptions(Sender::Program));
    if (!c.error_text.empty()) {
      ASSERT_FALSE(r.ok()) << "a body of " << got.size() << " bytes";
      EXPECT_EQ(r.error().kind, DownloadErrorKind::Transfer) << r.error().message;
      EXPECT_NE(r.error().message.find(c.error_text), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    ASSERT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body) << "the body differs";
    EXPECT_LE(largest, std::size_t{256} * 1024);
    std::string wire;
    for (const auto& piece : c.script.pieces) wire += piece;
    if (wire.find("Content-Length") != std::string::npos)
      EXPECT_EQ(announced, std::optional<std::uint64_t>(c.body.size()));
    else
      EXPECT_FALSE(announced);
  }
}

INSTANTIATE_TEST_SUITE_P(OverTls, DownloadReadTest, ::testing::Values(Wire::Tls13, Wire::Tls12),
                         [](const auto& info) { return info.param == Wire::Tls13 ? "Tls13" : "Tls12"; });

}  // namespace
}  // namespace halvora::net
