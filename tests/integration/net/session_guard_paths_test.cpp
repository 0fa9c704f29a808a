// Every way the program opens a connection asks the session guard first: the streamed download (on
// each hop of a redirect) and the WebSocket's opening handshake, not only the HTTP client. A token
// that one server issued reaches no other server through them; the other server reads nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/async/runtime.hpp"
#include "core/net/detail/tls_connection.hpp"
#include "core/net/http_download.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/tls_connect.hpp"
#include "core/net/websocket.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::net {
namespace {

using test::Ending;
using test::Script;
using test::ScriptedServer;
using test::TrustedCertificate;
using test::Wire;

std::string origin_of(const ScriptedServer& server) { return "https://127.0.0.1:" + std::to_string(server.port()); }

Result<DownloadHead, DownloadError> download(const std::string& url, const HeaderList& headers) {
  DownloadOptions options(Sender::Program);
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
  ASSERT_FALSE(claim_session(token, origin_of(first), Claim::SignIn));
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

WsOpeningRequest socket_request(const std::string& target, const std::string& host, HeaderList headers = {},
                                std::vector<std::string> protocols = {}) {
  WsOpeningRequest request(Sender::Page);
  request.target = target;
  request.key = ws_make_key();
  request.headers = {{"Host", host}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.protocols = std::move(protocols);
  return request;
}

TlsConnectOptions any_certificate() {
  TlsConnectOptions options;
  options.leaf_check = [](std::span<const unsigned char>) -> Status { return {}; };
  return options;
}

Result<detail::TlsConnection, TlsConnectError> connect_to(async::Runtime& rt, const std::string& host,
                                                          std::uint16_t port) {
  return test::run(rt, detail::connect_tls(host, port, any_certificate()));
}

// A socket is admitted before anything connects: a refused one connects nowhere.
TEST(SessionGuardPaths, ASocketIsAdmittedBeforeItConnects) {
  ScriptedServer server(Wire::Tls13);
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzb2NrZXQifQ.another-server-signature";
  ASSERT_FALSE(claim_session(token, "https://10.0.0.9:8443", Claim::SignIn));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string refused = "the session was issued by https://10.0.0.9:8443 and is not sent to " + origin_of(server);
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
    const auto url = core::edge_link::Url::parse("wss://" + host + c.target).value();
    auto admitted = admit_socket(url, socket_request(c.target, host, c.headers, c.protocols));
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().message, refused);
  }
}

// Where the connection and the admitted socket meet: on a connection to another host or port than
// the socket was admitted for, the handshake sends nothing at all, and the peer reads no byte.
TEST(SessionGuardPaths, TheHandshakeSendsNothingOnAConnectionToAnotherServerThanAdmitted) {
  ScriptedServer admitted_server(Wire::Tls13), reached(Wire::Tls13);
  reached.add("/ws", Script{{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}, Ending::KeepOpen});
  const std::string reached_port = std::to_string(reached.port());
  const struct {
    const char* name;
    std::string authority;  // the socket is admitted for this host and port
  } cases[] = {
      {"another port", "127.0.0.1:" + std::to_string(admitted_server.port())},
      {"another host, the same port", "localhost:" + reached_port},
  };
  async::Runtime rt{1, 1};
  std::size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = core::edge_link::Url::parse("wss://" + c.authority + "/ws").value();
    auto admitted = admit_socket(url, socket_request("/ws", c.authority));
    ASSERT_TRUE(admitted) << admitted.error().message;
    auto connection = connect_to(rt, "127.0.0.1", reached.port());
    ASSERT_TRUE(connection) << connection.error().message;
    ++connections;
    auto ws = test::run(rt, detail::websocket_handshake(std::move(connection).value(), std::move(admitted).value(),
                                                        std::chrono::seconds(30)));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), "the socket was admitted for another server than the connection reached");
    ASSERT_TRUE(test::eventually([&] { return reached.ended() == connections; })) << "the connection stays open";
    EXPECT_EQ(reached.bytes_received(), 0u) << "the peer read bytes of a socket admitted for another server";
  }
  EXPECT_EQ(admitted_server.accepted(), 0u);

  // The same socket admitted for the server it reaches: the opening request goes out.
  const std::string authority = "127.0.0.1:" + reached_port;
  auto admitted = admit_socket(core::edge_link::Url::parse("wss://" + authority + "/ws").value(),
                               socket_request("/ws", authority));
  ASSERT_TRUE(admitted) << admitted.error().message;
  auto connection = connect_to(rt, "127.0.0.1", reached.port());
  ASSERT_TRUE(connection) << connection.error().message;
  auto ws = test::run(rt, detail::websocket_handshake(std::move(connection).value(), std::move(admitted).value(),
                                                      std::chrono::seconds(30)));
  ASSERT_FALSE(ws);  // the scripted server answers 400
  EXPECT_NE(ws.error().find("400"), std::string::npos) << ws.error();
  EXPECT_EQ(reached.requests(), std::vector<std::string>{"/ws"});
}

