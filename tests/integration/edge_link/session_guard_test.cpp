// A session's token against two fake Edges: what one Edge issued goes to no other, through the
// proxied requests and the WebSockets of the page, in whatever form the page writes it, and however
// many sign-ins come after it; requests without it still go.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/edge_link/base64.hpp"
#include "core/edge_link/edge_connect.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "core/edge_link/edge_servers.hpp"
#include "core/edge_link/edge_ws.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/websocket.hpp"
#include "edge_test_support.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::core::edge_link {
namespace {

using testing::run;
using Json = nlohmann::ordered_json;

constexpr const char* kAnonKey = "fake-anon-key.abc_DEF-123~";

using halvora::test::percent_encoded;

// The events of one socket, kept for the test to wait on.
struct SocketEvents {
  struct Record {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> types;
  };
  std::shared_ptr<Record> r = std::make_shared<Record>();
  SocketEventSink sink() {
    return [r = r](const Json& e) {
      std::lock_guard lk(r->m);
      r->types.push_back(e["type"].get<std::string>());
      r->cv.notify_all();
      return true;
    };
  }
  bool wait_for(const std::string& type) {
    std::unique_lock lk(r->m);
    return r->cv.wait_for(lk, std::chrono::seconds(60),
                          [&] { return std::find(r->types.begin(), r->types.end(), type) != r->types.end(); });
  }
};

class SessionGuardTest : public testing::EdgeTestBase {
 protected:
  static void SetUpTestSuite() {
    a_ = new sim::FakeEdgeProcess();
    b_ = new sim::FakeEdgeProcess();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  void SetUp() override {
    EdgeTestBase::SetUp();
    for (auto* edge : {a_, b_}) ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge->base(), edge->fingerprint()).ok());
  }

  Result<EdgeFetchResponse> fetch(std::string url, std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string method = "GET", std::optional<std::string> body = std::nullopt) {
    return run(rt_, edge_fetch(EdgeFetchRequest{std::move(url), std::move(method), std::move(headers),
                                                body ? std::optional(base64_encode(*body)) : std::nullopt}));
  }
  // A sign-in through the page's proxied request, as the page makes it: its answer's token, or the error.
  Result<std::string> sign_in(const sim::FakeEdgeProcess& edge, const std::string& anon_key = kAnonKey) {
    auto answer = fetch(edge.base() + "/auth/v1/token?grant_type=password",
                        {{"apikey", anon_key}, {"Content-Type", "application/json"}}, "POST",
                        R"({"email":"admin@halvora-edge.local","password":"edge-admin-password"})");
    if (!answer) return fail(answer.error());
    if (answer->status != 200) return fail("sign-in answered " + std::to_string(answer->status));
    // An answer this test cannot read as JSON reached the page all the same: it is handed back whole.
    const std::string body = base64_decode(answer->body_base64).value();
    const auto doc = Json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.contains("access_token")) return body;
    return doc["access_token"].get<std::string>();
  }
  // The requests the Edge has answered so far (this question among them).
  long requests(const sim::FakeEdgeProcess& edge) {
    auto answer = fetch(edge.base() + "/stats");
    if (!answer) return -1;
    return Json::parse(base64_decode(answer->body_base64).value())["requests"].get<long>();
  }
  Result<std::uint32_t> open_socket(const sim::FakeEdgeProcess& edge, const std::string& path,
                                    std::vector<std::string> protocols, SocketEvents& events) {
    return edge_ws_open(rt_, "wss://127.0.0.1:" + std::to_string(edge.port()) + path, protocols, 1, events.sink());
  }
  static std::string refusal_words(const sim::FakeEdgeProcess& issuer, const sim::FakeEdgeProcess& to) {
    return "the session was issued by " + issuer.base() + " and is not sent to " + to.base();
  }

  static sim::FakeEdgeProcess* a_;
  static sim::FakeEdgeProcess* b_;
};
sim::FakeEdgeProcess* SessionGuardTest::a_ = nullptr;
sim::FakeEdgeProcess* SessionGuardTest::b_ = nullptr;

