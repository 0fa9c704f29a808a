// Certificate probe and pinned raw TLS against the fake Edge and openssl s_server.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/unanswered_edges.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/edge_tls.hpp"
#include "core/edge_link/pin_store.hpp"
#include "edge_test_support.hpp"

namespace halvora::core::edge_link {
namespace {

using testing::free_port;
using testing::run;
namespace fs = std::filesystem;

// Unlike a fixture that pins its Edge in advance, this one leaves the pin store empty, so each
// test saves exactly the pins it needs. The fake Edge is shared by the suite and its certificate
// stays the same; tests provoke a mismatch by choosing another pin.
class EdgeTlsTest : public testing::EdgeTestBase {
 protected:
  static void SetUpTestSuite() { edge_ = new sim::FakeEdgeProcess(); }
  static void TearDownTestSuite() { delete edge_; }
  Url url(std::uint16_t port) { return Url::parse("https://127.0.0.1:" + std::to_string(port)).value(); }
  static sim::FakeEdgeProcess* edge_;
};
sim::FakeEdgeProcess* EdgeTlsTest::edge_ = nullptr;

// Compares three sources: the hash computed here from the PEM file, the one the process reports,
// and the one probed over the network.
TEST_F(EdgeTlsTest, ProbeGivesTheSha256OfTheDerCertificate) {
  const auto expected = testing::fingerprint_of_pem_file(edge_->cert_path());
  ASSERT_EQ(expected, edge_->fingerprint());
  auto fp = run(rt_, probe_edge_certificate(url(edge_->port())));
  ASSERT_TRUE(fp.ok()) << fp.error();
  EXPECT_EQ(*fp, expected);
  EXPECT_TRUE(read_edge_pins(edge_pins_path().value()).empty());  // a probe saves nothing
}

TEST_F(EdgeTlsTest, ProbeOfOpensslServer) {
  const auto port = free_port();
  const auto key = fs::path(edge_->cert_path()).replace_filename("edge.key");
  // exec makes openssl replace the shell, so the pid from fork is the server itself and the signal
  // later reaches it.
  const std::string cmd = "exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                          edge_->cert_path() + "' -key '" + key.string() + "' </dev/null >/dev/null 2>&1";
  const pid_t pid = ::fork();
  // If the shell cannot be started, _exit ends the child at once without running the test
  // program's exit handlers a second time.
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  Result<std::string> fp = fail("not tried");
  for (int i = 0; i < 50; ++i) {  // until s_server listens
    fp = run(rt_, probe_edge_certificate(url(port)));
    // Only "Cannot reach" means that the server is not listening yet. Any other error is a real
    // answer and ends the wait, which otherwise lasts about five seconds.
    if (fp.ok() || fp.error().find("Cannot reach") == std::string::npos) break;
    ::usleep(100'000);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Asserted only after the child was stopped and reaped, so a failure here leaves no server
  // behind.
  ASSERT_TRUE(fp.ok()) << fp.error();
  EXPECT_EQ(*fp, edge_->fingerprint());
}

TEST_F(EdgeTlsTest, PinMismatchFailsTheHandshakeWithThePinText) {
  // This Pin carries no origin, so the refusal keeps the general handshake wording. The pin has
  // the full 64 hex digits of a SHA-256 and is well formed, just not this Edge's.
  auto pinned = run(rt_, connect_edge_tls(url(edge_->port()), EdgeCertVerifier::create(Pin{std::string(64, '0')})));
  ASSERT_FALSE(pinned.ok());
  EXPECT_EQ(pinned.error().rfind("Edge TLS handshake failed: ", 0), 0u) << pinned.error();
  EXPECT_NE(pinned.error().find("edge certificate does not match the pin"), std::string::npos) << pinned.error();
  auto ok = run(rt_, connect_edge_tls(url(edge_->port()), EdgeCertVerifier::create(Pin{edge_->fingerprint()})));
  EXPECT_TRUE(ok.ok()) << ok.error();
}

// A socket to a pinned Edge that presents another certificate: the person's words, no TLS words, and
// every screen learns of it, until the pin is set again.
TEST_F(EdgeTlsTest, PinOfAnEdgeRefusedSaysTheCertificateChanged) {
  const auto origin = "https://127.0.0.1:" + std::to_string(edge_->port());
  const std::string old_pin(64, '0');
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), origin, old_pin).ok());
  ASSERT_FALSE(certificate_changed(origin));
  // Giving the Pin its origin is what changes the outcome: the error names the Edge, and the
  // origin is marked as changed.
  auto refused = run(rt_, connect_edge_tls(url(edge_->port()), EdgeCertVerifier::create(Pin{old_pin, origin})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), changed_certificate_text(origin));
  // The sentence is spelled out as well, so a change of wording inside changed_certificate_text
  // does not go unnoticed.
  EXPECT_EQ(refused.error(), "The certificate of Edge " + origin +
                                 " changed since it was confirmed on this computer, so nothing was sent to it. If the "
                                 "Edge was reinstalled or replaced, confirm its new certificate with Check connection "
                                 "on its card in Saved Edge servers.");
  EXPECT_TRUE(certificate_changed(origin));
  // Saving a pin clears the mark by itself; no new connection is needed.
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), origin, edge_->fingerprint()).ok());
  EXPECT_FALSE(certificate_changed(origin));
}

