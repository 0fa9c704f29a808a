// A session's token goes only to the server that issued it: the record of issuers, the HTTP layer's
// guard (nothing sent, no connection made) and the commands' check with its words.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/edge_link/storage_target.hpp"
#include "core/net/http_client.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/session_refusals.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::core::edge_link {
namespace {

using halvora::test::percent_encoded;

// As long as a real session's token is at least: shorter ones are not bound.
std::string long_token(std::string_view name) { return std::string(name) + ".eyJzdWIiOiJ1MSJ9.signature-part"; }

// Each test binds tokens of its own: the record is process-wide and keeps its first bindings.
std::string fresh_token(std::string_view name) {
  static int n = 0;
  return long_token(std::string(name) + "." + std::to_string(++n));
}

TEST(SessionIssuers, FirstBindingWinsAndOnlyDigestsAreKept) {
  const auto a = fresh_token("a");
  EXPECT_FALSE(net::session_issuer(a));
  net::claim_session(a, "https://10.0.0.1:8443", net::Claim::SignIn);
  net::claim_session(a, "https://10.0.0.2:8443", net::Claim::SignIn);
  EXPECT_EQ(net::session_issuer(a), "https://10.0.0.1:8443");
  EXPECT_FALSE(net::session_issuer(a + "x"));
  net::claim_session("", "https://10.0.0.1:8443", net::Claim::SignIn);
  EXPECT_FALSE(net::session_issuer(""));
}

// The record is looked at through a table of its own, so that its ceiling can be small.
TEST(SessionIssuers, AFullRecordRefusesNewTokensAndForgetsNone) {
  net::SessionIssuerTable table(3);
  EXPECT_TRUE(table.empty());
  const std::string first = long_token("first"), fourth = long_token("fourth");
  for (const auto& token : {first, long_token("second"), long_token("third")})
    EXPECT_TRUE(table.bind(token, "https://10.0.0.1:8443")) << token;
  EXPECT_FALSE(table.bind(fourth, "https://10.0.0.2:8443"));
  EXPECT_FALSE(table.issuer(fourth));
  EXPECT_EQ(table.size(), 3u);
  // A token already bound is no new binding; every first one is still known.
  EXPECT_TRUE(table.bind(first, "https://10.0.0.2:8443"));
  for (const auto& token : {first, long_token("second"), long_token("third")})
    EXPECT_EQ(table.issuer(token), "https://10.0.0.1:8443") << token;
  EXPECT_EQ(table.issued_elsewhere("https://10.0.0.2:8443", "Bearer " + first), "https://10.0.0.1:8443");
}

// A recorded token is found where it stands whole: between characters that cannot be part of a
// token, never as a piece of a longer token, a word or an address.
TEST(SessionIssuers, BoundTokensAreFoundWhereTheyStandWhole) {
  net::SessionIssuerTable table;
  const std::string a = "eyJhbGciOi.aaaa-bbbb_cccc.dddd-eeee.sig";  // three tokens of two lengths
  const std::string a2 = "eyJhbGciOi.aaaa-bbbb_cccc.dddd-eeef.sig";
  const std::string b = "other.token.of-another-length.sig";
  const std::string here = "https://10.0.0.1:8443";
  const std::string there = "https://10.0.0.2:8443";
  EXPECT_FALSE(table.issued_elsewhere(here, a)) << "nothing bound";
  table.bind(a, there);
  table.bind(a2, here);
  table.bind(b, there);
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {a, true},
      {"Bearer " + a, true},
      {"Bearer=" + a + ";", true},
      {"\"" + a + "\"", true},
      {"/path/" + a, true},
      {"/path/" + a + "/more", true},
      {"?a=1&t=" + b + "&x=2", true},
      {"#access_token=" + a, true},
      // Full stops before it hide it no more than after it.
      {"." + a, true},
      {"?t=." + a, true},
      {"/x/..." + a, true},
      {"?t=%2E" + a, true},
      {"/." + a + "/x", true},
      {"see ..." + a + ".", true},
      {"Bearer ." + a, true},
      {"?t=" + percent_encoded(a), true},
      {"?t=" + a.substr(0, 10) + "%2e" + a.substr(11), true},  // partly encoded
      {"x" + a + "x", false},                                   // run together with other letters
      {a + ".evil.example", false},                             // a piece of a longer token or a host name
      {"us." + a, false},
      {a + "-x", false},
      {a + "~", false},
      {a.substr(0, a.size() - 1), false},  // a part of the token
      {a.substr(1), false},
      {a.substr(0, a.find('.')), false},   // its first segment, which a longer token also begins with
      {a2, false},                         // this origin's own token
      {"Bearer " + a2 + " and more", false},
      {"", false},
      {"short", false},
      {"%", false},
      {"%4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(table.issued_elsewhere(here, c.text).has_value(), c.found) << c.text;
  // Several texts: any one of them counts.
  EXPECT_EQ(table.issued_elsewhere(here, {"GET", "/x", "apikey", b}), there);
  EXPECT_FALSE(table.issued_elsewhere(there, {a, b}));
}

// A token too short to be a session would be found in nearly every request and link ("eyJ" begins
// every JSON Web Token): it is not bound, and so stops nothing.
TEST(SessionIssuers, OnlyWholeTokensOfASessionsLengthAreBound) {
  net::SessionIssuerTable table;
  const std::string floor(net::kMinSessionTokenLength, 'x');
  const struct {
    std::string token;
    bool bound;
  } cases[] = {
      {"eyJ", false},
      {"/", false},
      {"Bearer", false},
      {floor.substr(1), false},
      {floor, true},
      {long_token("real"), true},
      {"https://127.0.0.1:43210/auth/v1/", false},  // pieces of addresses
      {".cloudfunctions.net/HalvoraQelApi07052026/", false},
      {"Bearer " + long_token("with-a-scheme"), false},
      {"\"" + long_token("quoted") + "\"", false},
      {"." + long_token("a-full-stop-before"), false},  // no token begins with one
      {long_token("a-full-stop-after") + ".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.bind(c.token, "https://10.0.0.1:8443"), c.bound) << c.token;
    EXPECT_EQ(table.issuer(c.token).has_value(), c.bound) << c.token;
  }
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.issued_elsewhere("https://10.0.0.2:8443", {"/auth/v1/user", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.x"}));
}

// What a pasted text holds: the issuer of the text as a whole, or of a token within it.
TEST(SessionIssuers, TheIssuerOfATokenWithinAPastedText) {
  net::SessionIssuerTable table;
  const std::string a = long_token("pasted-a");
  table.bind(a, "https://10.0.0.1:8443");
  const struct {
    std::string text;
    std::optional<std::string> issuer;
  } cases[] = {
      {a, "https://10.0.0.1:8443"},
      {"\"" + a + "\"", "https://10.0.0.1:8443"},
      {"'" + a + "'", "https://10.0.0.1:8443"},
      {"Bearer " + a, "https://10.0.0.1:8443"},
      {"{\"access_token\":\"" + a + "\"}", "https://10.0.0.1:8443"},
      {percent_encoded(a), "https://10.0.0.1:8443"},
      {a.substr(1), std::nullopt},
      {long_token("pasted-b"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table.issuer_within(c.text), c.issuer) << c.text;
}

// A token handed over as the cloud's is known as such, unless an Edge issued it or a token an Edge
// issued lies within it; links and Edge requests look for both kinds.
TEST(SessionIssuers, CloudTokensAreKnownApartFromTheEdges) {
  const auto edge = fresh_token("edge-session");
  ASSERT_FALSE(net::claim_session(edge, "https://10.0.0.1:8443", net::Claim::SignIn));
  const auto cloud = fresh_token("cloud-session");
  const auto quoted_edge = "\"" + edge + "\"";
  for (const auto& token : {cloud, edge, quoted_edge, std::string("eyJ")}) net::note_cloud_session(token);
  // What a server's claim of each answers: the cloud's words only for the cloud's token.
  const std::string elsewhere = "https://10.0.0.9:8443";
  EXPECT_EQ(net::claim_session(cloud, elsewhere, net::Claim::SignIn), std::string(net::kCloudTokenClaimedText));
  EXPECT_EQ(net::claim_session(edge, elsewhere, net::Claim::SignIn),
            "This sign-in is not used: the Edge answered with a session that https://10.0.0.1:8443 issued.");
  EXPECT_TRUE(net::carries_known_session({"https://x.example/?t=" + cloud}));
  EXPECT_TRUE(net::carries_known_session({"a", "https://x.example/#" + percent_encoded(edge)}));
  EXPECT_FALSE(net::carries_known_session({"https://x.example/?t=" + fresh_token("unknown")}));
}

// The page's check of a token binds the token of an Authorization value "Bearer T" (the scheme in any
// letter case, spaces and tabs around it), and of no other value.
TEST(SessionIssuers, ATokenCheckBindsTheBearerOfItsAuthorizationValue) {
  const std::string edge = "https://10.0.0.3:8443";
  const auto url = Url::parse(edge + "/auth/v1/user").value();
  const struct {
    const char* before;  // the value is `before`, the token, `after`; no token where both are empty
    const char* after;
    bool bound;
  } cases[] = {
      {"Bearer ", "", true},  {"bearer ", "", true},     {"BEARER  ", " ", true}, {" bEaReR\t", "", true},
      {"Basic ", "", false},  {"Bearer", "", false},     {"Bearer   ", "", false}, {"Token Bearer ", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const bool with_token = std::string_view(c.before) != "Bearer" && std::string_view(c.before) != "Bearer   " &&
                            !(std::string_view(c.before).empty() && std::string_view(c.after).empty());
    const auto token = fresh_token("checked");
    const std::string value = std::string(c.before) + (with_token ? token : "") + c.after;
    SCOPED_TRACE(value);
    const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", value}};
    auto admitted = net::admit(net::Outgoing(url, "GET", headers, {}, net::Sender::Page));
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->watches_answer(), c.bound);
    if (admitted->watches_answer()) {
      EXPECT_EQ(admitted->on_answer(200, "{}", false), std::nullopt);
    }
    EXPECT_EQ(net::session_issuer(token), c.bound ? std::optional(edge) : std::nullopt);
  }
  // Run together with its scheme, the token is no bearer.
  const auto together = fresh_token("together");
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer" + together}};
  auto admitted = net::admit(net::Outgoing(url, "GET", headers, {}, net::Sender::Page));
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(admitted->watches_answer());
}

// A loopback listener that counts the connections it accepts and answers each with 204.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a connection waits to be accepted right now; one that does is answered and closed.
  bool serve_waiting() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::close(c);
    return true;
  }
  // Answers one connection on a thread of its own (for requests that wait for the answer).
  std::thread serve_one() {
    return std::thread([this] {
      pollfd p{fd_, POLLIN, 5000};
      if (::poll(&p, 1, 5000) == 1) serve_waiting();
    });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

net::HttpRequest with_authorization(std::string url, std::string name, std::string value) {
  net::HttpRequest r(net::Sender::Program);
  r.url = std::move(url);
  r.headers = {{"Accept", "*/*"}, {std::move(name), std::move(value)}};
  return r;
}

TEST(SessionGuard, ABoundTokenGoesOnlyToItsOwnOrigin) {
  Listener here;
  const auto elsewhere = fresh_token("elsewhere");
  const auto own = fresh_token("own");
  const auto unbound = fresh_token("unbound");
  net::claim_session(elsewhere, "https://10.0.0.2:8443", net::Claim::SignIn);
  net::claim_session(own, here.origin(), net::Claim::SignIn);
  const struct {
    const char* name;
    std::string header;
    std::string value;
    bool sent;
    std::string path = "/x";
  } cases[] = {
      {"another Edge's token", "Authorization", "Bearer " + elsewhere, false},
      {"header name and scheme in other letter cases", "AUTHORIZATION", "bEARER " + elsewhere, false},
      {"spaces around the token", "authorization", "Bearer   " + elsewhere + " ", false},
      {"a comma after the token", "Authorization", "Bearer " + elsewhere + ",", false},
      {"a word after the token", "Authorization", "Bearer " + elsewhere + " x", false},
      {"another scheme", "Authorization", "Token " + elsewhere, false},
      {"another scheme, Basic", "Authorization", "Basic " + elsewhere, false},
      {"the token quoted", "Authorization", "Bearer \"" + elsewhere + "\"", false},
      {"an access token header", "X-Access-Token", elsewhere, false},
      {"the key header", "apikey", elsewhere, false},
      {"the token as a header's name", elsewhere, "1", false},
      {"the query", "Accept-Language", "en", false, "/x?access_token=" + elsewhere},
      {"the query, percent-encoded", "Accept-Language", "en", false, "/x?access_token=" + percent_encoded(elsewhere)},
      {"the path", "Accept-Language", "en", false, "/sessions/" + elsewhere + "/x"},
      {"the path, percent-encoded", "Accept-Language", "en", false, "/" + percent_encoded(elsewhere)},
      {"this origin's own token", "Authorization", "Bearer " + own, true},
      {"this origin's own token in the query", "X-Access-Token", own, true, "/x?access_token=" + own},
      {"a token no Edge issued", "Authorization", "Bearer " + unbound, true},
      {"a token no Edge issued in the query", "Accept", "*/*", true, "/x?access_token=" + unbound},
      {"no token at all", "Accept-Language", "en", true, "/x?q=1"},
      {"a part of the token", "apikey", elsewhere.substr(1), true},
  };
  async::Runtime rt{1, 1};
  auto client = net::HttpClient::create().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three ways a request is made.
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(way);
      std::thread server;
      if (c.sent) server = here.serve_one();
      auto request = with_authorization(here.origin() + c.path, c.header, c.value);
      Result<net::HttpResponse, net::HttpError> got =
          way == 0   ? test::run(rt, client->send(std::move(request)))
          : way == 1 ? client->send_blocking(std::move(request))
                     : net::http_request_blocking(std::move(request), std::chrono::seconds(5));
      if (server.joinable()) server.join();
      if (c.sent) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->status, 204u);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, net::HttpErrorKind::SessionElsewhere);
        EXPECT_EQ(got.error().message, "the session was issued by https://10.0.0.2:8443 and is not sent to " + here.origin());
        EXPECT_FALSE(here.serve_waiting()) << "a refused request opened a connection";
      }
    }
  }
}

// Forgetting is no permission: many later sign-ins elsewhere leave the first binding in place.
TEST(SessionGuard, ATokenStaysTiedAfterThreeHundredOtherSignIns) {
  Listener here;
  const auto first = fresh_token("first-session");
  net::claim_session(first, "https://10.0.0.2:8443", net::Claim::SignIn);
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(net::claim_session(fresh_token("later-session"), here.origin(), net::Claim::SignIn));
  EXPECT_EQ(net::session_issuer(first), "https://10.0.0.2:8443");
  auto got = net::http_request_blocking(with_authorization(here.origin() + "/x", "Authorization", "Bearer " + first),
                                        std::chrono::seconds(5));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::HttpErrorKind::SessionElsewhere) << got.error().message;
  EXPECT_FALSE(here.serve_waiting()) << "a refused request opened a connection";
}

TEST(SessionGuard, TheOriginIsComparedWholeAndSecondHeadersCount) {
  Listener here;
  const std::string port = here.origin().substr(here.origin().rfind(':') + 1);
  // The same host and port over https is another origin; so is another name of this computer.
  const auto over_https = fresh_token("https");
  const auto by_name = fresh_token("localhost");
  net::claim_session(over_https, "https://127.0.0.1:" + port, net::Claim::SignIn);
  net::claim_session(by_name, "http://localhost:" + port, net::Claim::SignIn);
  for (const auto& token : {over_https, by_name}) {
    auto got = net::http_request_blocking(with_authorization(here.origin() + "/", "Authorization", "Bearer " + token),
                                          std::chrono::seconds(5));
    ASSERT_FALSE(got) << token;
    EXPECT_EQ(got.error().kind, net::HttpErrorKind::SessionElsewhere);
  }
  // A second Authorization header is looked at too.
  auto request = with_authorization(here.origin() + "/", "Authorization", "Bearer " + by_name);
  request.headers.insert(request.headers.begin(), {"Authorization", "Basic x"});
  auto got = net::http_request_blocking(std::move(request), std::chrono::seconds(5));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::HttpErrorKind::SessionElsewhere);
  EXPECT_FALSE(here.serve_waiting());
}

