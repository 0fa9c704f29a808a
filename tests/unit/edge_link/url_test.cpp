// URL parsing checked against Node's WHATWG URL implementation over one table of inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/edge_link/url.hpp"

namespace halvora::core::edge_link {
namespace {

const std::vector<std::string> kInputs = {
    // Endpoints as people type them.
    "https://192.168.1.20:8443", "https://192.168.1.20:8443/", "HTTPS://EDGE.LOCAL:443/", "https://edge.local",
    "http://localhost:8000", "http://LOCALHOST:8000/", "http://127.3.4.5/", "http://[::1]:3001/",
    "https://[FD12:0:0:0:0:0:0:1]:8443", "https://[fe80::1]", "localhost:8443", "10.0.0.5:8443",
    "ws://edge.local:80/", "wss://edge.local:443/x", "ftp://a.b:21/f", "ftp://a.b:22/f",
    // Whitespace, tabs and newlines.
    "  https://a.b/  ", "ht\ttps://a\n.b/c\r", "\x01https://a.b\x1f",
    // Userinfo.
    "https://user@a.b/", "https://user:pass@a.b/", "https://:pass@a.b/", "https://u:@a.b/", "https://a@b@c.d/",
    "https://u s:p%41ss:x@a.b/", "https://@a.b/", "https://u@/",
    // Ports.
    "http://a.b:/", "http://a.b:0/", "http://a.b:0080/", "http://a.b:65535/", "http://a.b:65536/",
    "http://a.b:8x/", "https://a.b:443", "https://a.b:80", "http://a.b:00000000000000000000443/",
    // IPv4 number forms.
    "http://0x7f.1/", "http://2130706433/", "http://017700000001/", "http://127.1/", "http://127.0.0.1./",
    "http://1.2.3.4.5/", "http://1.2.3.09/", "http://foo.09/", "http://foo.0x/", "http://0x/", "http://256.0.0.1/",
    "http://1.256/", "http://4294967295/", "http://4294967296/", "http://0xffffffff/", "http://1.2.3.4.example/",
    "http://09.example/",
    // IPv6.
    "http://[::]/", "http://[0:0:0:0:0:0:0:1]/", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:0:2:0:0:3]/",
    "http://[::ffff:1.2.3.4]/", "http://[::1.2.3.4]/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/", "http://[g::1]/", "http://[::1]x/", "http://[1:2:3:4:5:6:7::]/", "http://[::1.2.3]/",
    "http://[::01.2.3.4]/", "http://[1:2:3:4:5:6:1.2.3.4]/",
    // Host percent-decoding and forbidden code points.
    "http://%41.com/", "http://a%2eb/", "http://a%00.com/", "http://ab%zz/", "http://a b/", "http://a<b/",
    "http://a%25b/", "http://%30x7f.1/", "http://a|b/", "http://^/",
    // Backslashes and slashes for special schemes.
    "https:\\\\a.b\\c\\d", "https:a.b/c", "https:///a.b/c", "https:/\\/\\a.b/", "http://a.b\\c?d\\e#f\\g",
    // Paths: dot segments, encoding.
    "http://a.b/a/../b/./c", "http://a.b/a/%2e%2E/b/%2e/c", "http://a.b/..", "http://a.b/a/..", "http://a.b/a/.",
    "http://a.b/.%2e/x/", "http://a.b/a b/\"q\"/<>/`{}/^|", "http://a.b/\xc3\xa9", "http://a.b/%zz%41",
    // Query and fragment.
    "http://a.b?", "http://a.b/#", "http://a.b/?a b'\"<>#f g`'", "sc://a/?a'b", "http://a.b/#\xc3\xa9 x",
    // Long runs of plain characters with one to encode or end them.
    "https://edge.local:8443/api/v1/items?x=1&y=two#top", "http://a.b/abc def/ghi{j}k", "http://a.b/x?p=a b&q=\xc3\xa9#x y`z",
    "https://us er:p w@[::1]:8443/p", "sc://h\\x/y\\z?q\\r", "http://a.b:8080/a%20b?c#d%20e", "http://user@host@h2.example/",
    // Non-special schemes.
    "sc://%zz/", "sc://EXAMPLE.com/A/../B", "sc:opaque path?q#f", "sc://[::1]:99/", "sc:///p", "sc://u@h:1/p",
    "sc://h:65536/", "sc://a b/", "mailto:User@Example.COM", "javascript:alert(1)", "sc:/a/../b", "sc:", "sc://",
    "sc://:1/", "a+b-c.d://x/",
    // Blob and file.
    "blob:https://a.b:443/uuid", "blob:ftp://a.b/x", "blob:opaque", "file:///C:/x/../..", "file:///C|/x",
    "file://localhost/etc/passwd", "file://HOST/share", "file:/a/b", "file:c:\\x\\..\\y", "file://C:/x",
    "file:///a/../../b", "file://[::1]/x",
    // Not URLs at all.
    "", "no scheme", "1http://a.b/", ":foo", "http://", "https://:443/", "http:///", "https://?x",
};

std::string run_node(const std::filesystem::path& script, const std::filesystem::path& inputs) {
  const std::string cmd = "node '" + script.string() + "' '" + inputs.string() + "'";
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

TEST(UrlOracleTest, MatchesNodeWhatwgUrl) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const char* src = std::getenv("HALVORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const auto script = std::filesystem::path(src) / "tests/unit/edge_link/url_oracle.js";
  const auto inputs = std::filesystem::temp_directory_path() / ("url-oracle-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream f(inputs);
    f << nlohmann::json(kInputs).dump();
  }
  const auto output = run_node(script, inputs);
  std::filesystem::remove(inputs);
  const auto expected = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(expected.is_array()) << output;
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    SCOPED_TRACE("input: " + nlohmann::json(kInputs[i]).dump());
    const auto& want = expected[i];
    const auto got = Url::parse(kInputs[i]);
    ASSERT_EQ(got.ok(), want["ok"].get<bool>()) << (got.ok() ? got->href() : got.error());
    if (!got.ok()) continue;
    EXPECT_EQ(got->href(), want["href"].get<std::string>());
    EXPECT_EQ(got->origin(), want["origin"].get<std::string>());
    EXPECT_EQ(got->host_and_port(), want["host"].get<std::string>());
    EXPECT_EQ(got->port() ? std::to_string(*got->port()) : "", want["port"].get<std::string>());
    EXPECT_EQ(got->pathname(), want["pathname"].get<std::string>());
  }
}

// The short parser for plain http(s) URLs either gives what the general parser gives, or nothing.
void expect_same_as_general(const std::string& text) {
  SCOPED_TRACE("input: " + nlohmann::json(text).dump());
  const auto plain = detail::parse_url_plain(text);
  if (!plain) return;
  const auto general = detail::parse_url_general(text);
  ASSERT_TRUE(general.ok()) << general.error();
  EXPECT_EQ(plain->href(), general->href());
  EXPECT_EQ(plain->origin(), general->origin());
  EXPECT_EQ(plain->host_kind(), general->host_kind());
  EXPECT_EQ(plain->host_and_port(), general->host_and_port());
  EXPECT_EQ(plain->port(), general->port());
  EXPECT_EQ(plain->pathname(), general->pathname());
  EXPECT_EQ(plain->query(), general->query());
  EXPECT_EQ(plain->fragment(), general->fragment());
}

TEST(UrlTest, PlainUrlsReadAsTheGeneralParserReadsThem) {
  for (const auto& text : kInputs) expect_same_as_general(text);
  const std::vector<std::string> schemes = {"https://", "http://", "HTTP://", "ws://", "https:/"};
  const std::vector<std::string> hosts = {
      "a.b", "edge.local", "127.0.0.1", "192.168.1.20", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "01.2.3.4",
      "1.2.3.4.5", "0x7f.1", "a.0x", "localhost", "a-b.c", "-", "xn--a.b", "a.xn--b", "a..b", ".a", "a.", "A.B",
      "1.2.3.4a", "foo.09", "a.1", "u@a.b", "[::1]", "a%41.b", "a_b.c", ""};
  const std::vector<std::string> ports = {"", ":", ":0", ":80", ":443", ":8443", ":65535", ":65536", ":00080", ":123456",
                                          ":8x"};
  for (const auto& scheme : schemes)
    for (const auto& host : hosts)
      for (const auto& port : ports) expect_same_as_general(scheme + host + port + "/x");
  const std::vector<std::string> paths = {"", "/", "/x", "/x/", "//", "/a/./b", "/a/../b", "/.", "/..", "/%2e/", "/a b",
                                          "/{x}", "/a`b", "/\xc3\xa9", "/a\\b", "/~!$&'()*+,;=:@"};
  const std::vector<std::string> queries = {"", "?", "?a=1&b=2", "?a'b", "?a\"b", "?x?y", "?%41", "?a`{}|"};
  const std::vector<std::string> fragments = {"", "#", "#f", "#a`b", "#a#b", "#%20", "#a?b", "#a b"};
  for (const auto& path : paths)
    for (const auto& query : queries)
      for (const auto& fragment : fragments) {
        expect_same_as_general("https://edge.local:8443" + path + query + fragment);
        expect_same_as_general("http://10.0.0.5" + path + query + fragment);
      }
  // What the web interface sends goes the short way.
  for (const char* text : {"https://192.168.1.20:8443/rest/v1/sensors?select=*&order=name.asc",
                           "https://edge.local/auth/v1/token?grant_type=password", "http://127.0.0.1:8000/"})
    EXPECT_TRUE(detail::parse_url_plain(text).has_value()) << text;
}

// Hosts whose WHATWG form needs the IDNA mapping tables are refused instead of guessed.
TEST(UrlTest, RefusesHostsThatNeedIdnaMapping) {
  for (const char* text : {"https://\xc3\xa9.com/", "https://%C3%A9.com/", "https://xn--9ca.com/",
                           "https://a.XN--nxasmq6b.com/", "https://\xef\xbd\x85" "dge.local/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text).ok());
  }
  // Opaque hosts of other schemes are only percent-encoded, as the rules say.
  auto sc = Url::parse("sc://\xc3\xa9/");
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ(sc->href(), "sc://%C3%A9/");
}

TEST(UrlTest, RefusesInvalidUtf8) { EXPECT_FALSE(Url::parse("https://a.b/\xff").ok()); }

// The strict dotted-decimal reading behind the host rules: four parts of one to three digits, each
// at most 255 and without a leading zero; anything else is not an IPv4 address.
TEST(UrlTest, StrictIpv4TextReadsOnlyFourPlainParts) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"127.0.0.1", 0x7F000001u},     {"0.0.0.0", 0u},          {"255.255.255.255", 0xFFFFFFFFu},
      {"192.168.1.20", 0xC0A80114u},  {"10.0.0.5", 0x0A000005u},
      {"", std::nullopt},             {".", std::nullopt},      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},    {"1.2.3.4.", std::nullopt}, {".1.2.3.4", std::nullopt},
      {"1..2.3", std::nullopt},       {"256.1.1.1", std::nullopt}, {"1.2.3.1000", std::nullopt},
      {"01.2.3.4", std::nullopt},     {"1.2.3.00", std::nullopt}, {"1.2.3.a", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},   {"1.2.3.4 ", std::nullopt}, {"-1.2.3.4", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_ipv4_text(text), want) << '"' << text << '"';
}

TEST(UrlTest, RootPathReplacesPath) {
  auto url = Url::parse("https://a.b:8443");
  ASSERT_TRUE(url.ok());
  url->set_root_path();
  EXPECT_EQ(url->href(), "https://a.b:8443/");
}

}  // namespace
}  // namespace halvora::core::edge_link