TEST_F(SessionGuardTest, ATokenStaysWithItsEdgeAfterThreeHundredSignInsElsewhere) {
  auto token = sign_in(*a_);
  ASSERT_TRUE(token) << token.error();
  std::string last;
  for (int i = 0; i < 300; ++i) {
    auto other = sign_in(*b_);
    ASSERT_TRUE(other) << other.error();
    ASSERT_NE(*other, last);
    last = *other;
  }
  const long before = requests(*b_);
  auto sent = fetch(b_->base() + "/echo", {{"Authorization", "Bearer " + *token}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Edge request not sent: " + refusal_words(*a_, *b_));
  EXPECT_EQ(requests(*b_), before + 1) << "the refused request reached the other Edge";
  // Each Edge still takes its own session.
  auto own = fetch(a_->base() + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", "Bearer " + *token}});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->status, 200u);
  auto latest = fetch(b_->base() + "/echo", {{"Authorization", "Bearer " + last}});
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->status, 200u);
}

TEST_F(SessionGuardTest, NoFormOfTheTokenReachesAnotherEdge) {
  auto signed_in = sign_in(*a_);
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string t = *signed_in;
  const struct {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
  } requests_with_token[] = {
      {"a comma after the token", "/echo", {{"Authorization", "Bearer " + t + ","}}},
      {"a word after the token", "/echo", {{"Authorization", "Bearer " + t + " x"}}},
      {"another scheme", "/echo", {{"Authorization", "Token " + t}}},
      {"the token quoted", "/echo", {{"Authorization", "Bearer \"" + t + "\""}}},
      {"an access token header", "/echo", {{"X-Access-Token", t}}},
      {"the key header", "/echo", {{"apikey", t}}},
      {"the query", "/echo?access_token=" + t, {}},
      {"the query, percent-encoded", "/echo?access_token=" + percent_encoded(t), {}},
      {"the path", "/echo/" + t, {}},
  };
  for (const auto& c : requests_with_token) {
    SCOPED_TRACE(c.name);
    const long before = requests(*b_);
    auto sent = fetch(b_->base() + c.path, c.headers);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Edge request not sent: " + refusal_words(*a_, *b_));
    EXPECT_EQ(requests(*b_), before + 1) << "the refused request reached the other Edge";
    // The Edge that issued it takes it in the same form.
    auto own = fetch(a_->base() + c.path, c.headers);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
  }

  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> protocols;
  } sockets_with_token[] = {
      {"the subprotocol", "/ws/echo", {t}},
      {"a second subprotocol", "/ws/echo", {"chat", t}},
      {"the query", "/ws/echo?access_token=" + t, {}},
      {"the query, percent-encoded", "/ws/echo?access_token=" + percent_encoded(t), {"chat"}},
  };
  for (const auto& c : sockets_with_token) {
    SCOPED_TRACE(c.name);
    const long before = requests(*b_);
    SocketEvents refused;
    auto id = open_socket(*b_, c.path, c.protocols, refused);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "WebSocket not opened: " + refusal_words(*a_, *b_));
    EXPECT_EQ(requests(*b_), before + 1) << "the refused socket reached the other Edge";
    SocketEvents own;
    auto own_id = open_socket(*a_, c.path, c.protocols, own);
    ASSERT_TRUE(own_id) << own_id.error();
    EXPECT_TRUE(own.wait_for("open"));
    ASSERT_TRUE(edge_ws_close(*own_id, 1000, "").ok());
    EXPECT_TRUE(own.wait_for("close"));
  }

  // Requests and sockets without the token still go to the other Edge; bodies are not looked at.
  auto plain = fetch(b_->base() + "/echo?q=1", {{"X-Access-Token", "not-a-session"}}, "POST", "{\"t\":\"" + t + "\"}");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, 200u);
  SocketEvents other;
  auto other_id = open_socket(*b_, "/ws/echo?q=1", {"chat"}, other);
  ASSERT_TRUE(other_id) << other_id.error();
  EXPECT_TRUE(other.wait_for("open"));
  ASSERT_TRUE(edge_ws_close(*other_id, 1000, "").ok());
  EXPECT_TRUE(other.wait_for("close"));
}