// One name per Edge on every screen and dialog: never "Edge Edge ...".
TEST(EdgeName, TheSavedNameOrTheOrigin) {
  const std::string origin = "https://10.0.0.2:8443";
  const struct {
    std::optional<std::string> saved;
    std::string name;
  } cases[] = {
      {"Edge A main greenhouse", "Edge A main greenhouse"},
      {"  edge north  ", "edge north"},
      {"EDGE", "EDGE"},
      {"Edge\tsouth", "Edge\tsouth"},
      {"Greenhouse A", "Edge Greenhouse A"},
      {"Edgewood farm", "Edge Edgewood farm"},
      {"Edge-1", "Edge Edge-1"},
      {" North site ", "Edge North site"},
      {"", "Edge https://10.0.0.2:8443"},
      {"   ", "Edge https://10.0.0.2:8443"},
      {std::nullopt, "Edge https://10.0.0.2:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(edge_name(origin, c.saved), c.name) << c.saved.value_or("(not saved)");
  // The refusal's words use the same name.
  const auto b = fresh_token("named-edge");
  net::claim_session(b, origin, net::Claim::SignIn);
  const EdgeNameLookup names = [](std::string_view o) -> std::optional<std::string> {
    if (o == "https://10.0.0.1:8443") return "Edge A main greenhouse";
    return "edge b";
  };
  const auto got = session_destination_refusal(b, SessionDestination::edge("https://10.0.0.1:8443"), SessionUse::Sync, names);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message,
            "Readings go to Edge A main greenhouse; you are signed in to edge b. Sign in to Edge A main greenhouse to "
            "sync.");
}

const EdgeNameLookup kNames = [](std::string_view origin) -> std::optional<std::string> {
  if (origin == "https://10.0.0.1:8443") return "Greenhouse A";
  if (origin == "https://10.0.0.2:8443") return "Greenhouse B";
  return std::nullopt;
};

TEST(SessionDestinationCheck, Table) {
  const auto a = fresh_token("signed-in-to-a");
  const auto b = fresh_token("signed-in-to-b");
  const auto local = fresh_token("signed-in-locally");
  const auto unbound = fresh_token("pasted");
  const auto retired = fresh_token("signed-in-to-a-before-its-certificate-changed");
  net::claim_session(a, "https://10.0.0.1:8443", net::Claim::SignIn);
  net::claim_session(b, "https://10.0.0.2:8443", net::Claim::SignIn);
  net::claim_session(local, "http://localhost:8000", net::Claim::SignIn);
  net::claim_session(retired, "https://10.0.0.1:8443", net::Claim::SignIn, std::string(64, 'a'));
  net::note_confirmed_certificate("https://10.0.0.1:8443", std::string(64, 'b'));
  const auto edge_a = SessionDestination::edge("https://10.0.0.1:8443");
  const auto edge_c = SessionDestination::edge("https://10.0.0.3:8443");  // no saved name
  const auto plain_local = SessionDestination::edge("http://localhost:8000");
  const auto plain_remote = SessionDestination::edge("http://10.0.0.4:8000");
  using U = SessionUse;
  const struct {
    const char* name;
    std::string token;
    SessionDestination destination;
    SessionUse use;
    std::optional<std::string> words;  // nothing: allowed
    std::string destination_data;
    std::optional<std::string> server_data;
  } cases[] = {
      {"the Edge's own session", a, edge_a, U::Sync, {}, {}, {}},
      {"surrounding white space", "\t" + a + "\n", edge_a, U::Sync, {}, {}, {}},
      {"another Edge's session", b, edge_a, U::Sync,
       "Readings go to Edge Greenhouse A; you are signed in to Edge Greenhouse B. Sign in to Edge Greenhouse A to sync.",
       "https://10.0.0.1:8443", "https://10.0.0.2:8443"},
      {"another Edge's session, device change", b, edge_a, U::DeviceChange,
       "Device changes are checked by Edge Greenhouse A; you are signed in to Edge Greenhouse B. Sign in to Edge "
       "Greenhouse A to go on.",
       "https://10.0.0.1:8443", "https://10.0.0.2:8443"},
      {"an Edge without a saved name", a, edge_c, U::Sync,
       "Readings go to Edge https://10.0.0.3:8443; you are signed in to Edge Greenhouse A. Sign in to Edge "
       "https://10.0.0.3:8443 to sync.",
       "https://10.0.0.3:8443", "https://10.0.0.1:8443"},
      {"a session no Edge issued, https Edge", unbound, edge_a, U::Sync,
       "Readings go to Edge Greenhouse A; your session was not issued by it. Sign in to Edge Greenhouse A to sync.",
       "https://10.0.0.1:8443", std::nullopt},
      {"a session no Edge issued, device change", unbound, edge_c, U::DeviceChange,
       "Device changes are checked by Edge https://10.0.0.3:8443; your session was not issued by it. Sign in to Edge "
       "https://10.0.0.3:8443 to go on.",
       "https://10.0.0.3:8443", std::nullopt},
      // Sign-ins to an Edge on this computer go through the program like any other: it too takes only
      // the sessions it issued.
      {"a session no Edge issued, plain http on this computer", unbound, plain_local, U::Sync,
       "Readings go to Edge http://localhost:8000; your session was not issued by it. Sign in to Edge "
       "http://localhost:8000 to sync.",
       "http://localhost:8000", std::nullopt},
      {"a session no Edge issued, plain http on this computer, device change", unbound, plain_local, U::DeviceChange,
       "Device changes are checked by Edge http://localhost:8000; your session was not issued by it. Sign in to Edge "
       "http://localhost:8000 to go on.",
       "http://localhost:8000", std::nullopt},
      {"another Edge's session, plain http on this computer", b, plain_local, U::Sync,
       "Readings go to Edge http://localhost:8000; you are signed in to Edge Greenhouse B. Sign in to Edge "
       "http://localhost:8000 to sync.",
       "http://localhost:8000", "https://10.0.0.2:8443"},
      {"the local Edge's own session", local, plain_local, U::Sync, {}, {}, {}},
      {"a session no Edge issued, plain http elsewhere", unbound, plain_remote, U::Sync,
       "Readings go to Edge http://10.0.0.4:8000; your session was not issued by it. Sign in to Edge "
       "http://10.0.0.4:8000 to sync.",
       "http://10.0.0.4:8000", std::nullopt},
      {"the cloud, a session no Edge issued", unbound, SessionDestination::cloud(), U::Sync, {}, {}, {}},
      {"the cloud, an Edge's session", b, SessionDestination::cloud(), U::Sync,
       "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse B. Use an access token of the Halvora "
       "cloud to sync.",
       "cloud", "https://10.0.0.2:8443"},
      {"the cloud, an Edge's session, device change", local, SessionDestination::cloud(), U::DeviceChange,
       "Device changes are checked by the Halvora cloud; you are signed in to Edge http://localhost:8000. Use an "
       "access token of the Halvora cloud to go on.",
       "cloud", "http://localhost:8000"},
      // Its Edge's certificate was set anew or forgotten since it was issued.
      {"the Edge's session under a certificate no longer confirmed", retired, edge_a, U::Sync,
       "Readings go to Edge Greenhouse A; your session was issued under a certificate of Edge Greenhouse A that is no "
       "longer confirmed on this computer. Sign in to Edge Greenhouse A again to sync.",
       "https://10.0.0.1:8443", "https://10.0.0.1:8443"},
      {"the Edge's session under a certificate no longer confirmed, device change", retired, edge_a, U::DeviceChange,
       "Device changes are checked by Edge Greenhouse A; your session was issued under a certificate of Edge "
       "Greenhouse A that is no longer confirmed on this computer. Sign in to Edge Greenhouse A again to go on.",
       "https://10.0.0.1:8443", "https://10.0.0.1:8443"},
      {"that session, for another Edge", retired, edge_c, U::Sync,
       "Readings go to Edge https://10.0.0.3:8443; you are signed in to Edge Greenhouse A. Sign in to Edge "
       "https://10.0.0.3:8443 to sync.",
       "https://10.0.0.3:8443", "https://10.0.0.1:8443"},
      {"that session, for the cloud", retired, SessionDestination::cloud(), U::Sync,
       "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse A. Use an access token of the Halvora "
       "cloud to sync.",
       "cloud", "https://10.0.0.1:8443"},
      {"a session signed in to it before, not touched by the certificate", a, edge_a, U::DeviceChange, {}, {}, {}},
      {"nowhere chosen", b, SessionDestination{}, U::Sync, {}, {}, {}},
      {"no session", "  ", edge_a, U::Sync, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = session_destination_refusal(c.token, c.destination, c.use, kNames);
    ASSERT_EQ(got.has_value(), c.words.has_value()) << (got ? got->message : "allowed");
    if (!got) continue;
    EXPECT_EQ(got->message, *c.words);
    EXPECT_EQ(got->destination, c.destination_data);
    EXPECT_EQ(got->session_server, c.server_data);
  }
}

TEST(SessionDestinationCheck, DaemonOnTheEdgesComputer) {
  const auto local = fresh_token("local-edge");
  const auto v6 = fresh_token("v6-edge");
  const auto remote = fresh_token("remote-edge");
  const auto unbound = fresh_token("pasted");
  net::claim_session(local, "https://localhost:8443", net::Claim::SignIn);
  net::claim_session(v6, "https://[::1]:8443", net::Claim::SignIn);
  net::claim_session(remote, "https://10.0.0.2:8443", net::Claim::SignIn);
  const auto retired = fresh_token("local-edge-before-its-certificate-changed");
  net::claim_session(retired, "https://localhost:8443", net::Claim::SignIn, std::string(64, 'a'));
  net::note_confirmed_certificate("https://localhost:8443", std::nullopt);
  const auto saved = [] { return std::vector<std::string>{"https://10.0.0.2:8443", "https://127.0.0.1:8443"}; };
  StorageTarget target;
  target.supabase_url = "https://10.0.0.1:8443";
  const struct {
    const char* name;
    std::string token;
    std::string daemon;
    std::optional<std::string> words;
  } cases[] = {
      {"loopback names count as one", local, "http://127.0.0.1:9090", {}},
      {"IPv6 loopback", v6, "http://localhost:9090", {}},
      {"same host text", remote, "https://10.0.0.2:9090", {}},
      {"a daemon URL with a path", remote, "https://10.0.0.2:9090/device-api/", {}},
      {"an Edge on another computer", remote, "http://127.0.0.1:9090",
       "Device changes are checked by Edge https://127.0.0.1:8443; you are signed in to Edge Greenhouse B. Sign in "
       "to Edge https://127.0.0.1:8443 to go on."},
      {"a session no Edge issued, daemon on this computer", unbound, "http://127.0.0.1:9090",
       "Device changes are checked by Edge https://127.0.0.1:8443; your session was not issued by it. Sign in to "
       "Edge https://127.0.0.1:8443 to go on."},
      {"a session no Edge issued, daemon elsewhere", unbound, "https://10.0.0.1:9090",
       "Device changes are checked by Edge Greenhouse A; your session was not issued by it. Sign in to Edge "
       "Greenhouse A to go on."},
      {"the local Edge's session under a certificate no longer confirmed", retired, "http://127.0.0.1:9090",
       "Device changes are checked by Edge https://localhost:8443; your session was issued under a certificate of "
       "Edge https://localhost:8443 that is no longer confirmed on this computer. Sign in to Edge "
       "https://localhost:8443 again to go on."},
      {"the local Edge's session, daemon elsewhere", local, "https://10.0.0.5:9090",
       "Device changes are checked by Edge https://10.0.0.5:9090; you are signed in to Edge https://localhost:8443. "
       "Sign in to Edge https://10.0.0.5:9090 to go on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = daemon_session_refusal(c.token, c.daemon, target, kNames, saved);
    ASSERT_EQ(got.has_value(), c.words.has_value()) << (got ? got->message : "allowed");
    if (got) {
      EXPECT_EQ(got->message, *c.words);
    }
  }
}

// Every text pasted as a session is judged by the guard's one rule, for the server it is pasted for;
// the words name what it is, with the Edges' saved names, and nothing is noted for a refused one.
TEST(PastedSession, OneRuleForEveryTextOfferedAsASession) {
  const std::string a = "https://10.0.7.1:8443", b = "https://10.0.7.2:8443";
  const EdgeNameLookup names = [&](std::string_view origin) -> std::optional<std::string> {
    if (origin == a) return "Greenhouse A";
    if (origin == b) return "Greenhouse B";
    return std::nullopt;
  };
  const auto admit = [](const std::string& url, std::string name, std::string value) {
    const auto parsed = Url::parse(url).value();
    const std::vector<std::pair<std::string, std::string>> headers = {{std::move(name), std::move(value)}};
    return net::admit(net::Outgoing(parsed, "GET", headers, {}, net::Sender::Program)).ok();
  };
  const std::string cloud_url = "https://us-central1-halvora-test." + std::string(net::cloud_functions_domain()) + "/fn";
  const auto key_a = fresh_token("public-key-of-edge-a");
  net::note_edge_key(key_a, a);
  const auto key_twice = fresh_token("a-key-of-two-edges");
  net::note_edge_key(key_twice, a);
  net::note_edge_key(key_twice, b);
  // {"role":"anon"} and {"role":"service_role"}
  const std::string anon = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.a-made-up-signature-of-a-pasted-key";
  const std::string service = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZV9yb2xlIn0.a-made-up-signature-pasted";
  const auto session_b = fresh_token("session-of-b");
  ASSERT_FALSE(net::claim_session(session_b, b, net::Claim::SignIn));
  const auto retired_a = fresh_token("session-of-a-under-its-old-certificate");
  ASSERT_FALSE(net::claim_session(retired_a, a, net::Claim::SignIn, std::string(64, 'a')));
  net::note_confirmed_certificate(a, std::string(64, 'b'));
  const auto session_a = fresh_token("session-of-a");
  ASSERT_FALSE(net::claim_session(session_a, a, net::Claim::SignIn, std::string(64, 'b')));
  const auto cloud = fresh_token("the-clouds");
  net::note_cloud_session(cloud);
  const auto sent_to_cloud = fresh_token("sent-to-the-cloud");
  ASSERT_TRUE(admit(cloud_url, "Authorization", "Bearer " + sent_to_cloud));
  const auto sent_to_b = fresh_token("sent-to-b");
  ASSERT_TRUE(admit(b + "/rest/v1/x", "X-Key", sent_to_b));
  const auto unknown = fresh_token("no-one-knows");

  const auto to_a = SessionDestination::edge(a), to_b = SessionDestination::edge(b), to_cloud = SessionDestination::cloud();
  const std::string a_key_words = "This token is not used: it is the public key of Edge Greenhouse A, which is never a session.";
  const std::string retired_words =
      "This token is not used: it was issued under a certificate of Edge Greenhouse A that is no longer confirmed on "
      "this computer. Sign in to Edge Greenhouse A again.";
  const struct {
    const char* name;
    std::string text;
    SessionDestination to;
    std::optional<std::string> words;  // nothing: it may be used there
  } cases[] = {
      {"A's public key, for the cloud", key_a, to_cloud, a_key_words},
      {"A's public key, for A", key_a, to_a, a_key_words},
      {"A's public key quoted, for the cloud", "\"" + key_a + "\"", to_cloud, a_key_words},
      {"a key of two Edges", key_twice, to_b, "This token is not used: it is the public key of an Edge, which is never a session."},
      {"a key of role anon", anon, to_b,
       "This token is not used: it is a key (a JSON Web Token of role anon), which is never a session."},
      {"a key of role service_role, for the cloud", service, to_cloud,
       "This token is not used: it is a key (a JSON Web Token of role service_role), which is never a session."},
      {"B's session, for A", session_b, to_a,
       "This token was issued by Edge Greenhouse B, so it is not used for Edge Greenhouse A. Paste it for Edge "
       "Greenhouse B, or paste a token of Edge Greenhouse A."},
      {"B's session, for the cloud", session_b, to_cloud,
       "This token was issued by Edge Greenhouse B, so it is not used for the Halvora cloud. Paste it for Edge "
       "Greenhouse B, or paste a token of the Halvora cloud."},
      {"B's session, for B", session_b, to_b, std::nullopt},
      {"A's session under its old certificate, for A", retired_a, to_a, retired_words},
      {"A's session under its old certificate, for the cloud", retired_a, to_cloud, retired_words},
      {"A's session under its new certificate, for A", "  " + session_a + "\n", to_a, std::nullopt},
      {"the cloud's token, for A", cloud, to_a,
       "This token is not used: it is an access token of the Halvora cloud, which is never an Edge's. Paste it for the "
       "Halvora cloud, or paste a token of Edge Greenhouse A."},
      {"a token sent to the cloud, for B", sent_to_cloud, to_b,
       "This token is not used: it is an access token of the Halvora cloud, which is never an Edge's. Paste it for the "
       "Halvora cloud, or paste a token of Edge Greenhouse B."},
      {"the cloud's token, for the cloud", cloud, to_cloud, std::nullopt},
      {"a token sent to B, for A", sent_to_b, to_a,
       "This token is not used: Halvora Desktop sent it to Edge Greenhouse B as a key or session, so it is not used "
       "for Edge Greenhouse A."},
      {"a token sent to B, for B", sent_to_b, to_b, std::nullopt},
      {"a token no one knows, for A", unknown, to_a, std::nullopt},
      {"a token no one knows, for the cloud", unknown, to_cloud, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pasted_session_refusal(c.text, c.to, names), c.words);
  }
  // Pasted for the cloud, A's key is not noted as the cloud's: it still goes to A, and A's session too.
  net::note_cloud_session(key_a);
  EXPECT_TRUE(admit(a + "/rest/v1/x", "apikey", key_a));
  EXPECT_TRUE(admit(a + "/rest/v1/x", "Authorization", "Bearer " + session_a));
  EXPECT_EQ(pasted_session_refusal(key_a, to_b, names), a_key_words);
  // A text that names an Edge's known session as its key does not make it a key.
  net::note_edge_key(session_b, a);
  EXPECT_EQ(pasted_session_refusal(session_b, to_b, names), std::nullopt);
}

TEST(SessionDestinationCheck, WhereTheStorageTargetSendsTheSession) {
  StorageTarget t;
  EXPECT_EQ(session_destination_of(t).kind, SessionDestination::Kind::None);
  t.supabase_url = "https://EDGE.local:443/";
  auto d = session_destination_of(t);
  EXPECT_EQ(d.kind, SessionDestination::Kind::Edge);
  EXPECT_EQ(d.origin, "https://edge.local");
  t.project_id = "  ";
  EXPECT_EQ(session_destination_of(t).kind, SessionDestination::Kind::Edge);
  t.project_id = "halvora-prod";
  EXPECT_EQ(session_destination_of(t).kind, SessionDestination::Kind::Cloud);
}

// The commands' form reads the saved names and notes the refusal for the command layer.
TEST(SessionDestinationCheck, SavedNamesAndTheNotedRefusal) {
  test::TempFolder data("session-destination");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string kept = old ? old : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  std::filesystem::create_directories(data.path() / "app.halvora.desktop");
  std::ofstream(data.path() / "app.halvora.desktop" / "edge-servers.json")
      << R"({"version":1,"activeId":"b","servers":[{"id":"a","name":"North site","origin":"https://10.9.0.1:8443"},)"
      << R"({"id":"b","name":"South site","origin":"https://10.9.0.2:8443"},)"
      << R"({"id":"c","name":"Edge C greenhouse","origin":"https://10.9.0.3:8443"}]})";
  const auto b = fresh_token("south");
  net::claim_session(b, "https://10.9.0.2:8443", net::Claim::SignIn);
  const auto mark = net::session_refusal_mark();
  StorageTarget target;
  target.supabase_url = "https://10.9.0.1:8443";
  const auto got = check_session_destination(b, target, SessionUse::Sync);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message,
            "Readings go to Edge North site; you are signed in to Edge South site. Sign in to Edge North site to sync.");
  const auto noted = net::session_refusal_since(b, mark);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->status, 0u);
  EXPECT_EQ(noted->destination, "https://10.9.0.1:8443");
  EXPECT_EQ(noted->session_server, "https://10.9.0.2:8443");
  EXPECT_FALSE(check_session_destination(b, SessionDestination::edge("https://10.9.0.2:8443"), SessionUse::Sync));
  // The daemon's Edge is named from the saved list when the target is elsewhere.
  const auto daemon = check_daemon_session(fresh_token("pasted"), "https://10.9.0.1:9090", std::nullopt);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->message,
            "Device changes are checked by Edge North site; your session was not issued by it. Sign in to Edge North "
            "site to go on.");
  // The names of the saved list, with the address where two must be told apart, and in the dialog
  // that asks to send readings to an Edge.
  EXPECT_EQ(edge_name("https://10.9.0.3:8443"), "Edge C greenhouse");
  EXPECT_EQ(edge_name("https://10.9.0.5:8443"), "Edge https://10.9.0.5:8443");
  EXPECT_EQ(edge_name_and_origin("https://10.9.0.1:8443"), "Edge North site (https://10.9.0.1:8443)");
  EXPECT_EQ(edge_name_and_origin("https://10.9.0.3:8443"), "Edge C greenhouse (https://10.9.0.3:8443)");
  EXPECT_EQ(edge_name_and_origin("https://10.9.0.5:8443"), "Edge https://10.9.0.5:8443");
  // The Connect question offers the session only to the Edge that issued it; otherwise it asks about
  // the sensor data alone and says what syncing needs.
  struct Consent {
    const char* url;
    bool own;
    const char* words;
  };
  const Consent consents[] = {
      {"https://10.9.0.3:8443", true,
       "Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to Edge C greenhouse "
       "(https://10.9.0.3:8443)?"},
      {"https://10.9.0.5:8443", true,
       "Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to Edge "
       "https://10.9.0.5:8443?"},
      {"https://10.9.0.3:8443", false,
       "Allow this desktop app to send Bluetooth sensor data to Edge C greenhouse (https://10.9.0.3:8443)? Syncing "
       "needs a sign-in to Edge C greenhouse."},
      {"https://10.9.0.5:8443", false,
       "Allow this desktop app to send Bluetooth sensor data to Edge https://10.9.0.5:8443? Syncing needs a sign-in "
       "to Edge https://10.9.0.5:8443."},
  };
  for (const auto& c : consents) {
    EXPECT_EQ(storage_consent_message(c.url, c.own), c.words) << c.url << (c.own ? " own session" : " no session");
    if (!c.own) {
      EXPECT_EQ(storage_consent_message(c.url, false).find("session"), std::string::npos) << c.url;
    }
  }
  if (old) {
    ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace halvora::core::edge_link
