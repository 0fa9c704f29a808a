// The Edge daemon client against the fake daemon: what goes on the wire, the answers as each form
// reads them, redirects left alone, HTTPS with the system's authorities, a daemon that is gone, and
// the client kept per daemon address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/async/runtime.hpp"
#include "core/edge_link/daemon_commission.hpp"
#include "sim/edge/fake_daemon_process.hpp"
#include "tests/support/run_task.hpp"

namespace halvora::core::edge_link {
namespace {

using halvora::test::run;
using Json = nlohmann::json;

// The record whose JSON form the first test spells out in full. The fifth field is the forced key
// rotation, and the last one supplies the device profile name.
DaemonCommissionRequest controller_request() {
  return {4043309057u, "0a766c72d5b02594", SecretString("00112233445566778899aabbccddeeff"), "F1000001", true,
          ControllerCommission{"HalVora Qel Controller (Class C)"}};
}

// The helpers ask daemon_client_for() again on each call instead of holding a client, so the tests
// also exercise its reuse between requests. Each task is run to its end on rt_ before the helper
// returns.
class DaemonClientTest : public ::testing::Test {
 protected:
  DaemonEndpoint endpoint_of(const sim::FakeDaemonProcess& d) { return {d.url(), SecretString(d.token())}; }

  // A Result in error means no answer came back. An HTTP failure still arrives as an answer, which
  // controller_commission_outcome() turns into an error text.
  Result<DaemonAnswer> commission(const DaemonEndpoint& endpoint, const DaemonCommissionRequest& request) {
    auto client = daemon_client_for(endpoint);
    // EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(client.ok());
    return run(rt_, post_commission_request(*client, endpoint, request));
  }
  // Asks about the same device EUI that controller_request() registers.
  Result<JoinStatusBody> join_status(const DaemonEndpoint& endpoint) {
    auto client = daemon_client_for(endpoint);
    return run(rt_, fetch_lora_join_status(*client, endpoint, "0a766c72d5b02594"));
  }

  async::Runtime rt_{2, 1};
};

TEST_F(DaemonClientTest, CommissionSendsTheRecordWithTheBearer) {
  sim::FakeDaemonProcess daemon;
  auto answer = commission(endpoint_of(daemon), controller_request());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 202u);
  auto body = controller_commission_outcome(*answer);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->device_profile_id, "profile-class-c");
  EXPECT_FALSE(body->keys_rotated);

  const Json stats = daemon.stats();
  ASSERT_EQ(stats["requests"].size(), 1u);
  const Json& request = stats["requests"][0];
  EXPECT_TRUE(request["authorized"].get<bool>());
  EXPECT_EQ(request["content_type"], "application/json");
  // Both sides are parsed JSON, so member order and line breaks do not matter. The J delimiter is
  // needed because the profile name ends in a parenthesis followed by a quote, which would close a
  // plain raw string.
  EXPECT_EQ(request["body"], Json::parse(R"J({"serial_number":4043309057,"dev_eui":"0a1b2c3d40000001",
      "app_key":"00112233445566778899aabbccddeeff","name":"F1000001","force_rotate":true,
      "device_profile_name":"HalVora Qel Controller (Class C)"})J"));

  // The same device again: the daemon replaces the key.
  auto again = commission(endpoint_of(daemon), controller_request());
  ASSERT_TRUE(again.ok());
  // The first registration of this device reported false; the same EUI a second time makes it
  // true.
  EXPECT_TRUE(controller_commission_outcome(*again)->keys_rotated);
}

TEST_F(DaemonClientTest, FailureAnswersAndRedirects) {
  sim::FakeDaemonProcess daemon;
  // The entries are used up one per call in this order, so the four calls below must stay in step
  // with them. The redirect points back at the commission path, so following it would show up as a
  // further call.
  daemon.script(Json::parse(R"([{"function":"commission","status":200},
      {"function":"commission","status":302,"headers":[["Location","/api/v1/devices/commission"]]},
      {"function":"commission","status":503,"error":"no ChirpStack API key"},
      {"function":"commission","duplicate":"application_id"}])"));
  const auto endpoint = endpoint_of(daemon);
  // Even 200 is a failure here: the successful commission above was answered with 202.
  EXPECT_EQ(controller_commission_outcome(*commission(endpoint, controller_request())).error(),
            "Edge ChirpStack registration failed: Edge commission failed with HTTP 200 OK");
  EXPECT_EQ(controller_commission_outcome(*commission(endpoint, controller_request())).error(),
            "Edge ChirpStack registration failed: Edge commission failed with HTTP 302 Found");
  EXPECT_EQ(controller_commission_outcome(*commission(endpoint, controller_request())).error(),
            "Edge ChirpStack registration failed: no ChirpStack API key");
  EXPECT_EQ(controller_commission_outcome(*commission(endpoint, controller_request())).error(),
            "Edge daemon returned an invalid response: duplicate field `application_id`");
  // Four calls were made and four arrived; a followed redirect would have made five. The count is
  // taken before the wrong-token call below.
  EXPECT_EQ(daemon.stats()["commission_calls"], 4) << "the redirect was not followed";

  // A wrong token: the daemon's 401 and its error text.
  DaemonEndpoint wrong{daemon.url(), SecretString("not-the-token")};
  // The script is used up by now, so this answer comes from the daemon's own token check.
  EXPECT_EQ(controller_commission_outcome(*commission(wrong, controller_request())).error(),
            "Edge ChirpStack registration failed: invalid API token");
}

