// The session guard's rules without a network: what a server may claim as its session, and what
// a connection may carry where.
#include <gtest/gtest.h>

#include <string>

#include "core/edge_link/url.hpp"
#include "core/net/session_guard.hpp"

namespace halvora::net {
namespace {

using core::edge_link::Url;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Each test makes tokens of its own: the records are the process's and keep their first bindings.
std::string fresh(std::string_view name) {
  static int n = 0;
  return "eyJhbGciOiJIUzI1NiJ9." + std::string(name) + "-" + std::to_string(++n) + ".eyJzdWIiOiJ1In0.signature";
}

Result<Admission, GuardStop> admit_to(const std::string& url, Headers headers, Sender sender = Sender::Program,
                                      std::string method = "GET") {
  const auto parsed = Url::parse(url).value();
  return admit(Outgoing{parsed, method, headers, {}, sender});
}

std::string cloud_url() { return "https://us-central1-halvora-test." + std::string(cloud_functions_domain()) + "/fn"; }

// What a hostile Edge may answer a sign-in with, and what it then owns. A server claims only a whole
// token that no other server is known to own.
TEST(SessionGuardRules, AServerClaimsOnlyAWholeTokenNoOtherServerOwns) {
  const std::string hostile = "https://10.0.0.66:8443", other = "https://10.0.0.2:8443";
  const auto other_session = fresh("other-edge-session");
  ASSERT_FALSE(claim_session(other_session, other));
  const std::string other_key = "other-edge-public-key." + fresh("key");
  ASSERT_TRUE(admit_to(other + "/rest/v1/x", {{"apikey", other_key}}));  // the key went to the other Edge
  const auto cloud = fresh("cloud-session");
  note_cloud_session(cloud);
  const auto sent_to_cloud = fresh("sent-to-the-cloud");
  ASSERT_TRUE(admit_to(cloud_url(), {{"Authorization", "Bearer " + sent_to_cloud}}));

  const std::string refused_as_the_clouds(kCloudTokenClaimedText);
  const struct {
    const char* name;
    std::string claim;
    std::optional<std::string> refusal;  // nothing: the hostile Edge's own from now on
  } cases[] = {
      {"the header every HS256 token begins with", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9", std::nullopt},
      {"the first 40 characters of another Edge's session", other_session.substr(0, 40), std::nullopt},
      {"another Edge's session", other_session,
       "This sign-in is not used: the Edge answered with a session that " + other + " issued."},
      {"another Edge's public key", other_key,
       "This sign-in is not used: the Edge answered with a key or session that Halvora Desktop sent to " + other + "."},
      {"a piece of an Edge's address", "https://127.0.0.1:43210/auth/v1/", std::string(kNotATokenText)},
      {"a piece of the cloud's address", "." + std::string(cloud_functions_domain()) + "/HalvoraQelApi07052026/",
       std::string(kNotATokenText)},
      {"the cloud's token", cloud, refused_as_the_clouds},
      {"a token sent to the cloud", sent_to_cloud, refused_as_the_clouds},
      {"a token too short", "eyJhbGciOiJIUzI1NiJ9", std::string(kShortSessionTokenText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claim_session(c.claim, hostile), c.refusal);
    if (c.refusal) EXPECT_NE(session_issuer(c.claim), hostile);
    else EXPECT_EQ(session_issuer(c.claim), hostile);
    // Whatever it claimed, the other Edge's session and key, and the cloud's token, still go where they went.
    EXPECT_TRUE(admit_to(other + "/x", {{"Authorization", "Bearer " + other_session}, {"apikey", other_key}}));
    EXPECT_TRUE(admit_to(cloud_url(), {{"Authorization", "Bearer " + cloud}}));
    EXPECT_EQ(session_issuers().issuer_within("\"" + other_session + "\""), other);
    EXPECT_FALSE(session_issuers().issuer_within(cloud));
  }
  EXPECT_EQ(session_issuer(other_session), other);
}

// The cloud's tokens go to the cloud's hosts only; an Edge's tokens never go there.
TEST(SessionGuardRules, TheCloudsTokensGoOnlyToTheCloud) {
  const auto cloud = fresh("cloud-only");
  note_cloud_session("{\"token\":\"" + cloud + "\"}");  // pasted with more around it
  const auto edge = fresh("edge-only");
  ASSERT_FALSE(claim_session(edge, "https://10.0.0.1:8443"));
  const std::string domain(cloud_functions_domain());
  const struct {
    const char* name;
    std::string url;
    std::string token;
    std::optional<std::string> stop;
  } cases[] = {
      {"the cloud's token to the cloud", cloud_url(), cloud, std::nullopt},
      {"the cloud's token to an Edge", "https://10.0.0.1:8443/x", cloud,
       "it carries the access token of the Halvora cloud, which goes to no other server"},
      {"the cloud's token over plain http", "http://us-central1-halvora-test." + domain + "/fn", cloud,
       "it carries the access token of the Halvora cloud, which goes to no other server"},
      {"the cloud's token to the bare domain", "https://" + domain + "/fn", cloud,
       "it carries the access token of the Halvora cloud, which goes to no other server"},
      {"the cloud's token to a host that only ends like the domain", "https://evil" + domain + "/fn", cloud,
       "it carries the access token of the Halvora cloud, which goes to no other server"},
      {"an Edge's token to the cloud", cloud_url(), edge,
       "the session was issued by https://10.0.0.1:8443 and is not sent to https://us-central1-halvora-test." + domain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = admit_to(c.url, {{"Authorization", "Bearer " + c.token}});
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error().message), c.stop);
  }
  // The page hears that the cloud's token goes to no Edge.
  auto page = admit_to("https://10.0.0.1:8443/x", {{"X-Token", cloud}}, Sender::Page);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "it carries the access token of the Halvora cloud, which goes to no Edge");
}

// A request's own host is no place for a token: a server that claimed a host name as its session
// stops no request to that host (links still look at hosts).
TEST(SessionGuardRules, TheHostOfARequestIsNotLookedAt) {
  const std::string host = "us-central1-halvora-test." + std::string(cloud_functions_domain());
  ASSERT_GE(host.size(), kMinSessionTokenLength);
  ASSERT_FALSE(claim_session(host, "https://10.0.0.66:8443"));
  EXPECT_TRUE(admit_to(cloud_url(), {{"Authorization", "Bearer " + fresh("any")}}));
  EXPECT_TRUE(carries_known_session({"https://" + host + "/"}));
  // Its user part is looked at.
  const auto token = fresh("user-part");
  ASSERT_FALSE(claim_session(token, "https://10.0.0.1:8443"));
  EXPECT_FALSE(admit_to("https://" + token + "@10.0.0.2:8443/x", {}));
}

// What the page's sign-in and check of a token bind, and only those two of the page's requests.
TEST(SessionGuardRules, OnlyThePagesSignInAndTokenCheckBindTheirAnswers) {
  const std::string edge = "https://10.0.0.7:8443";
  const auto token = fresh("confirmed");
  const auto signed_in = fresh("signed-in");
  const std::string answer = "{\"access_token\":\"" + signed_in + "\",\"token_type\":\"bearer\"}";
  auto check = admit_to(edge + "/auth/v1/user", {{"Authorization", "bEARER " + token}}, Sender::Page);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->on_answer(401, "", false), std::nullopt);
  EXPECT_FALSE(session_issuer(token)) << "a refused check bound the token";
  EXPECT_EQ(check->on_answer(200, "", false), std::nullopt);
  EXPECT_EQ(session_issuer(token), edge);

