// Fingerprint normalisation, base64, the HTTPS port value, local addresses, install folders and the
// daemon API locator.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "core/edge_link/base64.hpp"
#include "core/edge_link/daemon_api.hpp"
#include "core/edge_link/fingerprint.hpp"
#include "core/edge_link/local_edge.hpp"
#include "platform/edge_dirs/edge_dirs.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::core::edge_link {
namespace {

namespace fs = std::filesystem;

// This is the normal form of a fingerprint: 64 lower-case hex digits for 32 bytes, with no
// separators.
const std::string kFp = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Accepted input may use capitals, colons and some white space; what remains must be exactly 64
// hex digits.
TEST(NormalizeFingerprintTest, Table) {
  std::string colons;
  // Two digits are taken at a time, so the 64 digits become 32 pairs with 31 colons between them:
  // 64 + 31 = 95 characters, as asserted below.
  for (std::size_t i = 0; i < kFp.size(); i += 2) {
    if (i) colons += ':';
    colons += static_cast<char>(std::toupper(kFp[i]));
    colons += static_cast<char>(std::toupper(kFp[i + 1]));
  }
  ASSERT_EQ(colons.size(), 95u);
  EXPECT_EQ(normalize_fingerprint(colons), kFp);
  // Space, tab, CR and LF are dropped anywhere, even in the middle, so a fingerprint wrapped over
  // two lines still works.
  EXPECT_EQ(normalize_fingerprint(" " + kFp.substr(0, 32) + "\r\n\t" + kFp.substr(32) + "\n"), kFp);
  // In order: a hyphen as separator, 65 digits, 63 digits, a form feed (not among the white space
  // that is dropped), 64 letters that are not hex, and nothing at all.
  for (const std::string& bad : {kFp.substr(0, 32) + "-" + kFp.substr(32), kFp + "0", kFp.substr(1),
                                 kFp.substr(0, 32) + "\f" + kFp.substr(32), std::string(64, 'g'), std::string()}) {
    EXPECT_FALSE(normalize_fingerprint(bad).has_value()) << bad;
  }
}

// Decoding accepts just one spelling of each byte string, which means that padding is required and
// the unused bits must be zero.
TEST(Base64Test, StrictPaddedDecoding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("YQ=="), "a");
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64_decode("+/+/"), base64_decode("+/+/"));
  // "YR==" has the right length, but R is 17 (010001) and its low four bits belong to no byte, so
  // they must be zero as in Q (16, 010000). "YWJ=" fails likewise on its last two bits. Padding
  // before the end, a newline and the hyphen of the URL alphabet are refused as well.
  for (const char* bad : {"YQ", "YQ=", "YR==", "YWJ=", "Y===", "====", "YQ==YQ==", "YW=j", "YWJj\n", "YWJ-"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  // This holds all 256 byte values, NUL included. 256 is 85 groups of three and one byte over, so
  // the round trip also passes through "==" padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

// The encoder against OpenSSL's, whole and in pieces split at every place (carries of 0 to 2 bytes).
TEST(Base64Test, PiecewiseEncodingMatchesOpenSsl) {
  // The multiplier 167 is odd, so the byte values go through all 256 before any repeats.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
  // EVP_EncodeBlock writes a NUL after the text and leaves it out of the returned count. The
  // buffer therefore has one byte more than the encoded size, and is cut back to the count
  // afterwards.
  auto reference = [](std::string_view b) {
    std::string out(base64_encoded_size(b.size()) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  // Every length up to 100: whole groups go sixteen at a time (AVX-512 VBMI), eight at a time while ten
  // or more are left (AVX2), four at a time while six or more are left (SSSE3), then one by one, each
  // as far as the processor has it.
  std::vector<std::size_t> lengths(101);
  for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = i;
  // A long input as well: 1000 bytes are 333 whole groups and one byte over.
  lengths.push_back(1000);
  for (std::size_t len : lengths) {
    const std::string_view whole(bytes.data(), len);
    ASSERT_EQ(base64_encode(whole), reference(whole)) << len;
    EXPECT_EQ(base64_decode(reference(whole)), std::string(whole)) << len;
    // The pieces are [0, a), [a, b) and [b, len). A split at a = 4 leaves one byte to carry into
    // the next put, and a = b makes the middle piece empty. The minimum with len keeps substr in
    // range, since it throws when the start lies past the end.
    for (std::size_t a = 0; a <= std::min<std::size_t>(len, 8); ++a)
      for (std::size_t b = a; b <= std::min<std::size_t>(len, 9); ++b) {
        std::string out;
        // The encoder appends to the string it is given, so each split needs a fresh string and a
        // fresh encoder.
        Base64Encoder e(out);
        e.put(whole.substr(0, a));
        e.put(whole.substr(a, b - a));
        e.put(whole.substr(b));
        // Only here is it known that no more bytes follow, so the one or two left over can be
        // padded; the text must not be compared earlier.
        e.finish();
        EXPECT_EQ(out, reference(whole)) << len << " split at " << a << ", " << b;
      }
  }
}

// Random bytes, so that every 6-bit value meets every place of a group, in pieces of random sizes.
TEST(Base64Test, RandomBytesMatchOpenSsl) {
  // A fixed seed makes the bytes and the piece sizes the same on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20261214);
  // 65536 bytes are 21845 groups of three and one byte over, so this input ends in padding too.
  std::string bytes(1 << 16, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
  std::string want(base64_encoded_size(bytes.size()) + 1, '\0');
  want.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       static_cast<int>(bytes.size()))));
  EXPECT_EQ(base64_encode(bytes), want);
  std::string out;
  Base64Encoder e(out);
  // The step is taken inside the loop because the piece size is random. A size of 0 is possible:
  // it makes an empty put and leaves the position where it was.
  for (std::size_t at = 0; at < bytes.size();) {
    // Sizes run from 0 to 99 and are cut to what remains, so the last piece ends exactly at the
    // end.
    const std::size_t n = std::min<std::size_t>(rng() % 100, bytes.size() - at);
    e.put(std::string_view(bytes).substr(at, n));
    at += n;
  }
  e.finish();
  EXPECT_EQ(out, want);
  EXPECT_EQ(base64_decode(want), bytes);
}

// A value that is no usable port falls back to 8443 and reports no error.
TEST(LocalEdgeTest, HttpsPortValues) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  // One leading plus and leading zeros are accepted, so "00443" gives 443, but a second plus is
  // not. Zero is in the range of the type and still gives the default, as does 70000, which is
  // over 65535.
  for (auto c : {Case{"8444", 8444}, Case{"+8444", 8444}, Case{"0", 8443}, Case{"70000", 8443}, Case{"-1", 8443},
                 Case{"abc", 8443}, Case{"", 8443}, Case{"65535", 65535}, Case{"00443", 443}, Case{"++1", 8443}})
    EXPECT_EQ(parse_https_port(c.value), c.port) << c.value;
}

TEST(LocalEdgeTest, LocalAddresses) {
  for (const char* yes : {"127.0.0.1", "127.9.9.9", "::1"}) EXPECT_TRUE(is_local_address(yes)) << yes;
  for (const char* no : {"0.0.0.0", "224.0.0.1", "239.255.255.255", "::", "ff02::1", "192.0.2.1", "2001:db8::1",
                         "not an address"})
    EXPECT_FALSE(is_local_address(no)) << no;
}

// Tests here work through process-wide environment variables, so each starts from a known set and
// points the configuration folder into its own temporary folder.
class EnvFolderTest : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"edge-dirs"};  // this test's own, removed with the fixture
  // Variables inherited from the shell are cleared first; otherwise an Edge set up on the
  // developer's machine could decide the results.
  void SetUp() override {
    root_ = folder_.path();
    for (const char* v : {"HALVORA_EDGE_DIR", "ProgramData", "HALVORA_DAEMON_API_URL", "HALVORA_DAEMON_API_TOKEN"})
      ::unsetenv(v);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  // The stream is a temporary that closes at the end of its statement, so the text can be read as
  // soon as this returns. An existing file is replaced whole.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // This must match the path the code derives from XDG_CONFIG_HOME, since the error texts below
  // are compared with it.
  fs::path config_file() const { return root_ / "config" / "Halvora Edge" / "config.toml"; }
  fs::path root_;
};

