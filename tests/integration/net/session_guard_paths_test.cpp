// Every way the program opens a connection asks the session guard first: the streamed download (on
// each hop of a redirect) and the WebSocket's opening handshake, not only the HTTP client. A token
// that one server issued reaches no other server through them; the other server reads nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/async/runtime.hpp"
#include "core/net/http_download.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/tls_connect.hpp"
#include "core/net/websocket.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_server.hpp"

namespace halvora::net {
namespace {

using test::Ending;
using test::Script;
using test::ScriptedServer;
using test::TrustedCertificate;
using test::Wire;

std::string origin_of(const ScriptedServer& server) { return "https://127.0.0.1:" + std::to_string(server.port()); }

Result<DownloadHead, DownloadError> download(const std::string& url, const HeaderList& headers) {
  DownloadOptions options;
  options.headers = headers;
  return download_blocking(
      url, [](const DownloadHead&) -> Status { return {}; }, [](std::span<const char>) -> Status { return {}; }, options);
}

TEST(SessionGuardPaths, TheDownloadCarriesATokenOnlyToItsIssuerOnEveryHop) {
  // One certificate file for both servers is not possible: the second server is only ever refused,
  // so the download never checks its certificate.
  ScriptedServer first(Wire::Tls13), second(Wire::Tls13);
  TrustedCertificate trusted(first.ca_file());
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkb3dubG9hZCJ9.first-server-signature";
  ASSERT_TRUE(bind_session_issuer(token, origin_of(first)));
  first.add("/moved", Script{{"HTTP/1.1 302 Found\r\nLocation: " + second.url("/file") + "\r\nContent-Length: 0\r\n\r\n"},
                             Ending::KeepOpen});
  first.add("/file", Script{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, Ending::KeepOpen});
  second.add("/file", Script{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, Ending::KeepOpen});

  const std::string refused = "the session was issued by " + origin_of(first) + " and is not sent to " + origin_of(second);
  const struct {
    const char* name;
    std::string url;
    HeaderList headers;
  } cases[] = {
      {"a header, redirected to another server", first.url("/moved"), {{"X-Access-Token", token}}},
      {"the bearer, straight to another server", second.url("/file"), {{"Authorization", "Bearer " + token}}},
      {"the query, straight to another server", second.url("/file?t=" + token), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = download(c.url, c.headers);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DownloadErrorKind::SessionElsewhere) << got.error().message;
    EXPECT_EQ(got.error().message, refused);
  }
  EXPECT_TRUE(second.requests().empty()) << "the other server read a request";
  EXPECT_EQ(first.requests(), std::vector<std::string>{"/moved"});
  // The server that issued the token takes it.
  auto own = download(first.url("/file"), {{"X-Access-Token", token}});
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->status, 200u);
}

TEST(SessionGuardPaths, TheWebSocketHandshakeAsksTheGuardWhoeverBuiltTheRequest) {
  ScriptedServer server(Wire::Tls13);
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzb2NrZXQifQ.another-server-signature";
  ASSERT_TRUE(bind_session_issuer(token, "https://10.0.0.9:8443"));
  const std::string refused = "the session guard refused the socket: the session was issued by https://10.0.0.9:8443 "
                              "and is not sent to " + origin_of(server);
  async::Runtime rt{1, 1};
  const struct {
    const char* name;
    std::string target;
    HeaderList headers;
    std::vector<std::string> protocols;
  } cases[] = {
      {"a header", "/ws", {{"Authorization", "Bearer " + token}}, {}},
      {"the query", "/ws?access_token=" + token, {}, {}},
      {"a subprotocol", "/ws", {}, {"chat", token}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConnectOptions options;
    options.leaf_check = [](std::span<const unsigned char>) -> Status { return {}; };
    auto connection = test::run(rt, connect_tls("127.0.0.1", server.port(), options));
    ASSERT_TRUE(connection) << connection.error().message;
    WsOpeningRequest request;
    request.target = c.target;
    request.key = ws_make_key();
    request.headers = {{"Host", "127.0.0.1:" + std::to_string(server.port())}, {"Upgrade", "websocket"}};
    for (const auto& h : c.headers) request.headers.push_back(h);
    request.protocols = c.protocols;
    auto ws = test::run(rt, WebSocket::handshake(std::move(connection).value(), request, std::chrono::seconds(30)));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), refused);
  }
  EXPECT_TRUE(server.requests().empty()) << "the server read an opening request";
}

}  // namespace
}  // namespace halvora::net