  auto sign_in = admit_to(edge + "/auth/v1/token?grant_type=password", {}, Sender::Page, "POST");
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(sign_in->on_answer(200, answer, false), std::nullopt);
  EXPECT_EQ(session_issuer(signed_in), edge);
  EXPECT_EQ(sign_in->on_answer(200, std::string(70 * 1024, ' '), false),
            "This sign-in is not used: the Edge's answer is too large to be read for its access token.");

  // The program's own requests of the same paths, and the page's other requests, bind nothing.
  const auto unbound = fresh("unbound");
  for (auto [sender, path, method] : {std::tuple{Sender::Program, "/auth/v1/user", "GET"},
                                      std::tuple{Sender::Page, "/auth/v1/users", "GET"},
                                      std::tuple{Sender::Page, "/auth/v1/user", "POST"}}) {
    auto admitted = admit_to(edge + path, {{"Authorization", "Bearer " + unbound}}, sender, method);
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(admitted->watches_answer()) << path << " " << method;
  }
  // Plain http on this computer takes from the page only those two.
  auto other = admit_to("http://127.0.0.1:8000/rest/v1/x", {}, Sender::Page);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, GuardStop::Kind::NotAllowed);
  EXPECT_TRUE(admit_to("http://127.0.0.1:8000/rest/v1/x", {}, Sender::Program));
  EXPECT_TRUE(admit_to("http://localhost:8000/auth/v1/token", {}, Sender::Page, "POST"));
}

}  // namespace
}  // namespace halvora::net
