// edge_fetch against the fake Edge: URL and trust checks, header rules, body caps, answers.
#include <nlohmann/json.hpp>

#include "core/edge_link/base64.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "core/edge_link/pin_store.hpp"
#include "edge_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace halvora::core::edge_link {
namespace {

using testing::run;
namespace fs = std::filesystem;

// One fake Edge process serves every test of this fixture, while each test gets its own data
// directory and saves the Edge's pin there before its body runs. Requests made through fetch()
// therefore get past the trust check and reach the fake Edge, whose echo path reports the method,
// path, headers and body it received. Tests that need another certificate start a process of their
// own, because a changed certificate here would leak into the tests that follow.
class EdgeFetchTest : public testing::EdgeTestBase {
 protected:
  static void SetUpTestSuite() { edge_ = new sim::FakeEdgeProcess(); }
  static void TearDownTestSuite() { delete edge_; }
  void SetUp() override {
    // The base class must go first: it points XDG_DATA_HOME at this test's folder, and only then
    // may the pin be saved.
    EdgeTestBase::SetUp();
    ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge_->base(), edge_->fingerprint()).ok());
  }
  // Blocks until the request has finished. The path is appended to the Edge's base URL, and the
  // body must already be base64. A body of nullopt means none at all, which differs from an empty
  // string (see RequestBodies).
  Result<EdgeFetchResponse> fetch(std::string path, std::string method = "GET",
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::optional<std::string> body = std::nullopt) {
    EdgeFetchRequest r{edge_->base() + path, std::move(method), std::move(headers), std::move(body)};
    return run(rt_, edge_fetch(std::move(r)));
  }
  // Unwraps the echo answer: base64 first, then JSON. Call it only on a successful answer of the
  // echo or stats paths, since other bodies need not be JSON.
  static nlohmann::json echo(const EdgeFetchResponse& r) {
    return nlohmann::json::parse(base64_decode(r.body_base64).value());
  }
  // Lower-cases the names so that tests can count them whatever their spelling on the wire.
  // Repeated headers stay repeated in the list, which is what makes the counts meaningful.
  static std::vector<std::string> header_names(const nlohmann::json& echo) {
    std::vector<std::string> out;
    for (auto& h : echo["headers"]) {
      auto n = h[0].get<std::string>();
      for (auto& c : n) c = static_cast<char>(std::tolower(c));
      out.push_back(n);
    }
    return out;
  }
  static sim::FakeEdgeProcess* edge_;
};
sim::FakeEdgeProcess* EdgeFetchTest::edge_ = nullptr;

// Each refused URL must give its exact text, since the errors are compared whole.
TEST_F(EdgeFetchTest, UrlAndTrustChecks) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string host = "127.0.0.1:" + std::to_string(edge_->port());
  // The rows with a user or password name the pinned host and port, so a saved pin does not excuse
  // them. The last row is well formed but uses port 1, for which no pin was saved, so it gets as
  // far as the trust check and fails there.
  const Case cases[] = {
      {"not a url", "Edge URL is not valid"},
      // Plain http only on this computer (refused before anything is sent), and never with a user.
      {"http://10.77.0.9:" + std::to_string(edge_->port()) + "/echo", "Edge URL is not allowed"},
      {"http://user@" + host + "/echo", "Edge URL is not allowed"},
      {"https://user@" + host + "/echo", "Edge URL is not allowed"},
      {"https://:pw@" + host + "/echo", "Edge URL is not allowed"},
      {"https://127.0.0.1:1/echo", "This Edge has no trusted certificate"},
  };
  for (const auto& c : cases) {
    // Calls edge_fetch directly, because fetch() would put the Edge's base in front of the URL
    // under test.
    auto r = run(rt_, edge_fetch(EdgeFetchRequest{c.url, "GET", {}, std::nullopt}));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // A wss URL is trusted through the https pin of the same host and port.
  auto ws = resolve_pinned_edge_url("wss://" + host + "/realtime?x=1", "wss");
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_EQ(ws->fingerprint, edge_->fingerprint());
  EXPECT_EQ(ws->url.href(), "wss://" + host + "/realtime?x=1");
  // The second argument is the scheme the caller requires: an https URL is refused where wss is
  // asked for, even though this very origin is pinned.
  EXPECT_EQ(resolve_pinned_edge_url("https://" + host + "/", "wss").error(), "Edge URL is not allowed");
}