// A pinned connection goes to a confirmed Edge: one that does not answer is named and said not to have
// answered, never in the network layer's words. A probe (no Edge confirmed yet) keeps those.
TEST_F(EdgeTlsTest, APinnedEdgeThatDoesNotAnswerIsNamed) {
  const auto port = free_port();
  const auto origin = "https://127.0.0.1:" + std::to_string(port);
  // The fingerprint plays no part here: the port refuses the connection before any certificate is
  // shown.
  auto refused = run(rt_, connect_edge_tls(url(port), EdgeCertVerifier::create(Pin{edge_->fingerprint(), origin})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Edge " + origin + " did not answer, so nothing was sent to it. Try again once Edge " +
                                 origin + " answers.");
  EXPECT_EQ(refused.error(), unanswered_edge_text(origin, EdgeWork::Socket));
}

// Three stages of failure with distinct texts: no connection, a peer that does not speak TLS, and
// a handshake that never finishes.
TEST_F(EdgeTlsTest, ProbeFailures) {
  auto refused = run(rt_, probe_edge_certificate(url(free_port())));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Cannot reach the Edge: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();

  sim::FakeEdgeProcess plain({"--plain"});
  auto not_tls = run(rt_, probe_edge_certificate(url(plain.port())));
  ASSERT_FALSE(not_tls.ok());
  EXPECT_EQ(not_tls.error().rfind("Edge TLS handshake failed: ", 0), 0u) << not_tls.error();

  const auto started = std::chrono::steady_clock::now();
  auto stalled = run(rt_, probe_edge_certificate(url(edge_->stall_port())));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "Edge TLS handshake timed out");
  // Shows that the probe waited for its time limit and did not fail early. No upper bound is
  // checked, so a slow machine does not break the test.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST_F(EdgeTlsTest, ClientCacheFollowsThePinStore) {
  const auto path = edge_pins_path().value();
  const std::string origin = "https://127.0.0.1:" + std::to_string(edge_->port());
  // A missing pin is not an error: the result is ok and holds an empty optional.
  auto none = edge_client_for_origin(origin);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(save_edge_pin(path, origin, edge_->fingerprint()).ok());
  auto first = edge_client_for_origin(origin).value();
  auto second = edge_client_for_origin(origin).value();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  // The port is part of the origin, so a pin for one port gives no client for another.
  auto other_port = edge_client_for_origin("https://127.0.0.1:1").value();
  EXPECT_FALSE(other_port.has_value());

  // A pin replaced behind the cache's back (no eviction) still yields a new client.
  const std::string other(64, 'c');
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next lookup reads it.
  std::ofstream(path) << encode_edge_pins({{origin, other}}).value();
  auto third = edge_client_for_origin(origin).value();
  ASSERT_TRUE(third);
  // The first client is still held here, so its address cannot be reused and differing pointers do
  // mean a new client.
  EXPECT_NE(third->get(), first->get());

  // Once the pin is gone the cached client may no longer be handed out, although nothing told the
  // cache.
  std::ofstream(path) << encode_edge_pins({}).value();
  EXPECT_FALSE(edge_client_for_origin(origin).value().has_value());
}

}  // namespace
}  // namespace halvora::core::edge_link