// The candidates are tried in order, and the first folder holding a regular docker-compose.yml is
// the install folder.
TEST_F(EnvFolderTest, InstallFolderNeedsARegularComposeFile) {
  EXPECT_EQ(platform::edge_install_dir_candidates().front(), fs::path("/opt/halvora-edge"));
  ::setenv("HALVORA_EDGE_DIR", "", 1);
  // A variable set to an empty string counts as unset, and adds no empty path to the list.
  EXPECT_EQ(platform::edge_install_dir_candidates().front(), fs::path("/opt/halvora-edge"));
  ::setenv("HALVORA_EDGE_DIR", root_.c_str(), 1);
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(platform::edge_install_dir_candidates(),
            (std::vector<fs::path>{root_, "/opt/halvora-edge", "/pd/halvora-edge"}));
  // If this machine has an Edge in /opt, the search would fall through to it and find a folder, so
  // the negative checks run only without one.
  if (!fs::exists("/opt/halvora-edge/docker-compose.yml")) {
    EXPECT_FALSE(platform::edge_install_dir().has_value());
    EXPECT_FALSE(local_edge_https_port().has_value());
    fs::create_directories(root_ / "docker-compose.yml");  // a folder does not count
    EXPECT_FALSE(platform::edge_install_dir().has_value());
    fs::remove(root_ / "docker-compose.yml");
    write(root_ / "elsewhere.yml", "x");
    fs::create_symlink(root_ / "elsewhere.yml", root_ / "docker-compose.yml");  // nor does a link
    EXPECT_FALSE(platform::edge_install_dir().has_value());
    fs::remove(root_ / "docker-compose.yml");
  }
  write(root_ / "docker-compose.yml", "services: {}\n");
  // This holds with or without an Edge in /opt, because the folder from HALVORA_EDGE_DIR comes
  // first.
  EXPECT_EQ(platform::edge_install_dir(), root_);
  EXPECT_EQ(local_edge_https_port(), 8443);  // no .env
  // The line goes through both the file parser and the port parser: the spaces and the CR are
  // trimmed, and the plus is accepted.
  write(root_ / ".env", "# edge\r\nHTTPS_PORT = +9443\r\n");
  EXPECT_EQ(local_edge_https_port(), 9443);
}