// A local Edge over plain http is reached through the proxied request too (the page connects to no
// server itself): no pin is needed on this computer, its sign-in ties its token to it, and plain http
// to another computer is refused before anything is sent.
TEST_F(SessionGuardTest, APlainHttpEdgeOnThisComputerIsReachedAndItsSessionTied) {
  sim::FakeEdgeProcess local({"--plain"});
  const std::string base = "http://127.0.0.1:" + std::to_string(local.port());
  auto answer = fetch(base + "/auth/v1/token?grant_type=password",
                      {{"apikey", kAnonKey}, {"Content-Type", "application/json"}}, "POST",
                      R"({"email":"admin@halvora-edge.local","password":"edge-admin-password"})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 200u);
  const auto token = Json::parse(base64_decode(answer->body_base64).value())["access_token"].get<std::string>();
  EXPECT_EQ(net::session_issuer(token), base);

  const long before = requests(*b_);
  auto elsewhere = fetch(b_->base() + "/echo", {{"Authorization", "Bearer " + token}});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "Edge request not sent: the session was issued by " + base + " and is not sent to " + b_->base());
  EXPECT_EQ(requests(*b_), before + 1) << "the refused request reached the other Edge";

  // The Edge's check of its own token goes on.
  auto own = fetch(base + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", "Bearer " + token}});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->status, 200u);

  for (const char* url : {"http://10.77.0.9:8000/auth/v1/user", "http://user:pw@127.0.0.1:8000/auth/v1/user"}) {
    auto refused = fetch(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Edge URL is not allowed") << url;
  }
}

// A hostile Edge answers a sign-in, and confirms a token check, with a token far too short to be a
// session: "eyJ" begins every JSON Web Token, "/" stands in every path. Neither is bound, the sign-in
// is refused in words and its answer never reaches the page; every other Edge's requests still go.
TEST_F(SessionGuardTest, AShortTokenFromAHostileEdgeIsRefusedAndStopsNothing) {
  for (const char* short_token : {"eyJ", "/", "eyJhbGciOiJIUzI1NiIsInR5cCI6Ik"}) {
    SCOPED_TRACE(short_token);
    sim::FakeEdgeProcess hostile({"--access-token", short_token});
    ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), hostile.base(), hostile.fingerprint()).ok());
    auto refused = sign_in(hostile);
    ASSERT_FALSE(refused) << "the short token reached the page";
    EXPECT_EQ(refused.error(), net::kShortSessionTokenText);
    auto check = fetch(hostile.base() + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", std::string("Bearer ") + short_token}});
    ASSERT_FALSE(check) << "the short token's check reached the page";
    EXPECT_EQ(check.error(), "This token check is not used: the token is an access token too short to be a session.");
    EXPECT_FALSE(net::session_issuer(short_token));

    // B's sign-in, its token (a JSON Web Token, so it begins with "eyJ") and paths still go to B.
    auto token = sign_in(*b_);
    ASSERT_TRUE(token) << token.error();
    auto own = fetch(b_->base() + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", "Bearer " + *token}});
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
    auto echo = fetch(b_->base() + "/echo/a/b?q=eyJ", {{"X-Note", "eyJ/"}});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->status, 200u);
  }
}

// A hostile Edge that the person trusted answers a sign-in with what belongs to others, or with pieces
// of it: a server owns a token only where it stands whole, and claims none that another server is
// known to own (its session, or a key this program sent it), nor the cloud's, nor a piece of an
// address. Whatever it claims, another Edge's session and key, and the cloud's token, go where they
// went before, and reach the hostile Edge in none of the forms the guard looks at.
TEST_F(SessionGuardTest, AHostileEdgeClaimsNothingThatIsAnothersAndStopsNothing) {
  // An Edge whose public key is as long as real ones (the fakes' usual key is short).
  const std::string key = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.the-public-key-of-edge-k";
  sim::FakeEdgeProcess k({"--anon-key", key});
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), k.base(), k.fingerprint()).ok());
  auto signed_in = sign_in(k, key);
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string session = *signed_in;
  // The person's cloud token, pasted for the cloud: a JSON Web Token that begins as Edge K's does.
  const std::string cloud = session.substr(0, session.find('.')) + ".eyJzdWIiOiJjbG91ZC11c2VyIn0.the-clouds-signature";
  net::note_cloud_session(cloud);

  const std::string not_a_token = "This sign-in is not used: the Edge answered with text that cannot be an access token.";
  const struct {
    const char* name;
    std::string claim;
    std::string refusal;  // empty: the sign-in goes on, and the claim is the hostile Edge's own
  } claims[] = {
      {"the header every HS256 token begins with", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9", ""},
      {"the first 40 characters of Edge K's session", session.substr(0, 40), ""},
      {"Edge K's public key", key,
       "This sign-in is not used: the Edge answered with a key (a JSON Web Token of role anon), which is never a "
       "session."},
      {"a piece of Edge K's address", k.base() + "/auth/v1/", not_a_token},
      {"a piece of the cloud's address", ".cloudfunctions.net/HalvoraQelApi07052026/", not_a_token},
      {"Edge K's session", session, "This sign-in is not used: the Edge answered with a session that " + k.base() + " issued."},
      {"the cloud's token", cloud,
       "This sign-in is not used: the Edge answered with an access token of the Halvora cloud, which is never an Edge's."},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.name);
    sim::FakeEdgeProcess hostile({"--access-token", c.claim});
    ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), hostile.base(), hostile.fingerprint()).ok());
    auto claimed = sign_in(hostile);
    if (c.refusal.empty()) {
      ASSERT_TRUE(claimed) << claimed.error();
      EXPECT_EQ(net::session_issuer(c.claim), hostile.base());
    } else {
      ASSERT_FALSE(claimed) << "the claim reached the page";
      EXPECT_EQ(claimed.error(), c.refusal);
      EXPECT_NE(net::session_issuer(c.claim), hostile.base());
    }

    // Every form the guard looks at, of Edge K's session and of the cloud's token, stays away from it.
    const std::string to_hostile = " and is not sent to " + hostile.base();
    for (const auto& [token, words] :
         {std::pair{session, "Edge request not sent: the session was issued by " + k.base() + to_hostile},
          std::pair{cloud, std::string("Edge request not sent: it carries the access token of the Halvora cloud, which "
                                       "goes to no Edge")}}) {
      const struct {
        const char* form;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
      } forms[] = {
          {"a bearer", "/echo", {{"Authorization", "Bearer " + token}}},
          {"another scheme", "/echo", {{"Authorization", "Token " + token}}},
          {"quoted", "/echo", {{"Authorization", "Bearer \"" + token + "\""}}},
          {"a header of its own", "/echo", {{"X-Access-Token", token}}},
          {"a header's name", "/echo", {{token, "1"}}},
          {"the query", "/echo?access_token=" + token, {}},
          {"the query, percent-encoded", "/echo?access_token=" + percent_encoded(token), {}},
          {"the path", "/echo/" + token + "/x", {}},
          {"the fragment", "/echo#access_token=" + token, {}},
      };
      for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        auto sent = fetch(hostile.base() + f.path, f.headers);
        ASSERT_FALSE(sent) << "status " << sent->status;
        EXPECT_EQ(sent.error(), words);
      }
      for (const auto& protocols : {std::vector<std::string>{"chat", token}, std::vector<std::string>{}}) {
        SocketEvents refused;
        auto id = open_socket(hostile, protocols.empty() ? "/ws/echo?access_token=" + token : "/ws/echo", protocols, refused);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), "WebSocket not opened: " + words.substr(std::string("Edge request not sent: ").size()));
      }
    }
    // Edge K still takes its session and its key, and signs in again.
    auto own = fetch(k.base() + "/auth/v1/user", {{"apikey", key}, {"Authorization", "Bearer " + session}});
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
    auto again = sign_in(k, key);
    EXPECT_TRUE(again) << again.error();
    // The pasted tokens are told apart as before: K's session within quotes, and the cloud's as no Edge's.
    EXPECT_EQ(net::session_issuer_within("\"" + session + "\""), k.base());
    EXPECT_EQ(net::session_issuer_within(cloud), std::nullopt);
    // A cloud check carries the cloud's token to the cloud.
    const auto cloud_call =
        Url::parse("https://us-central1-halvora-test." + std::string(net::cloud_functions_domain()) +
                   "/HalvoraQelApi07052026/device-status?device_id=HALVORA-QEL-0A2B")
            .value();
    const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + cloud}};
    EXPECT_TRUE(net::admit(net::Outgoing(cloud_call, "GET", bearer, {}, net::Sender::Program)));
  }
}

