// connect_to_edge against the fake Edge: trust answers, pins, local auto-trust and discovery errors.
#include "core/edge_link/edge_connect.hpp"
#include "core/edge_link/pin_store.hpp"
#include "edge_test_support.hpp"

namespace halvora::core::edge_link {
namespace {

using testing::run;
namespace fs = std::filesystem;

// Runs connect_to_edge() to its end and compares the connection or the exact error text. Pins are
// read and written through edge_pins_path(), so a test can prepare trust beforehand or check
// afterwards what was stored.
class ConnectToEdgeTest : public testing::EdgeTestBase {
 protected:
  // Without a key the connection has to fetch it from the Edge, which brings in the trust check; a
  // given key skips both.
  Result<EdgeConnection> connect(const std::string& endpoint, std::optional<std::string> key = std::nullopt) {
    return run(rt_, connect_to_edge(endpoint, std::move(key)));
  }
  // A local Edge installation whose .env names the fake Edge's port.
  void install_local_edge(std::uint16_t https_port) {
    const auto dir = root_ / "edge";
    fs::create_directories(dir);
    std::ofstream(dir / "docker-compose.yml") << "services: {}\n";
    // The port must be the one the fake listens on, since it is what links the endpoint being
    // connected to with this installation.
    std::ofstream(dir / ".env") << "HTTPS_PORT=" << https_port << "\n";
    ::setenv("HALVORA_EDGE_DIR", dir.c_str(), 1);
  }
};

TEST_F(ConnectToEdgeTest, GivenKeyAnswersAtOnceWithoutContact) {
  // The key contains all four permitted punctuation marks, and the trailing slash of the endpoint
  // is gone from both addresses in the result.
  auto r = connect("https://192.168.1.20:8443/", "abc.DEF_1-~");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(edge_connection_json(*r).dump(),
            R"({"supabaseUrl":"https://192.168.1.20:8443","anonKey":"abc.DEF_1-~","timescaleApiUrl":"https://192.168.1.20:8443"})");
  // A key the person typed is refused in words of its own: no Edge returned it.
  EXPECT_EQ(connect("https://192.168.1.20:8443", "a+b").error(),
            "The public authentication key you entered is not valid: it may hold only letters, digits, \"-\", "
            "\".\", \"_\" and \"~\", at most 4096 characters");
  // Supplying a key does not get round the address rule: a public address is still refused.
  EXPECT_EQ(connect("https://8.8.8.8", "abc").error(),
            "Edge must use halvora-edge.local or a private LAN/Tailscale IP address");
  EXPECT_EQ(connect(" https://192.168.1.20").error(), "Edge endpoint has an invalid length or surrounding whitespace");
}

TEST_F(ConnectToEdgeTest, UnpinnedEdgeNeedsTrustThenConnectsOnceTrusted) {
  sim::FakeEdgeProcess edge;
  auto first = connect(edge.base(), "");  // an empty key counts as absent
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "edge-trust:needs-trust:" + edge.fingerprint());
  // Reporting an unknown certificate must not store it; the pin appears only through the explicit
  // save below.
  EXPECT_TRUE(read_edge_pins(edge_pins_path().value()).empty());

  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge.base(), edge.fingerprint()).ok());
  // The pin was saved without the trailing slash, so this also shows that the endpoint is
  // normalised before the lookup.
  auto second = connect(edge.base() + "/");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->anon_key, "fake-anon-key.abc_DEF-123~");
  EXPECT_EQ(second->supabase_url, edge.base());
  EXPECT_EQ(second->timescale_api_url, edge.base());
}

TEST_F(ConnectToEdgeTest, ChangedCertificateIsReportedWithBothFingerprints) {
  sim::FakeEdgeProcess edge;
  // Shaped like a real fingerprint, 64 hex digits, but different from the fake's. In the error the
  // old one comes first, then the one presented now.
  const std::string old_pin(64, 'e');
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge.base(), old_pin).ok());
  auto r = connect(edge.base());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "edge-trust:changed:" + old_pin + ":" + edge.fingerprint());
  // Exact equality: the change is recorded once, and nothing else is recorded with it.
  EXPECT_EQ(crash_messages(), std::vector<std::string>{"edge certificate changed: " + edge.base()});
}

TEST_F(ConnectToEdgeTest, LocalEdgeThatVouchesForItselfIsPinnedSilently) {
  sim::FakeEdgeProcess edge;
  install_local_edge(edge.port());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // Removes the pin saved for the previous host name, so each name has to earn its trust from an
    // unpinned start.
    std::filesystem::remove(edge_pins_path().value());
    const auto endpoint = edge.base(host);
    auto r = connect(endpoint);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->anon_key, "fake-anon-key.abc_DEF-123~");
    // The pin is stored under the host name that was used, and comparing the whole map shows that
    // the other name gained none.
    EXPECT_EQ(read_edge_pins(edge_pins_path().value()), (PinMap{{endpoint, edge.fingerprint()}}));
  }
}