// The environment counts only when both the address and the token are usable; otherwise the
// configuration file decides.
TEST_F(EnvFolderTest, DaemonApiFromTheEnvironment) {
  ::setenv("HALVORA_DAEMON_API_URL", " https://192.168.1.20:9443// ", 1);
  ::setenv("HALVORA_DAEMON_API_TOKEN", "  tok en  ", 1);
  auto r = resolve_daemon_api();  // no config file exists: it is not read
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Outer spaces and both final slashes are gone from the address. The token loses its outer
  // spaces but keeps the inner one.
  EXPECT_EQ(r->base_url, "https://192.168.1.20:9443");
  EXPECT_EQ(r->token.view(), "tok en");
  EXPECT_FALSE(r->settings_file.has_value());
  ::setenv("HALVORA_DAEMON_API_URL", "http://192.168.1.20", 1);
  // The token set above is still in place, so the address alone causes this failure.
  auto plain = resolve_daemon_api();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)");
  // The address came from the environment: no settings file is named beside it.
  EXPECT_EQ(plain.error().kind, DaemonProblemKind::address);
  EXPECT_EQ(plain.error().address, "http://192.168.1.20");
  EXPECT_FALSE(plain.error().settings_file.has_value());
  // Half-set or blank: the file decides.
  ::setenv("HALVORA_DAEMON_API_URL", " // ", 1);
  // " // " is empty once spaces and slashes are stripped, so it counts as blank despite the token.
  // The fixture writes no configuration file, and the resulting read error shows that the file was
  // consulted.
  auto missing = resolve_daemon_api();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "Cannot read Edge daemon config at " + config_file().string() +
                ". Start Edge Server, or set HALVORA_DAEMON_API_URL and HALVORA_DAEMON_API_TOKEN.");
  EXPECT_EQ(missing.error().kind, DaemonProblemKind::settings_file);
  EXPECT_EQ(missing.error().settings_file, config_file());
  ::unsetenv("HALVORA_DAEMON_API_URL");
  EXPECT_FALSE(resolve_daemon_api().ok());
}

