// Edge endpoint validation, host rules, origin keys and anon keys.
#include <gtest/gtest.h>

#include <string>

#include "core/edge_link/edge_connection.hpp"
#include "core/edge_link/endpoint.hpp"

namespace halvora::core::edge_link {
namespace {

// These four texts are the complete errors of validate_edge_endpoint, compared as whole strings
// below, so a changed word in the code must be changed here too. Length and white space are judged
// on the raw text before parsing: an empty string gives kLength, not kParse.
constexpr const char* kLength = "Edge endpoint has an invalid length or surrounding whitespace";
constexpr const char* kParse = "Edge endpoint must be a valid HTTP(S) origin";
constexpr const char* kShape = "Edge endpoint must be an origin without credentials, a path, or query";
constexpr const char* kHttps = "Remote Edge connections require HTTPS";

// One row serves both outcomes. An empty origin marks a refusal, which works because an accepted
// endpoint has a non-empty origin.
struct EndpointCase {
  std::string input;
  std::string href_or_error;  // the validated href, or the error text
  std::string origin;         // empty for an error
};

TEST(ValidateEdgeEndpointTest, Table) {
  const EndpointCase cases[] = {
      {"https://192.168.1.20:8443", "https://192.168.1.20:8443/", "https://192.168.1.20:8443"},
      {"https://192.168.1.20:443/", "https://192.168.1.20/", "https://192.168.1.20"},
      {"HTTPS://EDGE.LOCAL:443/", "https://edge.local/", "https://edge.local"},
      {"https://[FD12::1]:8443/", "https://[fd12::1]:8443/", "https://[fd12::1]:8443"},
      {"http://localhost:8000", "http://localhost:8000/", "http://localhost:8000"},
      {"http://LocalHost:8000", "http://localhost:8000/", "http://localhost:8000"},
      {"http://127.3.4.5", "http://127.3.4.5/", "http://127.3.4.5"},
      {"http://[::1]:3001", "http://[::1]:3001/", "http://[::1]:3001"},
      {"http://0x7f.1:80", "http://127.0.0.1/", "http://127.0.0.1"},
      {"https://example.com", "https://example.com/", "https://example.com"},  // host rules come later
      // Length and surrounding white space.
      {"", kLength, ""},
      {" https://a.local", kLength, ""},
      {"https://a.local\n", kLength, ""},
      {"\xc2\xa0https://a.local", kLength, ""},  // NO-BREAK SPACE is Unicode white space
      {"https://a.local\xe3\x80\x80", kLength, ""},  // IDEOGRAPHIC SPACE
      // Not URLs.
      {"not a url", kParse, ""},
      {"10.0.0.5:8443", kParse, ""},
      {"https://", kParse, ""},
      {"https://a.local:99999", kParse, ""},
      {"https://\xc3\xa9.local", kParse, ""},
      // Not origins.
      {"localhost:8443", kShape, ""},
      {"ws://edge.local", kShape, ""},
      {"ftp://edge.local", kShape, ""},
      {"https://user@a.local", kShape, ""},
      {"https://:pw@a.local", kShape, ""},
      {"https://a.local/path", kShape, ""},
      {"https://a.local/?", kShape, ""},
      {"https://a.local/?q=1", kShape, ""},
      {"https://a.local/#", kShape, ""},
      {"https://a.local:0", kShape, ""},
      {"sc://a.local/", kShape, ""},
      // Plain http away from this computer.
      {"http://192.168.1.20", kHttps, ""},
      {"http://edge.local:8000", kHttps, ""},
      {"http://localhost.example", kHttps, ""},
      {"http://[::ffff:127.0.0.1]", kHttps, ""},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the trace is what tells which input failed.
    SCOPED_TRACE(c.input);
    auto got = validate_edge_endpoint(c.input);
    if (c.origin.empty()) {
      // The streamed href is evaluated only if the assertion fails, which is when a value exists.
      // A failed ASSERT leaves the whole test, so error() is not asked of a success and later rows
      // do not run.
      ASSERT_FALSE(got.ok()) << got->href();
      EXPECT_EQ(got.error(), c.href_or_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->href(), c.href_or_error);
      EXPECT_EQ(origin_string(*got), c.origin);
    }
  }
}

// The limit is inclusive: 2048 bytes pass the length step and 2049 do not.
TEST(ValidateEdgeEndpointTest, LengthLimitIsInBytes) {
  const std::string head = "https://a.local/";
  // The head is 16 bytes and the filler 2048 - 16 - 1 = 2031, giving 2047 in total; one more
  // letter reaches the limit and two exceed it.
  std::string exact = head + std::string(2048 - head.size() - 1, 'x');
  // 2048 bytes passes the length step and fails later on the path.
  EXPECT_EQ(validate_edge_endpoint(exact + "y").error(), kShape);
  // This text also has a path, so getting kLength shows that the length is checked before the
  // shape.
  EXPECT_EQ(validate_edge_endpoint(exact + "yz").error(), kLength);
  const std::string long_host = "https://" + std::string(2048 - 8, 'a');
  ASSERT_EQ(long_host.size(), 2048u);
  EXPECT_TRUE(validate_edge_endpoint(long_host).ok());
}

// Both host rules are asked of a parsed Url, apart from endpoint validation. In this table each
// loopback host is also an allowed host.
TEST(EdgeHostRulesTest, AllowedHosts) {
  struct HostCase {
    const char* url;
    bool allowed;
    bool loopback;
  };
  const HostCase cases[] = {
      {"https://edge.local", true, false},       {"https://EDGE.LOCAL", true, false},
      {"https://a.b.Local", true, false},        {"https://local", false, false},
      {"https://localhost", true, true},         {"https://notlocal", false, false},
      {"https://example.com", false, false},     {"https://local.example.com", false, false},
      {"https://10.1.2.3", true, false},         {"https://127.9.9.9", true, true},
      {"https://172.16.0.0", true, false},       {"https://172.31.255.255", true, false},
      {"https://172.15.255.255", false, false},  {"https://172.32.0.1", false, false},
      {"https://192.168.4.5", true, false},      {"https://192.169.0.1", false, false},
      {"https://169.254.1.1", true, false},      {"https://100.64.0.0", true, false},
      {"https://100.127.255.255", true, false},  {"https://100.128.0.1", false, false},
      {"https://100.63.255.255", false, false},  {"https://8.8.8.8", false, false},
      {"https://[fd12::1]", true, false},        {"https://[fc00::1]", true, false},
      {"https://[fe80::1]", true, false},        {"https://[febf::1]", true, false},
      {"https://[fec0::1]", false, false},       {"https://[::1]", true, true},
      {"https://[2001:db8::1]", false, false},   {"https://[::ffff:192.168.1.1]", false, false},
      {"https://[::]", false, false},            {"sc:opaque", false, false},
      {"sc://LocalHost/", true, true},           {"sc://127.0.0.1/", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Parsing directly lets in URLs that validate_edge_endpoint would refuse, such as the "sc"
    // ones, and so shows that the host rules do not look at the scheme.
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(is_allowed_edge_host(*url), c.allowed);
    EXPECT_EQ(is_loopback_host(*url), c.loopback);
  }
  EXPECT_EQ(disallowed_edge_host_text(), "Edge must use halvora-edge.local or a private LAN/Tailscale IP address");
}

// Pins are looked up by the exact bytes of the origin, so differences in case, default port and
// final slash must be gone from the key.
TEST(OriginStringTest, TwoSpellingsOfOneEdgeShareAKey) {
  auto a = validate_edge_endpoint("HTTPS://Edge.LOCAL:443/");
  auto b = validate_edge_endpoint("https://edge.local");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(origin_string(*a), origin_string(*b));
  EXPECT_EQ(origin_string(*a), "https://edge.local");
  // Default ports are dropped for wss too, and a blob URL takes the origin of the URL inside it.
  // Other schemes give the text "null", so different URLs of that kind would share one key.
  for (auto [text, origin] : {std::pair{"wss://a.b:443/x", "wss://a.b"}, std::pair{"ws://a.b:8080/", "ws://a.b:8080"},
                              std::pair{"sc://a.b/", "null"}, std::pair{"file:///x", "null"},
                              std::pair{"blob:https://a.b:8443/id", "https://a.b:8443"}}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url.ok()) << text;
    EXPECT_EQ(origin_string(*url), origin) << text;
  }
}

// A key has 1 to 4096 characters. The accepted sample holds letters, digits, dot, hyphen,
// underscore and tilde; the plus, slash and equals sign of standard base64 are refused.
TEST(ValidateAnonKeyTest, Table) {
  const std::string kError = "Edge returned an invalid public authentication key";
  EXPECT_TRUE(validate_anon_key(std::string(4096, 'a')).ok());
  EXPECT_TRUE(validate_anon_key("eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.abc-_~").ok());
  // The 4097-character string is one over the limit. A final newline is refused, not trimmed, so
  // callers must strip it first.
  for (const std::string& bad : {std::string(), std::string(4097, 'a'), std::string("a+b"), std::string("a/b"),
                                 std::string("ab="), std::string("a b"), std::string("ab\n"), std::string("\xc3\xa9")}) {
    auto got = validate_anon_key(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error(), kError);
  }
}

// Comparing the dumped text, not parsed values, makes the order of the members part of the test.
TEST(EdgeConnectionJsonTest, KeysInOrder) {
  EXPECT_EQ(edge_connection_json({"http://localhost:8000", "k", "http://localhost:3001"}).dump(),
            R"({"supabaseUrl":"http://localhost:8000","anonKey":"k","timescaleApiUrl":"http://localhost:3001"})");
}

}  // namespace
}  // namespace halvora::core::edge_link