// Any valid HTTP token is accepted as a method, not just the well-known ones: "m-search" goes out
// as "M-SEARCH". The query string must also arrive untouched.
TEST_F(EdgeFetchTest, MethodsAreUpperCasedAndChecked) {
  auto get = fetch("/echo?q=1", "get");
  ASSERT_TRUE(get.ok()) << get.error();
  EXPECT_EQ(echo(*get)["method"], "GET");
  EXPECT_EQ(echo(*get)["path"], "/echo?q=1");
  auto ext = fetch("/echo", "m-search");
  ASSERT_TRUE(ext.ok()) << ext.error();
  EXPECT_EQ(echo(*ext)["method"], "M-SEARCH");
  // An empty method, a space, a line break and parentheses all fall outside the token grammar. A
  // space or line break would otherwise cut the request line in the wrong place.
  for (const char* bad : {"", "G T", "GET\r\n", "(GET)"}) EXPECT_EQ(fetch("/echo", bad).error(), "HTTP method is not valid");
}

// Header names are matched whole and without regard to case: "COOKIE" is dropped, while "Trailers"
// and "X-Host" pass although they resemble the dropped "Trailer" and the replaced "Host".
TEST_F(EdgeFetchTest, HopAndCredentialHeadersNeverReachTheEdge) {
  auto r = fetch("/echo", "POST",
                 {{"Host", "evil"}, {"COOKIE", "a=1"}, {"Connection", "close"}, {"Keep-Alive", "5"},
                  {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"TE", "trailers"}, {"Trailer", "x"},
                  {"Upgrade", "websocket"}, {"Proxy-Authorization", "Basic x"}, {"Trailers", "t"},
                  {"Authorization", "Bearer abc"}, {"X-Host", "h"}, {"X-Twice", "1"}, {"X-Twice", "2"}},
                 base64_encode("hello"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto e = echo(*r);
  auto names = header_names(e);
  for (const char* gone : {"cookie", "connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
                           "proxy-authorization"})
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  for (const char* kept : {"trailers", "authorization", "x-host"})
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  // Repeated headers are forwarded one by one, neither merged nor reduced to the last value.
  EXPECT_EQ(std::count(names.begin(), names.end(), "x-twice"), 2);
  // Exactly one Host arrives, and the loop below shows that it comes from the URL and not from the
  // caller's "evil".
  EXPECT_EQ(std::count(names.begin(), names.end(), "host"), 1);
  for (auto& h : e["headers"]) {
    if (h[0] == "Host") {
      EXPECT_EQ(h[1], "127.0.0.1:" + std::to_string(edge_->port()));
    }
    // The length is that of the decoded body, 5 for "hello", and not the caller's 99, which would
    // leave the Edge waiting for 94 more bytes.
    if (h[0] == "Content-Length") {
      EXPECT_EQ(h[1], "5");
    }
  }
  EXPECT_EQ(e["bodyBase64"], base64_encode("hello"));
}

// A header that cannot be written fails the whole request instead of being dropped silently. The
// first case has a space in the name, the second a control character in the value.
TEST_F(EdgeFetchTest, UnusableHeaderFailsTheRequestBeforeSending) {
  auto r = fetch("/echo", "GET", {{"Bad Name", "x"}});
  ASSERT_FALSE(r.ok());
  // Only the prefix is fixed; the detail after it is left open.
  EXPECT_EQ(r.error().rfind("Edge request failed: ", 0), 0u) << r.error();
  // The escape ends at 01 because z is not a hex digit, so the value is the three characters a,
  // 0x01 and z.
  auto v = fetch("/echo", "GET", {{"X-Ok", "a\x01z"}});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().rfind("Edge request failed: ", 0), 0u) << v.error();
}

TEST_F(EdgeFetchTest, RequestBodies) {
  // The cap is on the length of the base64 text and is checked before decoding. With 22,369,626
  // characters the size error wins; one fewer passes the cap and reaches the decoder, which
  // refuses it because 22,369,625 is 4 * 5,592,406 + 1 and so leaves a stray character.
  EXPECT_EQ(fetch("/echo", "POST", {}, std::string(22'369'626, 'A')).error(), "Request body is too large");
  EXPECT_EQ(fetch("/echo", "POST", {}, std::string(22'369'625, 'A')).error(), "Request body is not valid");
  // Padding is required: the valid form of this one-byte body is "YQ==".
  EXPECT_EQ(fetch("/echo", "POST", {}, "YQ").error(), "Request body is not valid");
  // An empty body is still a body and is announced with a Content-Length, whereas nullopt sends no
  // such header.
  auto empty = fetch("/echo", "POST", {}, "");
  ASSERT_TRUE(empty.ok()) << empty.error();
  auto names = header_names(echo(*empty));
  EXPECT_EQ(std::count(names.begin(), names.end(), "content-length"), 1);
  auto none = fetch("/echo", "GET", {}, std::nullopt);
  ASSERT_TRUE(none.ok());
  names = header_names(echo(*none));
  EXPECT_EQ(std::count(names.begin(), names.end(), "content-length"), 0);
}

// A result is an error only when no usable answer came back. Any final HTTP status, including 404
// and 599, is a success that carries the status for the caller to judge.
TEST_F(EdgeFetchTest, StatusesAreAnswersNotFailures) {
  auto nf = fetch("/status/404");
  ASSERT_TRUE(nf.ok()) << nf.error();
  EXPECT_EQ(nf->status, 404u);
  EXPECT_EQ(nf->status_text, "Not Found");
  EXPECT_EQ(base64_decode(nf->body_base64), "status 404");
  // 599 has no standard reason phrase, and the status text is then empty.
  auto odd = fetch("/status/599");
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd->status_text, "");
  // The redirect itself is returned and not followed, so the caller sees the 302.
  auto redirect = fetch("/redirect");
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->status, 302u);
  // The JSON text comes in three pieces: everything up to the opening quote of the body, the
  // base64 body, and the closing quote and brace. Base64 holds no character that JSON must escape,
  // so the middle piece can be the body as it stands.
  const auto text = edge_fetch_response_text(*nf);
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0].rfind(R"({"status":404,"statusText":"Not Found","headers":[)", 0), 0u);
  EXPECT_EQ(text[1], nf->body_base64);
  EXPECT_EQ(text[2], "\"}");
}