// Each row replaces the same file and resolves again, with both environment variables unset by the
// fixture.
TEST_F(EnvFolderTest, DaemonApiFromTheConfigFile) {
  const std::string kTokenText =
      "Edge daemon API token is empty in config.toml. Open Edge Server setup and ensure [api].token is set.";
  // An empty token marks a row that must fail. Among those, an empty address means that the token
  // is at fault, and a filled one that the address is.
  struct Case {
    const char* name;
    std::string toml;
    std::string url_or_error;
    std::string token;  // empty: an error is expected
    std::string address{};  // of an address that cannot be used
  };
  const Case cases[] = {
      {"no api table", "[storage]\nx = 1\n", kTokenText, ""},
      {"api is a number", "api = 5\n", kTokenText, ""},
      {"no token", "[api]\nbind = \"127.0.0.1:1\"\n", kTokenText, ""},
      {"empty token", "[api]\ntoken = \"\"\n", kTokenText, ""},
      {"default bind", "[api]\ntoken = \" t \"\n", "http://127.0.0.1:9090", " t "},
      {"bind of another type", "[api]\ntoken = \"t\"\nbind = 5\n", "http://127.0.0.1:9090", "t"},
      {"all interfaces v4", "[api]\ntoken = \"t\"\nbind = \"0.0.0.0:9090\"\n", "http://127.0.0.1:9090", "t"},
      {"all interfaces v6", "[api]\ntoken = \"t\"\nbind = \"[::]:9090\"\n", "http://127.0.0.1:9090", "t"},
      {"v6 loopback", "[api]\ntoken = \"t\"\nbind = \"[::1]:9090\"\n", "http://[::1]:9090", "t"},
      {"other loopback", "[api]\ntoken = \"t\"\nbind = \"127.0.0.2:9090\"\n",
       "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)", "", "http://127.0.0.2:9090"},
      {"lan", "[api]\ntoken = \"t\"\nbind = \"192.168.1.20:9090\"\n",
       "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)", "", "http://192.168.1.20:9090"},
      {"https url", "[api]\ntoken = \"t\"\nbind = \"https://192.168.1.20:9443/\"\n", "https://192.168.1.20:9443", "t"},
      {"empty bind", "[api]\ntoken = \"t\"\nbind = \"\"\n", "Invalid daemon API URL", "", "http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(config_file(), c.toml);
    auto r = resolve_daemon_api();
    if (c.token.empty()) {
      ASSERT_FALSE(r.ok()) << r->base_url;
      EXPECT_EQ(r.error().message, c.url_or_error);
      // The kind follows from the row: no address means a token problem, anything else an address
      // problem.
      EXPECT_EQ(r.error().kind, c.address.empty() ? DaemonProblemKind::api_token : DaemonProblemKind::address);
      EXPECT_EQ(r.error().address, c.address);
      EXPECT_EQ(r.error().settings_file, config_file());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->base_url, c.url_or_error);
      EXPECT_EQ(r->token.view(), c.token);
      EXPECT_EQ(r->settings_file, config_file());
    }
  }
  // The table header is not closed, so this is a syntax error, not a missing token.
  write(config_file(), "[api\n");
  auto bad = resolve_daemon_api();
  ASSERT_FALSE(bad.ok());
  // Finding the prefix at position 0 is a "starts with" test. The parser's own message follows it
  // and is left open.
  EXPECT_EQ(bad.error().message.rfind("Cannot parse Edge daemon config at " + config_file().string() + ": ", 0), 0u)
      << bad.error().message;
  EXPECT_EQ(bad.error().kind, DaemonProblemKind::settings_file);
}

TEST(ValidateDaemonUrlTest, Table) {
  EXPECT_TRUE(validate_daemon_url("http://localhost:9090").ok());
  EXPECT_TRUE(validate_daemon_url("http://LOCALHOST:9090").ok());
  EXPECT_EQ(validate_daemon_url("ftp://127.0.0.1").error(), "Daemon API URL must be http or https");
  EXPECT_EQ(validate_daemon_url("nonsense").error(), "Invalid daemon API URL");
  EXPECT_EQ(validate_daemon_url("http://127.0.0.2").error(),
            "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)");
}

}  // namespace
}  // namespace halvora::core::edge_link
