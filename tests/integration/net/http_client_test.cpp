// The HTTP client against the fake Edge on loopback: certificate decisions, pooling, caps, time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/net/harness_seams.hpp"
#include "core/net/http_client.hpp"
#include "core/net/tls_connect.hpp"
#include "sim/edge/fake_edge_process.hpp"
#include "tests/support/run_task.hpp"

namespace halvora::net {
namespace {

std::string sha256_hex(std::span<const unsigned char> der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

LeafCertificateCheck pin(std::string fp) {
  return [fp](std::span<const unsigned char> der) -> Status {
    if (sha256_hex(der) != fp) return fail("edge certificate does not match the pin");
    return {};
  };
}

using halvora::test::run;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { edge_ = new sim::FakeEdgeProcess(); }
  static void TearDownTestSuite() {
    delete edge_;
    edge_ = nullptr;
  }
  std::shared_ptr<HttpClient> pinned(std::string fp, std::chrono::milliseconds total = std::chrono::seconds(5)) {
    HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(3);
    o.total_timeout = total;
    o.leaf_check = pin(std::move(fp));
    return HttpClient::create(std::move(o)).value();
  }
  Result<HttpResponse, HttpError> get(const std::shared_ptr<HttpClient>& c, std::string path, std::size_t cap = kDefaultMaxResponseBody) {
    HttpRequest r(Sender::Program);
    r.url = edge_->base() + path;
    r.max_response_body = cap;
    return run(rt_, c->send(std::move(r)));
  }
  static sim::FakeEdgeProcess* edge_;
  async::Runtime rt_{2, 2};
};
sim::FakeEdgeProcess* HttpClientTest::edge_ = nullptr;

TEST_F(HttpClientTest, PinnedRequestsReuseOneConnection) {
  auto client = pinned(edge_->fingerprint());
  for (int i = 0; i < 5; ++i) {
    auto r = get(client, "/edge-info.json");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r->body)["anonKey"], "fake-anon-key.abc_DEF-123~");
  }
  EXPECT_EQ(tls_handshakes(*client), 1u);
}

// Connections are pooled per client and per origin: two clients each asking two names of the same
// server, interleaved, open one connection per client and name and then only reuse them.
TEST_F(HttpClientTest, PoolKeepsClientsAndOriginsApart) {
  auto a = pinned(edge_->fingerprint());
  auto b = pinned(edge_->fingerprint());
  const std::vector<std::string> origins = {edge_->base(), "https://localhost:" + std::to_string(edge_->port())};
  for (int round = 0; round < 3; ++round)
    for (const auto* client : {&a, &b})
      for (const auto& origin : origins) {
        HttpRequest r(Sender::Program);
        r.url = origin + "/edge-info.json";
        auto got = run(rt_, (*client)->send(std::move(r)));
        ASSERT_TRUE(got.ok()) << origin << ": " << got.error().message;
        EXPECT_EQ(got->status, 200u);
      }
  EXPECT_EQ(tls_handshakes(*a), 2u);
  EXPECT_EQ(tls_handshakes(*b), 2u);
}

TEST_F(HttpClientTest, IdleConnectionOutlivesThePreviousRequestsDeadline) {
  // The first request has to finish inside its deadline also on a busy machine; the pause then
  // lets that deadline pass while the connection sits idle.
  constexpr auto kDeadline = std::chrono::milliseconds(2000);
  auto client = pinned(edge_->fingerprint(), kDeadline);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(get(client, "/edge-info.json").ok());
  std::this_thread::sleep_until(started + kDeadline + std::chrono::milliseconds(300));
  auto again = get(client, "/edge-info.json");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(tls_handshakes(*client), 1u);
}

// An idle connection is handed out again only inside the pool's idle time-out; after it, the next
// request opens a new one.
TEST_F(HttpClientTest, ConnectionIdleBeyondThePoolTimeOutIsNotReused) {
  HttpClientOptions o;
  o.leaf_check = pin(edge_->fingerprint());
  o.pool_idle_timeout = std::chrono::seconds(1);
  auto client = HttpClient::create(std::move(o)).value();
  ASSERT_TRUE(get(client, "/edge-info.json").ok());
  ASSERT_TRUE(get(client, "/edge-info.json").ok());
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_EQ(tls_handshakes(*client), 1u);
  std::this_thread::sleep_until(idle_from + std::chrono::milliseconds(1200));
  auto again = get(client, "/edge-info.json");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(tls_handshakes(*client), 2u);
}

TEST_F(HttpClientTest, RequestOnAConnectionTheServerDropsIsRetriedOnce) {
  auto client = pinned(edge_->fingerprint());
  ASSERT_TRUE(get(client, "/edge-info.json").ok());
  auto r = get(client, "/close-once");  // goes out on the kept-alive connection, which the server drops
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "second");
  EXPECT_EQ(tls_handshakes(*client), 2u);
}

