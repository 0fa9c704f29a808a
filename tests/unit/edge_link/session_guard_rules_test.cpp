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
  return admit(Outgoing(parsed, method, headers, {}, sender));
}

std::string cloud_url() { return "https://us-central1-halvora-test." + std::string(cloud_functions_domain()) + "/fn"; }

// What a hostile Edge may answer a sign-in with, and what it then owns. A server claims only a whole
// token that no other server is known to own.
TEST(SessionGuardRules, AServerClaimsOnlyAWholeTokenNoOtherServerOwns) {
  const std::string hostile = "https://10.0.0.66:8443", other = "https://10.0.0.2:8443";
  const auto other_session = fresh("other-edge-session");
  ASSERT_FALSE(claim_session(other_session, other, Claim::SignIn));
  const std::string other_key = "other-edge-public-key." + fresh("key");
  ASSERT_TRUE(admit_to(other + "/rest/v1/x", {{"apikey", other_key}}));  // the key went to the other Edge
  const auto cloud = fresh("cloud-session");
  note_cloud_session(cloud);
  // Noted as the cloud's and sent nowhere: only the rule on the cloud's tokens refuses it.
  const auto cloud_unsent = fresh("cloud-session-never-sent");
  note_cloud_session(cloud_unsent);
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
      {"the cloud's token", cloud_unsent, refused_as_the_clouds},
      {"a token sent to the cloud", sent_to_cloud, refused_as_the_clouds},
      {"a token too short", "eyJhbGciOiJIUzI1NiJ9", std::string(kShortSessionTokenText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claim_session(c.claim, hostile, Claim::SignIn), c.refusal);
    if (c.refusal) EXPECT_NE(session_issuer(c.claim), hostile);
    else EXPECT_EQ(session_issuer(c.claim), hostile);
    // Whatever it claimed, the other Edge's session and key, and the cloud's token, still go where they went.
    EXPECT_TRUE(admit_to(other + "/x", {{"Authorization", "Bearer " + other_session}, {"apikey", other_key}}));
    EXPECT_TRUE(admit_to(cloud_url(), {{"Authorization", "Bearer " + cloud}}));
    EXPECT_EQ(session_issuer_within("\"" + other_session + "\""), other);
    EXPECT_FALSE(session_issuer_within(cloud));
  }
  EXPECT_EQ(session_issuer(other_session), other);
}

// What went out, and where to, as the claims that follow see it: a key in a socket's query went to
// that server; a key sent to two servers belongs to neither; the bearer of the page's token check is
// the Edge's only once it says so, and until then no server's.
TEST(SessionGuardRules, WhatWentOutAndWhereTo) {
  const std::string a = "https://10.0.1.1:8443", b = "https://10.0.1.2:8443", h = "https://10.0.1.66:8443";
  const std::string sent_to = "This sign-in is not used: the Edge answered with a key or session that Halvora Desktop sent to ";

  const std::string socket_key = "a-key-in-a-sockets-query." + fresh("socket");
  ASSERT_TRUE(admit_to("wss://10.0.1.1:8443/realtime/v1/websocket?apikey=" + socket_key + "&vsn=1.0.0", {}, Sender::Page));
  EXPECT_EQ(claim_session(socket_key, h, Claim::SignIn), sent_to + a + ".");

  const std::string twice = "a-key-sent-to-two-edges." + fresh("twice");
  ASSERT_TRUE(admit_to(a + "/rest/v1/x", {{"apikey", twice}}));
  ASSERT_TRUE(admit_to(b + "/rest/v1/x", {{"apikey", twice}}));
  for (const auto& claimant : {a, b}) EXPECT_EQ(claim_session(twice, claimant, Claim::SignIn), sent_to + "other servers.");

  // A pasted token checked with A, which does not know it, then with B, which confirms it: B's.
  const auto pasted = fresh("pasted");
  auto at_a = admit_to(a + "/auth/v1/user", {{"apikey", "k"}, {"Authorization", "Bearer " + pasted}}, Sender::Page);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->on_answer(401, "{}", false), std::nullopt);
  auto at_b = admit_to(b + "/auth/v1/user", {{"apikey", "k"}, {"Authorization", "Bearer " + pasted}}, Sender::Page);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->on_answer(200, "{}", false), std::nullopt);
  EXPECT_EQ(session_issuer(pasted), b);
  // A token check that cannot bind says so in its own words.
  auto at_h = admit_to(h + "/auth/v1/user", {{"Authorization", "Bearer " + twice}}, Sender::Page);
  ASSERT_TRUE(at_h);
  EXPECT_EQ(at_h->on_answer(200, "{}", false),
            "This token check is not used: the token is a key or session that Halvora Desktop sent to other servers.");
}