// A JSON Web Token of made-up claims (its signature made up too).
std::string made_up_jwt(const std::string& claims) {
  std::string b64 = base64_encode(claims);
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + b64 + ".made-up-signature-of-the-test";
}

// Who answers first claims nothing of another's. Edge A is where readings go; its key (no JSON Web
// Token: only the program's note of it as the storage target's key tells that it is one) is saved
// nowhere else and has not been sent in this run. A hostile Edge H that the person trusted answers a
// sign-in first, with A's key, with a made-up key of either role, or with A's session inside an
// answer that the page would read but the guard cannot. Each is refused in words and binds nothing;
// then A's sign-in with its key, and its session, still go to A.
TEST_F(SessionGuardTest, WhoAnswersFirstClaimsNothingOfAnothers) {
  const std::string a_key = "edge-a-public-key.of-the-storage-target.abcdefghijklmnop";
  sim::FakeEdgeProcess a({"--anon-key", a_key});
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), a.base(), a.fingerprint()).ok());
  net::note_edge_key(a_key, a.base());  // as set_storage_target notes the target's key
  const std::string anon = made_up_jwt(R"({"iss":"supabase","role":"anon","exp":4102444800})");
  const std::string service = made_up_jwt(R"({"iss":"supabase","role":"service_role","exp":4102444800})");
  // A's session, made before: the bodies below name it where only the page would find it.
  auto session = sign_in(a, a_key);
  ASSERT_TRUE(session) << session.error();
  auto hex_of = [](const std::string& bytes) {
    return halvora::test::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  const std::string token_field = "\"access_token\":\"" + *session + "\"";
  const std::string unreadable(net::kUnreadableSignInText);
  const struct {
    const char* name;
    std::vector<std::string> hostile;  // the hostile Edge's options
    std::string refusal;
  } claims[] = {
      {"A's key", {"--access-token", a_key},
       "This sign-in is not used: the Edge answered with the key of the Edge at " + a.base() + ", which is never a session."},
      {"a key of role anon", {"--access-token", anon},
       "This sign-in is not used: the Edge answered with a key (a JSON Web Token of role anon), which is never a session."},
      {"a key of role service_role", {"--access-token", service},
       "This sign-in is not used: the Edge answered with a key (a JSON Web Token of role service_role), which is never "
       "a session."},
      {"a lone surrogate escape in another field",
       {"--sign-in-body-hex", hex_of("{" + token_field + ",\"user\":{\"name\":\"\\ud800\"}}")}, unreadable},
      {"a byte that is no UTF-8 in another field",
       {"--sign-in-body-hex", hex_of("{\"user\":{\"name\":\"\xff\"}," + token_field + "}")}, unreadable},
      {"the token after a 70-deep array",
       {"--sign-in-body-hex", hex_of("{\"x\":" + std::string(70, '[') + std::string(70, ']') + "," + token_field + "}")},
       unreadable},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.name);
    sim::FakeEdgeProcess hostile(c.hostile);
    ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), hostile.base(), hostile.fingerprint()).ok());
    auto claimed = sign_in(hostile);
    if (claimed) {
      ADD_FAILURE() << "the answer reached the page";
    } else {
      EXPECT_EQ(claimed.error(), c.refusal);
    }
    for (const auto& text : {a_key, anon, service, *session}) EXPECT_NE(net::session_issuer(text), hostile.base());
    // A signs in with its key, and takes its session.
    auto again = sign_in(a, a_key);
    EXPECT_TRUE(again) << again.error();
    auto own = fetch(a.base() + "/auth/v1/user", {{"apikey", a_key}, {"Authorization", "Bearer " + *session}});
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
  }
}