TEST(HttpClientRetryTest, PostThatWentOutIsNotRepeated) {
  sim::FakeEdgeProcess edge;
  async::Runtime rt(2, 1);
  HttpClientOptions o;
  o.leaf_check = pin(edge.fingerprint());
  auto client = HttpClient::create(std::move(o)).value();
  HttpRequest first(Sender::Program);
  first.url = edge.base() + "/edge-info.json";
  ASSERT_TRUE(run(rt, client->send(std::move(first))).ok());
  HttpRequest post(Sender::Program);
  post.method = "POST";
  post.url = edge.base() + "/close-once";
  post.body = "once";
  auto r = run(rt, client->send(std::move(post)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Transfer);
}

TEST(HttpClientRuntimeTest, PooledClientOutlivesItsRuntime) {
  sim::FakeEdgeProcess edge;
  HttpClientOptions o;
  o.leaf_check = pin(edge.fingerprint());
  auto client = HttpClient::create(std::move(o)).value();
  for (int round = 0; round < 2; ++round) {
    async::Runtime rt(2, 1);
    HttpRequest r(Sender::Program);
    r.url = edge.base() + "/edge-info.json";
    auto got = run(rt, client->send(std::move(r)));
    ASSERT_TRUE(got.ok()) << got.error().message;
  }
  EXPECT_EQ(tls_handshakes(*client), 2u);  // the first runtime's idle connection went with it
}

TEST_F(HttpClientTest, RefusedLeafCarriesTheCheckText) {
  auto client = pinned(std::string(64, '0'));
  auto r = get(client, "/edge-info.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Tls);
  EXPECT_EQ(r.error().certificate, CertificateRefusal::Changed);
  EXPECT_NE(r.error().message.find("edge certificate does not match the pin"), std::string::npos) << r.error().message;
}

TEST_F(HttpClientTest, SystemAuthoritiesRefuseASelfSignedEdge) {
  auto client = HttpClient::create().value();
  auto r = get(client, "/edge-info.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Tls);
  EXPECT_EQ(r.error().certificate, CertificateRefusal::Untrusted);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
}

// A handshake that fails before any certificate is seen refuses none: TLS spoken to a plain server.
TEST(HttpClientCertificateTest, AFailedHandshakeIsNoRefusedCertificate) {
  sim::FakeEdgeProcess plain({"--plain"});
  async::Runtime rt(2, 1);
  for (bool with_check : {false, true}) {
    HttpClientOptions o;
    if (with_check) o.leaf_check = pin(std::string(64, '0'));
    auto client = HttpClient::create(std::move(o)).value();
    HttpRequest request(Sender::Program);
    request.url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/edge-info.json";
    auto r = run(rt, client->send(std::move(request)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << r.error().message;
    EXPECT_EQ(r.error().certificate, CertificateRefusal::None) << with_check;
  }
}

TEST_F(HttpClientTest, BodyCapIsExact) {
  auto client = pinned(edge_->fingerprint());
  for (const char* chunked : {"", "?chunked=1"}) {
    SCOPED_TRACE(chunked);
    auto exact = get(client, std::string("/bytes/100000") + chunked, 100000);
    ASSERT_TRUE(exact.ok()) << exact.error().message;
    EXPECT_EQ(exact->body.size(), 100000u);
    auto over = get(client, std::string("/bytes/100001") + chunked, 100000);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, HttpErrorKind::BodyTooLarge);
  }
}

TEST_F(HttpClientTest, RedirectsAreHandedBack) {
  auto r = get(pinned(edge_->fingerprint()), "/redirect");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 302u);
}

TEST_F(HttpClientTest, InterimAnswersAreSkippedForTheFinalOne) {
  auto client = pinned(edge_->fingerprint());
  // Two and sixteen interim answers (100 Continue, 103 Early Hints) for GET and HEAD; the kept-alive
  // connection carries the next request cleanly (nothing of an interim answer is left in it).
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* path : {"/interim", "/interim?n=8"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      HttpRequest r(Sender::Program);
      r.method = method;
      r.url = edge_->base() + path;
      auto got = run(rt_, client->send(std::move(r)));
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->status, 200u);
      EXPECT_EQ(got->reason, "OK");
      EXPECT_NE(std::find(got->headers.begin(), got->headers.end(), std::pair<std::string, std::string>{"X-Final", "yes"}),
                got->headers.end());
      EXPECT_EQ(got->body, std::string(method) == "HEAD" ? "" : R"({"final": true})");
      auto next = get(client, "/edge-info.json");
      ASSERT_TRUE(next.ok()) << next.error().message;
      EXPECT_EQ(next->status, 200u);
    }
  }
  EXPECT_EQ(tls_handshakes(*client), 1u);

  auto endless = get(client, "/interim?n=9");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message, "the server sent more than 16 interim answers before its response");
  auto unasked = get(client, "/switch");
  ASSERT_FALSE(unasked.ok());
  EXPECT_EQ(unasked.error().message, "the server switched protocols (101) although the request asked for no upgrade");
}