// Keys are no sessions: the storage target's and the local Edge's as the program notes them, and any
// JSON Web Token whose role says it is a key.
TEST(SessionGuardRules, AKeyIsNoSession) {
  const std::string a = "https://10.0.2.1:8443", h = "https://10.0.2.66:8443";
  const std::string noted = "the-storage-targets-key." + fresh("noted");
  note_edge_key(noted, a);
  // {"role":"anon"}, {"role":"service_role"}, {"role":"authenticated"}
  const std::string anon = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.a-made-up-signature-of-an-anon-key";
  const std::string service = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZV9yb2xlIn0.a-made-up-signature-of-a-key";
  const std::string user = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYXV0aGVudGljYXRlZCJ9.a-made-up-signature-of-a-user";
  const struct {
    const char* name;
    std::string claim;
    Claim how;
    std::optional<std::string> refusal;
  } cases[] = {
      {"the noted key, by another server", noted, Claim::SignIn,
       "This sign-in is not used: the Edge answered with the key of the Edge at " + a + ", which is never a session."},
      {"the noted key, by its own Edge", noted, Claim::SignIn,
       "This sign-in is not used: the Edge answered with the key of the Edge at " + a + ", which is never a session."},
      {"a key of role anon", anon, Claim::SignIn,
       "This sign-in is not used: the Edge answered with a key (a JSON Web Token of role anon), which is never a session."},
      {"a key of role service_role, checked", service, Claim::TokenCheck,
       "This token check is not used: the token is a key (a JSON Web Token of role service_role), which is never a "
       "session."},
      {"a user's token", user, Claim::SignIn, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& by = std::string_view(c.name).ends_with("own Edge") ? a : h;
    EXPECT_EQ(claim_session(c.claim, by, c.how), c.refusal);
    if (c.refusal) {
      EXPECT_FALSE(session_issuer(c.claim));
    }
  }
  // The noted key still goes to its Edge and elsewhere: it is no session of anyone's.
  EXPECT_TRUE(admit_to(a + "/rest/v1/x", {{"apikey", noted}}));
  EXPECT_TRUE(admit_to(h + "/rest/v1/x", {{"apikey", noted}}));
}

// A session lives with the certificate its Edge presented when it issued it: once that Edge's pin is
// set to another certificate or forgotten, the session goes nowhere, its own Edge included, no server
// claims it again, and it stays known (never the cloud's). A session over plain http on this computer
// has no certificate: no pin change touches it.
TEST(SessionGuardRules, ASessionGoesOnlyWhereTheCertificateItWasIssuedUnderIsConfirmed) {
  const std::string x(64, 'a'), y(64, 'b');
  const std::string elsewhere = "https://10.0.5.99:8443";
  using Pin = std::pair<std::string, std::optional<std::string>>;  // an origin's pin set (nothing: forgotten)
  const struct {
    const char* name;
    std::string origin;
    std::string certificate;  // presented when the session was issued
    std::vector<Pin> then;
    bool retired;
  } cases[] = {
      {"its pin set to another certificate", "https://10.0.5.1:8443", x, {{"https://10.0.5.1:8443", y}}, true},
      {"its pin forgotten", "https://10.0.5.2:8443", x, {{"https://10.0.5.2:8443", std::nullopt}}, true},
      {"forgotten, then the same certificate trusted again", "https://10.0.5.3:8443", x,
       {{"https://10.0.5.3:8443", std::nullopt}, {"https://10.0.5.3:8443", x}}, true},
      {"another certificate, then the first one again", "https://10.0.5.4:8443", x,
       {{"https://10.0.5.4:8443", y}, {"https://10.0.5.4:8443", x}}, true},
      {"its pin set again to the same certificate", "https://10.0.5.5:8443", x, {{"https://10.0.5.5:8443", x}}, false},
      {"another Edge's pin changed", "https://10.0.5.6:8443", x,
       {{"https://10.0.5.7:8443", y}, {"https://10.0.5.6:9443", std::nullopt}}, false},
      {"plain http on this computer, forgotten", "http://127.0.0.1:8000", "", {{"http://127.0.0.1:8000", std::nullopt}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = fresh("certificate");
    ASSERT_EQ(claim_session(token, c.origin, Claim::SignIn, c.certificate), std::nullopt);
    for (const auto& [origin, pin] : c.then) note_confirmed_certificate(origin, pin);
    const auto issued = issued_session(token);
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->origin, c.origin);
    EXPECT_EQ(issued->retired, c.retired);
    EXPECT_EQ(issued_session_within("Bearer " + token)->retired, c.retired);

    const std::string retired_stop =
        "the session was issued under a certificate of " + c.origin + " that is no longer confirmed on this computer; "
        "sign in to it again";
    for (const auto& to : {c.origin, elsewhere}) {
      auto sent = admit_to(to + "/rest/v1/x", {{"Authorization", "Bearer " + token}});
      const std::optional<std::string> stop =
          c.retired ? std::optional(retired_stop)
          : to == c.origin ? std::nullopt
                           : std::optional("the session was issued by " + c.origin + " and is not sent to " + to);
      EXPECT_EQ(sent ? std::nullopt : std::optional(sent.error().message), stop) << to;
    }
    // Its own Edge, answering under whatever certificate, cannot claim it again.
    const auto again = claim_session(token, c.origin, Claim::TokenCheck, y);
    if (c.retired) {
      EXPECT_EQ(again, "This token check is not used: the token is a session that " + c.origin +
                           " issued under a certificate that is no longer confirmed on this computer.");
    } else {
      EXPECT_EQ(again, std::nullopt);
    }
    // Handed over as the cloud's, it is no session there, and stays its Edge's.
    note_cloud_session(token);
    const auto for_cloud = judge_session(token, kCloudServer);
    ASSERT_TRUE(for_cloud);
    EXPECT_EQ(for_cloud->kind, c.retired ? NotASession::Kind::Retired : NotASession::Kind::IssuedElsewhere);
    EXPECT_EQ(for_cloud->server, c.origin);
    EXPECT_EQ(session_issuer(token), c.origin);
    EXPECT_NE(claim_session(token, elsewhere, Claim::SignIn), std::string(kCloudTokenClaimedText));
  }
}

// An answer on its way while its Edge's pin changes: answered under the certificate that is no longer
// confirmed, it is bound retired (it stays known and goes nowhere) and not handed to the page; answered
// under the newly confirmed one, it is the Edge's session.
TEST(SessionGuardRules, AnAnswerOnItsWayWhileThePinChangesIsBoundRetired) {
  const std::string edge = "https://10.0.6.1:8443";
  const std::string x(64, 'c'), y(64, 'd');
  const auto answer = [](const std::string& token) { return "{\"access_token\":\"" + token + "\"}"; };
  const auto old_sign_in = fresh("old-sign-in"), old_check = fresh("old-check"), new_sign_in = fresh("new-sign-in");
  // Both requests are admitted while x is the Edge's pin; then the person confirms y.
  auto sign_in = admit_to(edge + "/auth/v1/token?grant_type=password", {}, Sender::Page, "POST");
  auto check = admit_to(edge + "/auth/v1/user", {{"Authorization", "Bearer " + old_check}}, Sender::Page);
  ASSERT_TRUE(sign_in && check);
  note_confirmed_certificate(edge, y);
  EXPECT_EQ(sign_in->on_answer(200, answer(old_sign_in), false, x), std::string(kRetiredAnswerText));
  EXPECT_EQ(check->on_answer(200, "{}", false, x),
            "This token check is not used: the Edge answered under a certificate that is no longer confirmed on this "
            "computer. Sign in to it again.");
  for (const auto& token : {old_sign_in, old_check}) {
    SCOPED_TRACE(token);
    ASSERT_TRUE(issued_session(token));
    EXPECT_TRUE(issued_session(token)->retired);
    EXPECT_FALSE(admit_to(edge + "/rest/v1/x", {{"Authorization", "Bearer " + token}}));
  }
  EXPECT_EQ(sign_in->on_answer(200, answer(new_sign_in), false, y), std::nullopt);
  EXPECT_FALSE(issued_session(new_sign_in)->retired);
  EXPECT_TRUE(admit_to(edge + "/rest/v1/x", {{"Authorization", "Bearer " + new_sign_in}}));
  // Forgotten while a sign-in is on its way: whatever certificate it was answered under is no longer confirmed.
  const auto after_forgetting = fresh("after-forgetting");
  note_confirmed_certificate(edge, std::nullopt);
  EXPECT_EQ(sign_in->on_answer(200, answer(after_forgetting), false, y), std::string(kRetiredAnswerText));
  EXPECT_TRUE(issued_session(after_forgetting)->retired);
  EXPECT_TRUE(issued_session(new_sign_in)->retired);
}

// A sign-in answer the guard cannot read whole does not reach the page; an empty one names nothing.
TEST(SessionGuardRules, AnAnswerThatCannotBeReadWholeIsRefused) {
  const std::string edge = "https://10.0.3.1:8443";
  const auto token = fresh("unread");
  const std::string field = "\"access_token\":\"" + token + "\"";
  const std::string unreadable(kUnreadableSignInText);
  const struct {
    const char* name;
    std::string body;
    bool base64;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a lone surrogate escape", "{" + field + ",\"n\":\"\\udc00\"}", false, unreadable},
      {"a byte that is no UTF-8", "{\"n\":\"\xc3\x28\"," + field + "}", false, unreadable},
      {"nested deeper than the reader goes", "{\"x\":" + std::string(70, '[') + std::string(70, ']') + "," + field + "}",
       false, unreadable},
      {"the token given twice", "{" + field + ",\"access_token\":\"" + fresh("second") + "\"}", false, unreadable},
      {"a number no double holds", "{\"n\":1e400," + field + "}", false, unreadable},
      {"base64 that is none", "eyJh!!", true, unreadable},
      {"no JSON at all", "<html>signed in</html>", false, unreadable},
      {"nothing", " \r\n", false, std::nullopt},
      {"an array", "[" + std::string("\"") + token + "\"]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sign_in = admit_to(edge + "/auth/v1/token?grant_type=password", {}, Sender::Page, "POST");
    ASSERT_TRUE(sign_in);
    EXPECT_EQ(sign_in->on_answer(200, c.body, c.base64), c.refusal);
    EXPECT_FALSE(session_issuer(token));
  }
}

// Fills the record of what went out, then asks for a claim: 0 when it is refused in the words of a
// full record.
int claim_after_the_ceiling() {
  const std::string edge = "https://10.0.4.1:8443";
  const auto url = Url::parse(edge + "/rest/v1/x").value();
  std::vector<std::pair<std::string, std::string>> headers(1);
  for (std::size_t i = 0; i < kMaxSessionIssuers; ++i) {
    headers[0] = {"apikey", "a-key-that-went-out-to-fill-the-record." + std::to_string(i)};
    if (!admit(Outgoing(url, "GET", headers, {}, Sender::Program))) return 2;
  }
  return claim_session(fresh("after-the-ceiling"), edge, Claim::SignIn) == std::string(kSentTokensFullText) ? 0 : 1;
}

// Past the ceiling of the record of what went out, no claim can be vouched for: each is refused in
// words. Run in a process of its own (started again from the test program): the record stays full.
TEST(SessionGuardRules, AFullRecordOfWhatWentOutRefusesEveryClaim) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(claim_after_the_ceiling()), ::testing::ExitedWithCode(0), "");
}

// The cloud's tokens go to the cloud's hosts only; an Edge's tokens never go there.
TEST(SessionGuardRules, TheCloudsTokensGoOnlyToTheCloud) {
  const auto cloud = fresh("cloud-only");
  note_cloud_session("{\"token\":\"" + cloud + "\"}");  // pasted with more around it
  const auto edge = fresh("edge-only");
  ASSERT_FALSE(claim_session(edge, "https://10.0.0.1:8443", Claim::SignIn));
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
  ASSERT_FALSE(claim_session(host, "https://10.0.0.66:8443", Claim::SignIn));
  EXPECT_TRUE(admit_to(cloud_url(), {{"Authorization", "Bearer " + fresh("any")}}));
  EXPECT_TRUE(carries_known_session({"https://" + host + "/"}));
  // Its user part is looked at.
  const auto token = fresh("user-part");
  ASSERT_FALSE(claim_session(token, "https://10.0.0.1:8443", Claim::SignIn));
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