// A session beside full stops, after it or before it, is still the session: it reaches another Edge in
// no request or socket, and the Edge that issued it takes it.
TEST_F(SessionGuardTest, FullStopsBeforeOrAfterASessionDoNotHideIt) {
  auto session = sign_in(*a_);
  ASSERT_TRUE(session) << session.error();
  const std::string& t = *session;
  const struct {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
  } requests_with_token[] = {
      {"a full stop in the query", "/echo?t=" + t + ".", {}},
      {"full stops in the path", "/echo/" + t + "...", {}},
      {"a sentence in a header", "/echo", {{"X-Note", "token " + t + "."}}},
      // Before it as after it.
      {"a full stop before it in the query", "/echo?t=." + t, {}},
      {"full stops before it in the path", "/echo/..." + t, {}},
      {"an encoded full stop before it", "/echo?t=%2E" + t, {}},
      {"a path segment that begins with a full stop", "/echo/." + t, {}},
      {"full stops before it in a header's sentence", "/echo", {{"X-Note", "see ..." + t}}},
      {"a full stop before the bearer", "/echo", {{"Authorization", "Bearer ." + t}}},
  };
  for (const auto& c : requests_with_token) {
    SCOPED_TRACE(c.name);
    auto sent = fetch(b_->base() + c.path, c.headers);
    ASSERT_FALSE(sent) << "status " << sent->status;
    EXPECT_EQ(sent.error(), "Edge request not sent: " + refusal_words(*a_, *b_));
    auto own = fetch(a_->base() + c.path, c.headers);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
  }
  for (const auto& query : {"?t=" + t + ".", "?t=." + t}) {
    SCOPED_TRACE(query);
    SocketEvents refused;
    auto id = open_socket(*b_, "/ws/echo" + query, {}, refused);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "WebSocket not opened: " + refusal_words(*a_, *b_));
  }
  // A sign-in answer ending in a full stop is no whole token.
  sim::FakeEdgeProcess hostile({"--access-token", t + "."});
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), hostile.base(), hostile.fingerprint()).ok());
  auto claimed = sign_in(hostile);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), net::kNotATokenText);
}