// WebSocket::open connects to the host and port the socket was admitted for, and nowhere else.
TEST(SessionGuardPaths, ASocketOpensOnlyToTheServerItWasAdmittedFor) {
  ScriptedServer server(Wire::Tls13);
  server.add("/ws", Script{{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}, Ending::KeepOpen});
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  auto admitted = admit_socket(core::edge_link::Url::parse("wss://" + authority + "/ws").value(),
                               socket_request("/ws", authority));
  ASSERT_TRUE(admitted) << admitted.error().message;
  async::Runtime rt{1, 1};
  auto ws = test::run(rt, WebSocket::open(std::move(admitted).value(), any_certificate(), std::chrono::seconds(30)));
  ASSERT_FALSE(ws);
  EXPECT_FALSE(ws.error().connect) << ws.error().connect->message;
  EXPECT_NE(ws.error().handshake.find("400"), std::string::npos) << ws.error().handshake;
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/ws"});
}

// A socket to an Edge at an IPv6 address is admitted for that address (written with brackets in its
// URL, without them on the connection) and its opening request reaches the Edge.
TEST(SessionGuardPaths, ASocketToAnIPv6EdgeOpens) {
  ScriptedServer server(Wire::Tls13, /*ipv6=*/true);
  const std::string host = "[::1]:" + std::to_string(server.port());
  const auto url = core::edge_link::Url::parse("wss://" + host + "/ws").value();
  auto admitted = admit_socket(url, socket_request("/ws", host));
  ASSERT_TRUE(admitted) << admitted.error().message;
  async::Runtime rt{1, 1};
  auto connection = connect_to(rt, "::1", server.port());
  ASSERT_TRUE(connection) << connection.error().message;
  // The scripted server answers no socket: the handshake fails after the request went.
  (void)test::run(rt, detail::websocket_handshake(std::move(connection).value(), std::move(admitted).value(),
                                                   std::chrono::seconds(30)));
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/ws"});
}

// The words of a download redirected to an address with a known token name its server, not the token,
// wherever in the address the token stands.
TEST(SessionGuardPaths, ARedirectsWordsQuoteNoToken) {
  ScriptedServer first(Wire::Tls13);
  TrustedCertificate trusted(first.ca_file());
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJyZWRpcmVjdCJ9.first-server-signature";
  ASSERT_FALSE(claim_session(token, origin_of(first), Claim::SignIn));
  const std::string key = "a-key-sent-to-the-first-server.of-some-length";
  const struct {
    const char* name;
    std::string location;
    std::string words;
  } cases[] = {
      {"a session in the query", "http://10.0.0.5:8080/image.img?access_token=" + token,
       "refused a URL that is not https: http://10.0.0.5:8080/..."},
      {"a session in the path, percent-encoded", "http://10.0.0.5:8080/" + test::percent_encoded(token) + "/image.img",
       "refused a URL that is not https: http://10.0.0.5:8080/..."},
      {"a key sent before, after a full stop", "http://10.0.0.5/x?k=" + key + ".",
       "refused a URL that is not https: http://10.0.0.5/..."},
      // Its parsed parts are looked at: a host whose name stands inside the token changes nothing.
      {"a session as the user name, on a host named by a letter of it", "http://" + token + "@e/x",
       "refused a URL that is not https: http://e/..."},
      {"a session as the password", "http://u:" + token + "@e:8080/x", "refused a URL that is not https: http://e:8080/..."},
      {"a session in the path, on a host named as a piece of it", "http://signature:8080/" + token,
       "refused a URL that is not https: http://signature:8080/..."},
      {"a session in the query, before a full stop", "http://e/x?t=." + token, "refused a URL that is not https: http://e/..."},
      {"a session in the fragment", "http://10.0.0.5/x#access_token=" + token,
       "refused a URL that is not https: http://10.0.0.5/..."},
      {"a key sent before, as the user name", "http://" + key + "@a-key-sent/x",
       "refused a URL that is not https: http://a-key-sent/..."},
      {"no token", "http://10.0.0.5:8080/image.img?v=2", "refused a URL that is not https: http://10.0.0.5:8080/image.img?v=2"},
  };
  first.add("/file", Script{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, Ending::KeepOpen});
  for (std::size_t i = 0; i < std::size(cases); ++i)
    first.add("/moved-" + std::to_string(i),
              Script{{"HTTP/1.1 302 Found\r\nLocation: " + cases[i].location + "\r\nContent-Length: 0\r\n\r\n"},
                     Ending::KeepOpen});
  auto sent = download(first.url("/file"), {{"X-Key", key}});  // the key goes to the first server
  ASSERT_TRUE(sent) << sent.error().message;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto got = download(first.url("/moved-" + std::to_string(i)), {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, cases[i].words);
  }
}

}  // namespace
}  // namespace halvora::net
