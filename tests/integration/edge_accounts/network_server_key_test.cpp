// The network server's API key: one login and one key creation over gRPC against the fake network
// server (its login checked against the .env's password hash), and the retries around it.
#include <cstdlib>

#include "core/async/runtime.hpp"
#include "core/chirpstack/chirpstack.hpp"
#include "edge/accounts/network_server_key.hpp"
#include "edge/timing/edge_timing.hpp"
#include "stack_fixture.hpp"
#include "tests/support/run_task.hpp"

namespace halvora::test {
namespace {

namespace inst = edge::installer;
namespace cs = core::chirpstack;
constexpr const char* kUrl = "http://localhost:8080";

// Each test starts from the base fixture's reset stack with the two login variables unset, so
// provision() falls back to the account "admin" and the password passed to it. provision() goes
// through the retrying entry point, while create_once() makes a single attempt; calls() and
// refused() then read from the fake's log what reached it.
class NetworkServerKeyTest : public EdgeStackFixture {
 protected:
  async::Runtime rt{2, 2};

  void SetUp() override {
    // The base goes first because it resets the fakes and the log. When it skips, only its own
    // SetUp returns: the lines below still run, but the test body does not.
    EdgeStackFixture::SetUp();
    ::unsetenv(inst::kNetworkServerLoginEnv);
    ::unsetenv(inst::kNetworkServerPasswordEnv);
    // The scale multiplies real pauses: 5 s times 0.002 gives the 10 ms.
    edge::timing::set_edge_time_scale(0.002);  // pauses of 10 ms
  }
  // The scale is set through a free function and outlives the fixture object, so without this
  // later tests in the binary would run with shortened pauses too.
  void TearDown() override { edge::timing::set_edge_time_scale(1.0); }