TEST_F(EdgeFetchTest, InterimAnswersNeverStandForTheFinalOne) {
  auto r = fetch("/interim");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->status_text, "OK");
  EXPECT_EQ(base64_decode(r->body_base64), R"({"final": true})");
}

TEST_F(EdgeFetchTest, ResponseHeadersAreFiltered) {
  auto r = fetch("/headers");
  ASSERT_TRUE(r.ok()) << r.error();
  // Keeps only the headers this test is about, so others the server adds do not matter. Set-cookie
  // is let through on purpose: if the filter under test leaked it, the comparison would fail.
  std::vector<std::pair<std::string, std::string>> mine;
  for (auto& [n, v] : r->headers)
    if (n.rfind("x-", 0) == 0 || n == "set-cookie") mine.emplace_back(n, v);
  // Cookies and non-ASCII values are left out; one name's values stay together, names lower-cased.
  EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{{"x-thing", "one"}, {"x-thing", "two"}, {"x-tab", "a\tb"}}));
}

TEST_F(EdgeFetchTest, ResponseBodyCapIsExact) {
  auto exact = fetch("/bytes/67108864");
  ASSERT_TRUE(exact.ok()) << exact.error();
  // 67,108,864 bytes are 22,369,621 groups of three with one byte left over. Each group becomes
  // four characters, and the last byte takes a padded group of four, hence the + 4: 89,478,488
  // characters in all.
  EXPECT_EQ(exact->body_base64.size(), 67108864u / 3 * 4 + 4);
  EXPECT_EQ(fetch("/bytes/67108865").error(), "Edge response is too large");
  // A chunked answer has no Content-Length to judge by, so the cap must also hold for the bytes
  // counted as they arrive.
  EXPECT_EQ(fetch("/bytes/67108865?chunked=1").error(), "Edge response is too large");
}

// Kept-alive requests of every kind go over the one connection: the Edge sees no new handshake.
TEST_F(EdgeFetchTest, RequestsShareOneConnection) {
  // Asks the Edge for its own count of TLS handshakes. A failed request gives -1, which the check
  // for a positive count below then catches.
  auto handshakes = [&] {
    auto r = fetch("/stats");
    EXPECT_TRUE(r.ok());
    return r.ok() ? echo(*r)["handshakes"].get<int>() : -1;
  };
  const int before = handshakes();  // the connection is open from here on
  ASSERT_GT(before, 0);
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto r = fetch("/echo", method, {}, std::string(method) == "GET" ? std::nullopt : std::optional(base64_encode("x")));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // A larger answer must be read to its end before its connection can serve another request, so
  // this covers reuse after a long body as well.
  ASSERT_TRUE(fetch("/bytes/100000").ok());
  EXPECT_EQ(handshakes(), before);
}