TEST_F(DaemonClientTest, JoinStatusAnswers) {
  sim::FakeDaemonProcess daemon;
  // Seven answers for the seven join_status() calls that follow, in the same order; adding or
  // moving a call shifts all later expectations.
  daemon.script(Json::parse(R"([{"function":"join_status","joined":false},
      {"function":"join_status","joined":true,"dev_addr":"01ABCDEF"},
      {"function":"join_status","joined":true,"dev_addr":null},
      {"function":"join_status","dev_addr":"01ABCDEF"},
      {"function":"join_status","status":500,"body":"  database down \n"},
      {"function":"join_status","drop":true},
      {"function":"join_status","gone":true}])"));
  const auto endpoint = endpoint_of(daemon);
  auto first = join_status(endpoint);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->joined);
  auto joined = join_status(endpoint);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->dev_addr, "01ABCDEF");
  auto no_addr = join_status(endpoint);
  ASSERT_TRUE(no_addr.ok());
  // A null address is accepted for a joined device and read as absent, while a body without
  // "joined" is an error, as the next answer shows.
  EXPECT_TRUE(no_addr->joined);
  EXPECT_FALSE(no_addr->dev_addr);
  EXPECT_EQ(join_status(endpoint).error(), "invalid join-status body: missing field `joined`");
  // The body is trimmed before it is quoted: the script sends blanks around the text and a newline
  // after it.
  EXPECT_EQ(join_status(endpoint).error(), "HTTP 500 Internal Server Error: database down");
  // Only the prefix is fixed, since the rest is the transport's own description of the dropped
  // connection.
  EXPECT_EQ(join_status(endpoint).error().rfind("request failed: ", 0), 0u);
  auto gone = join_status(endpoint);
  EXPECT_EQ(gone.error().rfind("request failed: ", 0), 0u) << gone.error();
  auto later = join_status(endpoint);  // the listener is closed now
  EXPECT_EQ(later.error().rfind("request failed: ", 0), 0u) << later.error();
  // The same dead address as for the join status, but a commission words it for the person, naming
  // the daemon's address and asking whether it runs.
  auto unreachable = commission(endpoint, controller_request());
  EXPECT_EQ(unreachable.error().rfind("Cannot reach Edge daemon at " + daemon.url() + ". Is Edge Server running? (", 0),
            0u)
      << unreachable.error();
}

// Calls to one daemon share its client and a kept-alive connection; another address gets a client
// of its own, and coming back to the first starts afresh.
TEST_F(DaemonClientTest, OneClientPerDaemonAddress) {
  sim::FakeDaemonProcess first;
  sim::FakeDaemonProcess second;
  const auto at_first = endpoint_of(first);
  auto client = daemon_client_for(at_first);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(*daemon_client_for(at_first), *client);
  // Another token for the same daemon: the same client, the new token on the wire.
  EXPECT_EQ(*daemon_client_for(DaemonEndpoint{first.url(), SecretString("not-the-token")}), *client);
  // Three requests of two kinds in a row, to show below that all of them travelled over one
  // connection.
  ASSERT_TRUE(commission(at_first, controller_request()).ok());
  ASSERT_TRUE(join_status(at_first).ok());
  ASSERT_TRUE(commission(at_first, controller_request()).ok());
  auto requests = first.stats()["requests"];
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["connection"], requests[0]["connection"]);
  EXPECT_EQ(requests[2]["connection"], requests[0]["connection"]);

  // Asking for the second daemon's client displaces the first one, since one client is kept at a
  // time; the checks after "again" depend on this step.
  auto other = daemon_client_for(endpoint_of(second));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *client);
  ASSERT_TRUE(commission(endpoint_of(second), controller_request()).ok());
  EXPECT_EQ(second.stats()["requests"].size(), 1u);

  auto again = daemon_client_for(at_first);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *client);
  ASSERT_TRUE(commission(at_first, controller_request()).ok());
  requests = first.stats()["requests"];
  ASSERT_EQ(requests.size(), 4u);
  // The fourth request comes from the new client, so it cannot use the connection that the first
  // three shared.
  EXPECT_NE(requests[3]["connection"], requests[0]["connection"]);
}

TEST_F(DaemonClientTest, HttpsWithTheSystemAuthorities) {
  sim::FakeDaemonProcess daemon({"--tls"});
  ASSERT_EQ(daemon.url().rfind("https://", 0), 0u);
  const auto endpoint = endpoint_of(daemon);
  // Not trusted: a TLS failure is a daemon that cannot be reached, and nothing was sent.
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  // /dev/null serves as an empty list of authorities, so the daemon's certificate cannot be
  // verified and the handshake fails before the request is sent.
  auto refused = commission(endpoint, controller_request());
  EXPECT_EQ(refused.error().rfind("Cannot reach Edge daemon at " + daemon.url(), 0), 0u) << refused.error();
  ::setenv("SSL_CERT_FILE", daemon.cert().c_str(), 1);
  // The address is the same as in the refused call, so the changed SSL_CERT_FILE has to take
  // effect although a client for this daemon was already requested.
  auto answer = commission(endpoint, controller_request());
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 202u);
  // Two attempts but one call: the refused one never reached the daemon's commission function.
  EXPECT_EQ(daemon.stats()["commission_calls"], 1);
}

}  // namespace
}  // namespace halvora::core::edge_link