TEST_F(HttpClientTest, BadHeadersAreRefusedBeforeSending) {
  auto client = pinned(edge_->fingerprint());
  for (auto header : {std::pair<std::string, std::string>{"Bad Name", "x"}, {"X-Ok", "a\nb"}, {"X-Ok", "a\x7f"}}) {
    HttpRequest r(Sender::Program);
    r.url = edge_->base() + "/echo";
    r.headers.push_back(header);
    auto got = run(rt_, client->send(std::move(r)));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, HttpErrorKind::InvalidRequest);
  }
  EXPECT_EQ(tls_handshakes(*client), 0u);
}

TEST_F(HttpClientTest, TotalTimeoutEndsASlowExchange) {
  auto r = get(pinned(edge_->fingerprint(), std::chrono::milliseconds(300)), "/slow/2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
}

// The resolver's failures as a person reads them; glibc's EAI_NONAME and EAI_NODATA alike, its
// EAI_AGAIN and EAI_FAIL alike, and anything else with the resolver's own text after the name.
TEST(ResolveErrorText, HostNotFoundAndLookupFailure) {
  namespace error = boost::asio::error;
  const std::string gone = "the host name nosuch-host.invalid was not found";
  const std::string again = "could not look up the host name nosuch-host.invalid; check the network";
  const std::pair<boost::system::error_code, std::string> cases[] = {
      {error::host_not_found, gone},
      {error::no_data, gone},
      {error::host_not_found_try_again, again},
      {error::no_recovery, again},
      {error::service_not_found,
       "could not look up the host name nosuch-host.invalid: " + boost::system::error_code(error::service_not_found).message()},
  };
  for (const auto& [ec, text] : cases) EXPECT_EQ(resolve_error_text("nosuch-host.invalid", ec), text) << ec.message();
}

TEST_F(HttpClientTest, ConnectionRefused) {
  HttpRequest r(Sender::Program);
  r.url = "https://127.0.0.1:1/";
  auto got = run(rt_, pinned(edge_->fingerprint())->send(std::move(r)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, HttpErrorKind::Connect);
  EXPECT_NE(got.error().message.find("refused"), std::string::npos) << got.error().message;
}

TEST_F(HttpClientTest, TlsProbeTimesOutOnAStalledHandshake) {
  TlsConnectOptions o;
  o.handshake_timeout = std::chrono::milliseconds(300);
  o.leaf_check = pin(edge_->fingerprint());
  auto got = run(rt_, probe_tls("127.0.0.1", edge_->stall_port(), o));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, TlsConnectErrorKind::HandshakeTimeout);
  auto ok = run(rt_, probe_tls("127.0.0.1", edge_->port(), o));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
}

TEST(HttpRequestBlockingTest, PostsToPlainHttp) {
  sim::FakeEdgeProcess plain({"--plain"});
  HttpRequest r(Sender::Program);
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/echo/envelope";
  r.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", "Sentry sentry_key=k"}};
  r.body = "line1\nline2";
  auto got = http_request_blocking(std::move(r), std::chrono::seconds(5));
  ASSERT_TRUE(got.ok()) << got.error().message;
  auto echo = nlohmann::json::parse(got->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["bodyBase64"], "bGluZTEKbGluZTI=");
  bool saw_auth = false;
  for (auto& h : echo["headers"]) saw_auth |= h[0] == "X-Sentry-Auth" && h[1] == "Sentry sentry_key=k";
  EXPECT_TRUE(saw_auth);
}

// A client bound to a Unix-domain socket (an SSH tunnel's end) sends the requests for the server the
// socket stands for there, keeps the URL's host in the Host header and opens no TCP connection to the
// URL's address, even when something listens there. A request for another host or port, or https,
// is refused and nothing is sent anywhere. The socket's folder is removed at the end.
TEST(HttpClientUnixSocketTest, RequestsGoToTheSocketOnlyForItsServerAndNeverToTheUrlsPort) {
  std::string folder_template = (std::filesystem::temp_directory_path() / "http-unix-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder_template.data()), nullptr);
  const std::filesystem::path folder = folder_template;
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{folder};
  const std::string path = (folder / "tunnel.sock").string();

  const int unix_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::memcpy(ua.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(unix_listener, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  ASSERT_EQ(::listen(unix_listener, 4), 0);
  // The squatter: a loopback TCP listener on the port that the URLs name.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof ta;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0);
  ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&ta), &len), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(ta.sin_port));

  // Answers every request of every connection with "ok" until the listener is shut down.
  std::vector<std::string> heads;
  std::thread server([&] {
    while (true) {
      const int fd = ::accept(unix_listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string in;
      char buf[4096];
      while (true) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          heads.push_back(in.substr(0, end));
          in.erase(0, end + 4);
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (::write(fd, reply.data(), reply.size()) < 0) break;
          continue;
        }
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  });

  {
    // The runtime's end closes the pooled connection, so the server goes back to its listener.
    async::Runtime rt(2, 1);
    HttpClientOptions o;
    o.unix_socket = UnixSocketRoute{path, origin};
    auto client = HttpClient::create(std::move(o)).value();
    for (const char* target : {"/auth/v1/admin/users", "/rest/v1/users"}) {
      HttpRequest r(Sender::Program);
      r.method = "POST";
      r.url = origin + target;
      r.body = "secret";
      auto got = run(rt, client->send(std::move(r)));
      EXPECT_TRUE(got.ok()) << got.error().message;
      if (got) {
        EXPECT_EQ(got->status, 200u);
        EXPECT_EQ(got->body, "ok");
      }
    }
    const std::uint16_t port = ntohs(ta.sin_port);
    const struct {
      const char* name;
      std::string url;
    } elsewhere[] = {
        {"another host", "http://10.77.0.1:" + std::to_string(port) + "/rest/v1/users"},
        {"another port", "http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "/rest/v1/users"},
        {"the scheme's own port", "http://127.0.0.1/rest/v1/users"},
        {"https on the same host and port", "https://127.0.0.1:" + std::to_string(port) + "/rest/v1/users"},
    };
    for (const auto& c : elsewhere) {
      SCOPED_TRACE(c.name);
      HttpRequest r(Sender::Program);
      r.method = "POST";
      r.url = c.url;
      r.body = "secret";
      auto refused = run(rt, client->send(std::move(r)));
      EXPECT_FALSE(refused.ok());  // no ASSERT while the server's thread runs
      if (!refused) {
        EXPECT_EQ(refused.error().kind, HttpErrorKind::InvalidRequest);
        EXPECT_EQ(refused.error().message, "this client's local socket reaches only " + origin + ": nothing was sent");
      }
    }
  }
  {
    HttpClientOptions o;
    o.unix_socket = UnixSocketRoute{path, "https://10.77.0.1:8000"};
    EXPECT_FALSE(HttpClient::create(std::move(o)).ok()) << "a socket route to an https server";
  }

  {
    async::Runtime rt(2, 1);
    const std::string remote = "http://10.77.0.1:8000";
    HttpClientOptions o;
    o.unix_socket = UnixSocketRoute{path, remote};
    auto client = HttpClient::create(std::move(o)).value();
    // The URL names the server the socket reaches (a remote host, through a tunnel): the guard judges
    // the request by it. A session of this computer's own loopback server does not go there.
    const std::string local_session = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJsb2NhbCJ9.a-session-of-this-computer";
    const std::string remote_session = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJyZW1vdGUifQ.a-session-of-the-remote-host";
    ASSERT_FALSE(claim_session(local_session, origin, Claim::SignIn));
    ASSERT_FALSE(claim_session(remote_session, remote, Claim::SignIn));
    for (const auto& [session, sent] : {std::pair{local_session, false}, std::pair{remote_session, true}}) {
      HttpRequest r(Sender::Program);
      r.url = remote + "/rest/v1/users";
      r.headers = {{"Authorization", "Bearer " + session}};
      auto got = run(rt, client->send(std::move(r)));
      EXPECT_EQ(got.ok(), sent) << (got ? "sent" : got.error().message);
      if (!got) {
        EXPECT_EQ(got.error().kind, HttpErrorKind::SessionElsewhere);
      }
    }
  }

  ::shutdown(unix_listener, SHUT_RDWR);
  server.join();
  ::close(unix_listener);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].rfind("POST /auth/v1/admin/users HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[1].find("Host: 127.0.0.1:" + std::to_string(ntohs(ta.sin_port))), std::string::npos) << heads[1];
  EXPECT_NE(heads[2].find("Host: 10.77.0.1:8000"), std::string::npos) << heads[2];
  EXPECT_LT(::accept(squatter, nullptr, nullptr), 0) << "a connection reached the TCP port";
  EXPECT_EQ(errno, EAGAIN);
  ::close(squatter);
}

}  // namespace
}  // namespace halvora::net