// Follows one Edge through a certificate change, a new pin, a second change and a return to the
// pinned certificate. It uses its own process and files, so the suite's shared Edge keeps its
// certificate.
TEST_F(EdgeFetchTest, ChangedCertificateAnswersTheFixedText) {
  const auto dir = root_ / "swap";
  fs::create_directories(dir);
  testing::make_certificate(dir / "edge.crt", dir / "edge.key");
  sim::FakeEdgeProcess edge({"--cert", (dir / "edge.crt").string(), "--key", (dir / "edge.key").string()});
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge.base(), edge.fingerprint()).ok());
  auto before = run(rt_, edge_fetch(EdgeFetchRequest{edge.base() + "/echo", "GET", {}, std::nullopt}));
  ASSERT_TRUE(before.ok()) << before.error();

  testing::make_certificate(dir / "edge.crt", dir / "edge.key");
  edge.reload();
  auto fetch_echo = [&] { return run(rt_, edge_fetch(EdgeFetchRequest{edge.base() + "/echo", "GET", {}, std::nullopt})); };
  // The server reloads on its own time; a request it cuts off meanwhile may fail otherwise.
  bool changed = false;
  // Up to 50 tries with 100 ms between them, about five seconds plus the requests themselves. Only
  // the exact changed text ends the loop early.
  for (int attempt = 0; attempt < 50 && !changed; ++attempt) {
    auto r = fetch_echo();
    changed = !r.ok() && r.error() == "edge-trust:changed";
    if (!changed) ::usleep(100'000);
  }
  ASSERT_TRUE(changed);
  // The refusal is lasting: repeated requests keep giving the same text and do not fall back to a
  // general connection error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_echo().error(), "edge-trust:changed");
  // Every screen learns of it from the page's own request too.
  EXPECT_TRUE(certificate_changed(edge.base()));
  // A new pin for the new certificate heals it.
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge.base(), testing::fingerprint_of_pem_file(dir / "edge.crt")).ok());
  // The same origin must now work with the new pin, so nothing built for the old pin may still be
  // in use.
  auto after = run(rt_, edge_fetch(EdgeFetchRequest{edge.base() + "/echo", "GET", {}, std::nullopt}));
  EXPECT_TRUE(after.ok()) << after.error();
  EXPECT_FALSE(certificate_changed(edge.base()));

  // Another certificate for a while, then the confirmed one again: the change is over without a new pin.
  const auto options = fs::copy_options::overwrite_existing;
  // Keeps the confirmed pair aside, because make_certificate writes over both files.
  fs::copy_file(dir / "edge.crt", dir / "confirmed.crt", options);
  fs::copy_file(dir / "edge.key", dir / "confirmed.key", options);
  // Each poll makes a fresh request and hands its result to the given condition.
  auto until = [&](auto done) { return halvora::test::eventually([&] { return done(fetch_echo()); }); };
  testing::make_certificate(dir / "edge.crt", dir / "edge.key");
  edge.reload();
  ASSERT_TRUE(until([](const auto& r) { return !r.ok() && r.error() == "edge-trust:changed"; }));
  EXPECT_TRUE(certificate_changed(edge.base()));
  // Certificate and key go back together, since a server cannot use one with the other's partner.
  // The reload comes after both copies.
  fs::copy_file(dir / "confirmed.crt", dir / "edge.crt", options);
  fs::copy_file(dir / "confirmed.key", dir / "edge.key", options);
  edge.reload();
  ASSERT_TRUE(until([](const auto& r) { return r.ok(); }));
  // No pin was saved since the second change, so it is the successful connection that ended the
  // changed state.
  EXPECT_FALSE(certificate_changed(edge.base()));
}

// Grouping by name, with few headers and with so many that names are looked up rather than scanned.
TEST(PageResponseHeadersTest, GroupsByFirstAppearanceAndDropsWhatThePageMustNotSee) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Headers in, out;
  };
  // Groups appear in the order in which their names first occur, and values keep their order
  // within a group. In the interleaved row x holds 1 and 3, y holds 2 and 5, and z comes last with
  // 4. Dropped headers must not split a group: the last row still brings "X" next to "x".
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"grouped already", {{"A", "1"}, {"a", "2"}, {"B", "3"}}, {{"a", "1"}, {"a", "2"}, {"b", "3"}}},
      {"interleaved",
       {{"X", "1"}, {"Y", "2"}, {"x", "3"}, {"Z", "4"}, {"y", "5"}},
       {{"x", "1"}, {"x", "3"}, {"y", "2"}, {"y", "5"}, {"z", "4"}}},
      {"dropped between",
       {{"Set-Cookie", "s=1"}, {"x", "1"}, {"bad", "caf\xc3\xa9"}, {"y", "2"}, {"X", "a\tb"}},
       {{"x", "1"}, {"x", "a\tb"}, {"y", "2"}}},
  };
  Case many{"many", {}, {}};
  // Deals 40 values over seven names in turn: N0 gets 0, 7, 14 and so on up to 35. Names N0 to N4
  // end up with six values, N5 and N6 with five.
  for (int i = 0; i < 40; ++i) many.in.emplace_back("N" + std::to_string(i % 7), std::to_string(i));
  many.in.emplace_back("set-cookie", "x");
  for (int name = 0; name < 7; ++name)
    for (int i = name; i < 40; i += 7) many.out.emplace_back("n" + std::to_string(name), std::to_string(i));
  cases.push_back(many);
  for (auto& c : cases) EXPECT_EQ(page_response_headers(c.in), c.out) << c.what;
}