  std::string provision(const std::string& url = kUrl, const std::string& password = kNetworkServerPassword) {
    return run(rt, inst::provision_network_server_api_key(url, SecretString(password)));
  }
  // Bypasses the retry loop of provision() and keeps the Result, so a test can compare the error
  // text of one attempt.
  static Result<SecretString> create_once(const std::string& password = kNetworkServerPassword) {
    return cs::create_admin_api_key(kUrl, "admin", SecretString(password), "halvora-edge");
  }
  // Filters the log by its "call" field and keeps the log's order, so index 0 is the oldest
  // matching call. A record without that field reads as "" and is passed over instead of throwing.
  static std::vector<json> calls(const char* name) {
    std::vector<json> out;
    for (auto& r : log("network_server"))
      if (r.value("call", "") == name) out.push_back(r);
    return out;
  }
  static int refused() {
    int n = 0;
    // The comparison is evaluated before the addition and counts as 1 or 0. Refused connections
    // are marked in "connection", not in "call", so calls() is no help here.
    for (auto& r : log("network_server")) n += r.value("connection", "") == "refused";
    return n;
  }
};

TEST_F(NetworkServerKeyTest, LogsInWithTheStackPasswordAndCreatesAnAdministratorKey) {
  ::testing::internal::CaptureStderr();
  std::string key = provision();
  std::string err = ::testing::internal::GetCapturedStderr();
  auto created = calls("CreateApiKey");
  // Fatal on purpose: the checks below index created[0], which must exist.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(key, created[0]["token"]);
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(created[0]["name"], "halvora-edge");
  EXPECT_EQ(created[0]["is_admin"], true);
  auto login = calls("Login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["email"], "admin");
  EXPECT_EQ(login[0]["password_ok"], true);
  // Ties the two calls together: the key creation has to carry the very token that the fake issued
  // in the login before it.
  EXPECT_EQ(created[0]["authorization"], "Bearer " + std::string(login[0]["jwt"]));
  EXPECT_NE(err.find("ChirpStack API key created and saved for Inspect.\n"), std::string::npos) << err;

  // Each run adds a key; earlier ones are neither looked for nor removed.
  std::string second = provision();
  // The log was not cleared, so the count of two on the next line covers both runs.
  EXPECT_NE(second, key);
  EXPECT_EQ(calls("CreateApiKey").size(), 2u);

  // The web page is served on the same port.
  net::HttpRequest page(net::Sender::Program);
  page.url = "http://127.0.0.1:8080/";
  auto r = net::http_request_blocking(std::move(page), std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_NE(r->body.find("ChirpStack"), std::string::npos);
}

TEST_F(NetworkServerKeyTest, AServerThatRefusesTwiceGivesTheKeyOnTheThirdAttempt) {
  // Attempts one and two are refused at the connection, before any login is seen. The third gets
  // through, which is why exactly one Login is expected below.
  script({{"network_server", {{"refuse", 2}}}});
  std::string key = provision();
  EXPECT_FALSE(key.empty());
  // A lower bound: the test requires that both scripted refusals were met and leaves the proof of
  // the third attempt to the Login count.
  EXPECT_GE(refused(), 2);
  EXPECT_EQ(calls("Login").size(), 1u);
}

TEST_F(NetworkServerKeyTest, TwelveFailedAttemptsEndWithTheNoticeAndNoKey) {
  script({{"project", {{"up", false}}}});
  ::testing::internal::CaptureStderr();
  std::string key = provision();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(key.empty());
  // The match stops after the colon because what follows is the transport's own error text, which
  // the test leaves open.
  EXPECT_NE(err.find("ChirpStack API key bootstrap skipped: cannot reach ChirpStack at http://localhost:8080: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(". Set HALVORA_CHIRPSTACK_ADMIN_EMAIL / HALVORA_CHIRPSTACK_ADMIN_PASSWORD or use Setup → "
                     "ChirpStack → Create API key from admin login.\n"),
            std::string::npos);
  // One refused connection for each of the twelve attempts. SetUp cleared the log, so nothing from
  // an earlier test is counted, and the count is taken before the second provision() below.
  EXPECT_EQ(refused(), 12);

  // An address that is not a URL is tried as often.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(provision("not a url").empty());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ChirpStack API key bootstrap skipped: invalid ChirpStack URL not a url: "), std::string::npos)
      << err;
}

TEST_F(NetworkServerKeyTest, EachAttemptFailsWithItsOwnText) {
  // One scripted misbehaviour of the fake, the password to log in with, and the complete error
  // text, which is compared for equality rather than searched for.
  struct Case {
    json network_server;
    std::string password;
    std::string want;
  } cases[] = {
      {json::object(), "wrong-password", "ChirpStack login failed: invalid username or password"},
      {{{"login", {{"code", 14}, {"message", "not ready"}}}}, kNetworkServerPassword, "ChirpStack login failed: not ready"},
      {{{"empty_jwt", true}}, kNetworkServerPassword, "ChirpStack login returned an empty token"},
      {{{"create", {{"code", 7}, {"message", "denied"}}}}, kNetworkServerPassword, "create API key failed: denied"},
      {{{"empty_token", true}}, kNetworkServerPassword, "ChirpStack create_api_key returned an empty token"},
  };
  for (const auto& c : cases) {
    // script() replaces the whole file, so the failure of the previous case does not carry over
    // into this one.
    script({{"network_server", c.network_server}});
    auto r = create_once(c.password);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  // An empty token is retried like any failure: the second attempt succeeds.
  script({{"network_server", {{"create", {{"code", 14}, {"message", "busy"}, {"times", 1}}}}}});
  // The table above left its own logins in the log; they must go before the count below.
  clear_log();
  EXPECT_FALSE(provision().empty());
  // The scripted CreateApiKey failure applies once. A retry repeats the whole attempt, login
  // included, so one failed and one successful creation make two Logins.
  EXPECT_EQ(calls("Login").size(), 2u);
}

TEST_F(NetworkServerKeyTest, LoginSettingsFromTheEnvironmentAreTrimmedAndBlankOnesIgnored) {
  // A null pointer means the variable is unset, while a string of blanks means it is set but has
  // to be ignored. Both must lead to the same defaults.
  struct Case {
    const char* email;
    const char* password;
    std::string want_email;
    bool want_password_ok;
  } cases[] = {
      {"   ", nullptr, "admin", true},
      {"  ops@example.test  ", nullptr, "ops@example.test", true},
      {nullptr, "  wrong  ", "admin", false},
      {nullptr, " \t ", "admin", true},
  };
  for (const auto& c : cases) {
    clear_log();
    // Unsetting matters as much as setting: the environment lasts across iterations, so a value
    // from the previous case would otherwise leak into this one.
    if (c.email) ::setenv(inst::kNetworkServerLoginEnv, c.email, 1); else ::unsetenv(inst::kNetworkServerLoginEnv);
    if (c.password) ::setenv(inst::kNetworkServerPasswordEnv, c.password, 1); else ::unsetenv(inst::kNetworkServerPasswordEnv);
    // The fake knows the account under the name that should arrive.
    script({{"network_server", {{"admin_email", c.want_email}}}});
    // The returned key is ignored because the wrong-password case cannot produce one; what counts
    // is the login that was sent.
    provision();
    auto login = calls("Login");
    // Not a check for exactly one: with a wrong password the retries log in again, so only the
    // first entry is examined.
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login[0]["email"], c.want_email);
    EXPECT_EQ(login[0]["password_ok"], c.want_password_ok) << (c.email ? c.email : "") << "/" << (c.password ? c.password : "");
  }
  ::unsetenv(inst::kNetworkServerLoginEnv);
  ::unsetenv(inst::kNetworkServerPasswordEnv);
}

}  // namespace
}  // namespace halvora::test