TEST_F(ConnectToEdgeTest, LocalEdgeVouchingForAnotherCertificateStillNeedsTrust) {
  // The fake reports a fingerprint other than that of the certificate it presents, so being local
  // is not enough and the usual trust question remains, with the presented fingerprint in it.
  sim::FakeEdgeProcess edge({"--identity-fingerprint", std::string(64, '1')});
  install_local_edge(edge.port());
  EXPECT_EQ(connect(edge.base()).error(), "edge-trust:needs-trust:" + edge.fingerprint());
  EXPECT_TRUE(read_edge_pins(edge_pins_path().value()).empty());
}

TEST_F(ConnectToEdgeTest, LocalIdentityAcceptsColonSeparatedUpperCase) {
  // Lends its certificate and key to the second fake, because the fingerprint must be known before
  // that one is started with it as an argument.
  sim::FakeEdgeProcess probe_only;
  std::string colons;
  // Takes the digits in pairs: 64 digits give 32 pairs and 31 colons, 95 characters in all.
  for (std::size_t i = 0; i < 64; i += 2) {
    if (i) colons += ':';
    for (char c : probe_only.fingerprint().substr(i, 2)) colons += static_cast<char>(std::toupper(c));
  }
  // Same certificate, an identity that reports its fingerprint the way people write it.
  sim::FakeEdgeProcess edge({"--cert", probe_only.cert_path(), "--key",
                             fs::path(probe_only.cert_path()).replace_filename("edge.key").string(),
                             "--identity-fingerprint", colons});
  // The port of the second fake, which reports the colon form, not that of the one lending the
  // certificate.
  install_local_edge(edge.port());
  auto r = connect(edge.base());
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(ConnectToEdgeTest, DiscoveryFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "{base}" stands for the base address
  };
  // The text in front of the key, from the brace to the opening quote, is 12 bytes, so prefix and
  // key make 65537. With the closing quote and brace the body has 65539 bytes, three more than 64
  // KiB.
  const std::string big(65537 - 12, 'x');
  const Case cases[] = {
      {{"--edge-info-status", "404"},
       "Edge server at {base} responded with 404 Not Found. Please provide the anon key manually."},
      {{"--edge-info-body", "{\"other\":1}"}, "anonKey not found in edge-info response. Please provide it manually."},
      {{"--edge-info-body", "{\"anonKey\":5}"}, "anonKey not found in edge-info response. Please provide it manually."},
      {{"--edge-info-body", "{\"anonKey\":\"a+b=\"}"}, "Edge returned an invalid public authentication key"},
      {{"--edge-info-body", "{\"anonKey\":\"" + big + "\"}"}, "Edge discovery response is too large"},
      // Plain words, never the JSON library's own text.
      {{"--edge-info-body", "<html><body>502 Bad Gateway</body></html>"},
       "Invalid response from edge server: the Edge answered with something that is not JSON (expected the JSON "
       "document edge-info.json)"},
      {{"--edge-info-body", std::string(30000, '[') + std::string(30000, ']')},
       "Invalid response from edge server: the Edge's answer is nested deeper than 64 levels (expected the JSON "
       "document edge-info.json)"},
  };
  for (const auto& c : cases) {
    sim::FakeEdgeProcess edge(c.args);
    // Cut to 40 characters because two of the bodies run to tens of thousands.
    SCOPED_TRACE(c.args.back().substr(0, 40));
    // Pinned beforehand, so the connection gets past the trust check and fails at the discovery
    // answer under test.
    ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge.base(), edge.fingerprint()).ok());
    auto r = connect(edge.base());
    ASSERT_FALSE(r.ok());
    auto want = c.error;
    // The base address contains the fake's port, which is not known until it runs, so the
    // placeholder is filled in here.
    if (auto pos = want.find("{base}"); pos != std::string::npos) want.replace(pos, 6, edge.base());
    EXPECT_EQ(r.error(), want);
  }
}

TEST_F(ConnectToEdgeTest, UnreachableEdgeIsReported) {
  // Port 1 stands for an address where nothing listens, so the connection is refused before any
  // certificate is seen.
  const std::string base = "https://127.0.0.1:1";
  auto r = connect(base);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot reach edge server at " + base + ". Is it running?");
  auto messages = crash_messages();
  ASSERT_EQ(messages.size(), 1u);
  // The recorded message goes on after the prefix with the cause, which the error shown to the
  // person leaves out.
  EXPECT_EQ(messages[0].rfind("edge connect failed: " + base + ": ", 0), 0u) << messages[0];
}

TEST_F(ConnectToEdgeTest, PlainHttpOnThisComputerNeedsNoCertificate) {
  // No pin is saved and no local installation is set up, so success here rests on plain HTTP to
  // localhost alone.
  sim::FakeEdgeProcess edge({"--plain"});
  auto r = connect("http://localhost:" + std::to_string(edge.port()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->supabase_url, "http://localhost:" + std::to_string(edge.port()));
}

}  // namespace
}  // namespace halvora::core::edge_link