// The answer's text is what nlohmann writes for the same answer as a tree, with ensure_ascii and
// invalid UTF-8 replaced (as the page gets it), for every kind of character a string can hold.
TEST(EdgeFetchResponseTextTest, WritesWhatTheJsonTreeWouldBe) {
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* what;
    EdgeFetchResponse response;
  };
  // Edge cases of JSON escaping. DEL is ASCII, yet ensure_ascii escapes it. The string with a NUL
  // needs its explicit length of 5, or it would end at once. The emoji lies beyond 16 bits and
  // becomes a surrogate pair. In the last row 0xC3 lacks its continuation byte and 0x80 has no
  // lead byte; each is replaced, while the "(" between them survives.
  const std::vector<Case> cases = {
      {"no headers, empty body", {204, "No Content", {}, ""}},
      {"unknown status", {599, "", {{"a", "1"}}, "YQ=="}},
      {"plain", {200, "OK", {{"content-type", "text/plain"}, {"x", ""}, {"x", "2"}}, "aGVsbG8="}},
      {"quote, backslash, tab", {200, "O\"K", {{"q\"", "a\"b\\c\td"}}, "AAAA"}},
      {"DEL alone", {200, "OK", {{"d", "x\x7f"}}, ""}},
      {"control characters", {500, "\x01\n", {{"c", std::string("\0\x1f\r\b\f", 5)}}, ""}},
      {"non-ASCII", {200, "caf\xc3\xa9", {{"u", "\xe2\x82\xac \xf0\x9f\x98\x80"}}, ""}},
      {"invalid UTF-8", {200, "\xff", {{"v", "a\xc3(b\x80"}}, ""}},
  };
  for (const auto& c : cases) {
    Json headers = Json::array();
    // Json::array keeps the pair a two-element array; a plain braced list starting with a string
    // may be taken for an object.
    for (const auto& [name, value] : c.response.headers) headers.push_back(Json::array({name, value}));
    // ordered_json writes keys in insertion order, so the assignments below must follow the order
    // of the text under test.
    Json tree;
    tree["status"] = c.response.status;
    tree["statusText"] = c.response.status_text;
    tree["headers"] = headers;
    tree["bodyBase64"] = c.response.body_base64;
    const auto pieces = edge_fetch_response_text(c.response);
    std::string text;
    for (const auto& piece : pieces) text += piece;
    // The replace handler matters: by default dump throws on invalid UTF-8.
    EXPECT_EQ(text, tree.dump(-1, ' ', true, Json::error_handler_t::replace)) << c.what;
    ASSERT_EQ(pieces.size(), 3u) << c.what;
    EXPECT_EQ(pieces[1], c.response.body_base64) << c.what;  // the body a piece of its own
  }
}

TEST(EdgeFetchRequestJsonTest, Shapes) {
  // Unknown keys are ignored, and a null bodyBase64 means no body.
  auto ok = edge_fetch_request_from_json(nlohmann::json::parse(
      R"({"url":"https://a/","method":"get","headers":[["a","b"]],"bodyBase64":null,"extra":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_FALSE(ok->body_base64.has_value());
  EXPECT_EQ(edge_fetch_request_from_json(nlohmann::json::parse(R"({"url":"u","method":"m"})")).error(),
            "missing field `headers`");
  // Every header must be an array of two strings; a missing or numeric value is refused, not
  // converted.
  EXPECT_FALSE(edge_fetch_request_from_json(nlohmann::json::parse(R"({"url":"u","method":"m","headers":[["a"]]})")).ok());
  EXPECT_FALSE(edge_fetch_request_from_json(nlohmann::json::parse(R"({"url":"u","method":"m","headers":[["a",1]]})")).ok());
  EXPECT_FALSE(edge_fetch_request_from_json(nlohmann::json::parse(R"({"url":5,"method":"m","headers":[]})")).ok());
  // A body of the wrong type is an error and is not treated as absent.
  EXPECT_FALSE(
      edge_fetch_request_from_json(nlohmann::json::parse(R"({"url":"u","method":"m","headers":[],"bodyBase64":1})")).ok());
}

}  // namespace
}  // namespace halvora::core::edge_link