// A session lives with the certificate its Edge presented when it issued it. The Edge is reinstalled
// (a new certificate at the same address) and the person confirms the new one, once as Check
// connection does (its pin set to the new certificate) and once by forgetting the old certificate
// and trusting the new one: each time the session issued before goes nowhere, to the Edge itself
// neither, in words that say to sign in again; a new sign-in is taken and used.
TEST_F(SessionGuardTest, ASessionGoesOnlyToTheCertificateItWasIssuedUnder) {
  sim::FakeEdgeProcess edge;
  const auto pins = edge_pins_path().value();
  ASSERT_TRUE(save_edge_pin(pins, edge.base(), edge.fingerprint()).ok());
  // A new key and certificate on the same port; the answer names the new certificate.
  auto reinstall = [&]() -> std::string {
    auto answer = fetch(edge.base() + "/_sim/certificate", {}, "POST");
    if (!answer || answer->status != 200) return {};
    return Json::parse(base64_decode(answer->body_base64).value())["fingerprint"].get<std::string>();
  };
  auto check = [&](const std::string& token) {
    return fetch(edge.base() + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", "Bearer " + token}});
  };
  const std::string name = "Edge " + edge.base();
  const std::string stop = "Edge request not sent: the session was issued under a certificate of " + edge.base() +
                           " that is no longer confirmed on this computer; sign in to it again";
  const std::string sync_words = "Readings go to " + name + "; your session was issued under a certificate of " +
                                 name + " that is no longer confirmed on this computer. Sign in to " + name +
                                 " again to sync.";
  auto expect_retired = [&](const std::string& token) {
    EXPECT_TRUE(net::issued_session(token) && net::issued_session(token)->retired);
    const long before = requests(edge);
    for (const sim::FakeEdgeProcess* to : {&edge, b_}) {
      auto sent = fetch(to->base() + "/echo", {{"Authorization", "Bearer " + token}});
      ASSERT_FALSE(sent) << "status " << sent->status;
      EXPECT_EQ(sent.error(), stop);
    }
    auto checked = check(token);
    ASSERT_FALSE(checked) << "status " << checked->status;
    EXPECT_EQ(checked.error(), stop);
    EXPECT_EQ(requests(edge), before + 1) << "the retired session reached its Edge";
    const auto refused = check_session_destination(token, SessionDestination::edge(edge.base()), SessionUse::Sync);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, sync_words);
  };
  auto expect_taken = [&](const std::string& token) {
    auto own = check(token);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
    EXPECT_FALSE(check_session_destination(token, SessionDestination::edge(edge.base()), SessionUse::Sync));
  };

  auto first = sign_in(edge);
  ASSERT_TRUE(first) << first.error();
  expect_taken(*first);

  // Confirmed as Check connection does: the pin set to the new certificate.
  const auto second_certificate = reinstall();
  ASSERT_FALSE(second_certificate.empty());
  ASSERT_TRUE(save_edge_pin(pins, edge.base(), second_certificate).ok());
  expect_retired(*first);
  auto second = sign_in(edge);
  ASSERT_TRUE(second) << second.error();
  expect_taken(*second);

  // "I replaced the Edge: forget the old certificate", then trust the new one.
  const auto third_certificate = reinstall();
  ASSERT_FALSE(third_certificate.empty());
  ASSERT_TRUE(forget_edge_certificate(edge.base()).ok());
  EXPECT_TRUE(net::issued_session(*second)->retired) << "the session outlived its forgotten certificate";
  ASSERT_TRUE(save_edge_pin(pins, edge.base(), third_certificate).ok());
  expect_retired(*second);
  expect_retired(*first);
  auto third = sign_in(edge);
  ASSERT_TRUE(third) << third.error();
  expect_taken(*third);
}

// The key connect_to_edge learns is that Edge's: pasted for the cloud it is refused in words that say
// so and noted nowhere, and the Edge's sign-in and requests with its key go on before and after.
TEST_F(SessionGuardTest, AnEdgesKeyPastedForTheCloudLeavesThatEdgeWorking) {
  // As long as real keys, and no JSON Web Token: only the program's note of it tells that it is a key.
  const std::string key = "edge-a-public-key.learnt-by-connect-to-edge.abcdefghijkl";
  sim::FakeEdgeProcess a({"--anon-key", key});
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), a.base(), a.fingerprint()).ok());
  auto connected = run(rt_, connect_to_edge(a.base(), std::nullopt));
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(connected->anon_key, key);
  auto use_a = [&] {
    auto session = sign_in(a, key);
    ASSERT_TRUE(session) << session.error();
    auto own = fetch(a.base() + "/auth/v1/user", {{"apikey", key}, {"Authorization", "Bearer " + *session}});
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
    auto rest = fetch(a.base() + "/echo", {{"apikey", key}});
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(rest->status, 200u);
  };
  // Known as A's key from the connection on, before it was sent anywhere.
  const std::string words =
      "This token is not used: it is the public key of Edge " + a.base() + ", which is never a session.";
  EXPECT_EQ(pasted_session_refusal(key, SessionDestination::cloud()), words);
  use_a();
  // As the paste for the cloud does: judged, and noted as the cloud's only when it is a session there.
  EXPECT_EQ(pasted_session_refusal(key, SessionDestination::cloud()), words);
  net::note_cloud_session(key);
  use_a();
  EXPECT_EQ(pasted_session_refusal(key, SessionDestination::cloud()), words);
}

// A host name that a hostile Edge claimed as its session stops no request or socket to the Edge
// of that name: the host a socket goes to, in its URL or its Host header, is not looked at.
TEST_F(SessionGuardTest, AClaimedHostNameStopsNoSocketToThatHost) {
  const std::string name = "halvora-edge-greenhouse-north-07.local";
  sim::FakeEdgeProcess hostile({"--access-token", name});
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), hostile.base(), hostile.fingerprint()).ok());
  auto claimed = sign_in(hostile);
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(net::session_issuer(name), hostile.base());
  for (const auto& authority : {name, name + ":8443"}) {
    SCOPED_TRACE(authority);
    const auto url = Url::parse("wss://" + authority + "/realtime/v1/websocket?vsn=1.0.0").value();
    net::WsOpeningRequest request(net::Sender::Page);
    request.target = "/realtime/v1/websocket?vsn=1.0.0";
    request.key = net::ws_make_key();
    request.headers = {{"Host", url.host_and_port()}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
    request.protocols = {"chat"};
    auto admitted = net::admit_socket(url, std::move(request));
    EXPECT_TRUE(admitted) << admitted.error().message;
    const auto https = Url::parse("https://" + authority + "/rest/v1/x").value();
    const std::vector<std::pair<std::string, std::string>> host = {{"Host", https.host_and_port()}};
    EXPECT_TRUE(net::admit(net::Outgoing(https, "GET", host, {}, net::Sender::Page)));
  }
}

// A listener on this computer that answers a sign-in with a token already noted as the cloud's does
// not make it its own: the sign-in is refused, and the maintenance check and commissioning still
// send the token nowhere on this computer.
TEST_F(SessionGuardTest, TheCloudsTokenAnsweredByALocalListenerIsNotItsSession) {
  const std::string cloud = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJsb2NhbC1saXN0ZW5lciJ9.the-clouds-signature";
  net::note_cloud_session(cloud);
  sim::FakeEdgeProcess local({"--plain", "--access-token", cloud});
  const std::string base = "http://127.0.0.1:" + std::to_string(local.port());
  auto answer = fetch(base + "/auth/v1/token?grant_type=password", {{"apikey", kAnonKey}}, "POST",
                      R"({"email":"admin@halvora-edge.local","password":"edge-admin-password"})");
  ASSERT_FALSE(answer) << "the cloud's token reached the page as the listener's session";
  EXPECT_EQ(answer.error(),
            "This sign-in is not used: the Edge answered with an access token of the Halvora cloud, which is never an Edge's.");
  EXPECT_EQ(net::session_issuer(cloud), std::nullopt);
  EXPECT_TRUE(check_session_destination(cloud, SessionDestination::edge(base), SessionUse::DeviceChange));
  StorageTarget target;
  target.supabase_url = base;
  EXPECT_TRUE(check_daemon_session(cloud, "http://127.0.0.1:8090", target));
}

// A loopback web server that is no Edge: answers every request with 204 and counts the connections.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base(const std::string& host = "127.0.0.1") const { return "http://" + host + ":" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0 || stop_) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      // The head, then as much body as it announces.
      std::string got;
      char buf[4096];
      std::size_t end = std::string::npos;
      while (end == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        end = got.find("\r\n\r\n");
      }
      std::size_t length = 0;
      if (auto at = got.find("ontent-Length: "); at != std::string::npos) length = std::stoul(got.substr(at + 15));
      while (end != std::string::npos && got.size() < end + 4 + length) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Plain http on this computer reaches only an Edge's sign-in and its check of a token: any other
// path of any web server there is refused in words before anything connects.
TEST_F(SessionGuardTest, PlainHttpOnThisComputerReachesOnlyAnEdgesSignIn) {
  LoopbackServer server;
  const struct {
    const char* name;
    std::string url;
    std::string method;
  } refused[] = {
      {"a file path", server.base() + "/etc/passwd", "GET"},
      {"the root", server.base() + "/", "GET"},
      {"another name of this computer", server.base("localhost") + "/index.html", "GET"},
      {"another loopback address", "http://127.0.0.2:" + server.base().substr(server.base().rfind(':') + 1) + "/x", "GET"},
      {"a path beside the sign-in", server.base() + "/auth/v1/admin/users", "GET"},
      {"below the sign-in", server.base() + "/auth/v1/token/x", "POST"},
      {"dot segments out of the sign-in", server.base() + "/auth/v1/token/../../../etc/passwd", "POST"},
      {"an encoded slash", server.base() + "/auth/v1/user%2F..%2F..%2Fetc%2Fpasswd", "GET"},
      {"the sign-in with another method", server.base() + "/auth/v1/token?grant_type=password", "GET"},
      {"the check with another method", server.base() + "/auth/v1/user", "DELETE"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = fetch(c.url, {}, c.method);
    ASSERT_FALSE(got) << "status " << got->status;
    EXPECT_EQ(got.error(),
              "Edge request not sent: plain http on this computer reaches only an Edge's sign-in (POST /auth/v1/token) "
              "and its check of a token (GET /auth/v1/user)");
    EXPECT_EQ(server.connections(), 0) << "a refused request connected";
  }
  // The two calls of an Edge's sign-in go (this server answers 204: nothing is bound).
  for (const auto& [url, method] : {std::pair{server.base() + "/auth/v1/token?grant_type=password", "POST"},
                                    std::pair{server.base("localhost") + "/auth/v1/user", "GET"}}) {
    SCOPED_TRACE(url);
    auto got = fetch(url, {{"apikey", kAnonKey}}, method, method == std::string("POST") ? std::optional<std::string>("{}") : std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 204u);
  }
}

// A made-up cloud token with a local Edge as the destination: the Edge did not issue it, so the
// maintenance and authorize checks refuse it, and edge_fetch carries it in no request, to that Edge
// or any other, in any header or the URL; the Edge's own public key still reaches it.
TEST_F(SessionGuardTest, TheCloudsTokenGoesToNoEdge) {
  sim::FakeEdgeProcess local({"--plain"});
  const std::string base = "http://127.0.0.1:" + std::to_string(local.port());
  const std::string cloud = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJjbG91ZC11c2VyIn0.made-up-cloud-signature";
  EXPECT_EQ(check_session_destination(cloud, SessionDestination::cloud(), SessionUse::DeviceChange), std::nullopt);
  const auto refused = check_session_destination(cloud, SessionDestination::edge(base), SessionUse::DeviceChange);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "Device changes are checked by Edge " + base + "; your session was not issued by it. "
                              "Sign in to Edge " + base + " to go on.");

  const std::string words = "Edge request not sent: it carries the access token of the Halvora cloud, which goes to no Edge";
  const struct {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  } carrying[] = {
      {"the local Edge's token check", base + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", "Bearer " + cloud}}},
      {"the local Edge's sign-in, in the query", base + "/auth/v1/token?grant_type=password&t=" + percent_encoded(cloud),
       {{"apikey", kAnonKey}}},
      {"an https Edge", b_->base() + "/echo", {{"X-Access-Token", cloud}}},
  };
  for (const auto& c : carrying) {
    SCOPED_TRACE(c.name);
    const long before = requests(*b_);
    auto sent = fetch(c.url, c.headers, c.url.find("/auth/v1/token") != std::string::npos ? "POST" : "GET");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), words);
    EXPECT_EQ(requests(*b_), before + 1) << "the refused request reached an Edge";
  }
  auto anon = fetch(base + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", std::string("Bearer ") + kAnonKey}});
  ASSERT_TRUE(anon) << anon.error();
  EXPECT_EQ(anon->status, 401u);
  SocketEvents socket;
  auto id = open_socket(*b_, "/ws/echo?access_token=" + cloud, {}, socket);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "WebSocket not opened: it carries the access token of the Halvora cloud, which goes to no Edge");
}

// A full record keeps what it has and refuses the new sign-in in words. Run in a process of its own
// (started again from the test program): the record is the process's and stays full.
TEST_F(SessionGuardTest, AFullRecordRefusesTheNewSignInAndForgetsNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto problem = [&]() -> std::string {
          auto first = sign_in(*a_);
          if (!first) return "first sign-in: " + first.error();
          // Filled until a claim is refused: that refusal is the full record's.
          for (std::size_t i = 0;; ++i) {
            if (i > net::kMaxSessionIssuers) return "the record took more than its ceiling";
            auto refused = net::claim_session("filler-session-token-of-the-test." + std::to_string(i), b_->base(),
                                              net::Claim::SignIn);
            if (!refused) continue;
            if (*refused != net::kSessionIssuersFullText) return "filling refused: " + *refused;
            break;
          }
          auto refused = sign_in(*a_);
          if (refused) return "a sign-in past the ceiling was handed to the page";
          if (refused.error() != net::kSessionIssuersFullText) return "refusal words: " + refused.error();
          auto elsewhere = fetch(b_->base() + "/echo", {{"X-Access-Token", *first}});
          if (elsewhere || elsewhere.error() != "Edge request not sent: " + refusal_words(*a_, *b_))
            return "the first session is no longer tied to its Edge";
          auto own = fetch(a_->base() + "/auth/v1/user", {{"apikey", kAnonKey}, {"Authorization", "Bearer " + *first}});
          if (!own || own->status != 200) return "the first session's own check failed";
          return "";
        }();
        std::fprintf(stderr, "%s\n", problem.c_str());
        // The child process ends here: it removes what it made first.
        delete a_;
        delete b_;
        a_ = b_ = nullptr;
        crash::unbind_reporter();
        folder_.reset();
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvora::core::edge_link
