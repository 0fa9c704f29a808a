// The Cloud installation credential's rules and the revocation's configuration handling that needs
// no cloud: a file without credential, a [cloud] that is not a table.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "edge/cloud_transition/edge_credential.hpp"
#include "edge/cloud_transition/revocation.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::edge::cloud_transition {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Checks credential times, credential rules, the reading of credential JSON and the revocation's
// edits to config.toml against fixed texts. The rule tests work on an EdgeCredentialFile in
// memory, while the others put a file in a temporary folder with write, call the function and look
// at its result or at the file through read. Table rows print their input or wanted text on
// failure, so the failing row can be found. Where a message ends in text from elsewhere, just its
// beginning is compared.
struct TempDir {
  halvora::test::TempFolder folder{"cred"};
  // folder has to stay declared above path, because members are initialised in declaration order
  // and this one calls folder.path().
  const fs::path& path = folder.path();
};

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next call reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Offsets are subtracted to reach UTC: 14:30 at +02:30 is 12:00, and 00:30 at -01:00 is 01:30. A
// half second prints as .500, and February 29 passes in 2024 but not in 2023. A time without an
// offset is refused, not taken as UTC.
TEST(EdgeCredential, Rfc3339TimesAndTheirUtcText) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2027-01-31T12:00:00Z", "2027-01-31 12:00:00 UTC"},
      {"2027-01-31t12:00:00z", "2027-01-31 12:00:00 UTC"},
      {"2027-01-31T14:30:00+02:30", "2027-01-31 12:00:00 UTC"},
      {"2027-01-01T00:30:00-01:00", "2027-01-01 01:30:00 UTC"},
      {"2024-02-29T23:59:59.5Z", "2024-02-29 23:59:59.500 UTC"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2027-01-31T12:00:00", nullptr},
      {"2027-01-31 12:00", nullptr},
      {"2027-13-01T00:00:00Z", nullptr},
      {"2027-01-31T12:00:00Zjunk", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    if (!c.utc) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(format_utc(*t), c.utc) << c.text;
  }
}

// The order is proved by rows that break two rules at once: version 2 with an empty credential_id
// has to report the version, and a blank token with an empty org_id the token. Values of spaces or
// a tab count as empty.
TEST(EdgeCredential, RulesInOrderAndExpiryAtTheInstant) {
  EdgeCredentialFile ok;
  ok.version = 1;
  ok.credential_id = "c1";
  ok.installation_id = "i1";
  ok.org_id = "o1";
  ok.device_ids = {"d1", "d2"};
  ok.token.assign("tok");
  ok.expires_at = *parse_rfc3339("2027-01-31T12:00:00Z");
  const auto before = ok.expires_at - seconds(1);
  EXPECT_TRUE(check_edge_credential(ok, before));
  // A credential is valid only while now is before expires_at; at the very instant it has already
  // expired.
  EXPECT_EQ(check_edge_credential(ok, ok.expires_at).error(), "edge credential expired at 2027-01-31 12:00:00 UTC");

  struct Case {
    void (*change)(EdgeCredentialFile&);
    const char* want;
  } cases[] = {
      {[](EdgeCredentialFile& c) { c.version = 2; c.credential_id = ""; }, "unsupported edge credential file version 2"},
      {[](EdgeCredentialFile& c) { c.credential_id = " "; c.token.assign(""); },
       "invalid edge credential: credential_id must not be empty"},
      {[](EdgeCredentialFile& c) { c.token.assign("\t"); c.org_id = ""; }, "invalid edge credential: token must not be empty"},
      {[](EdgeCredentialFile& c) { c.org_id = ""; }, "invalid edge credential: org_id must not be empty"},
      {[](EdgeCredentialFile& c) { c.device_ids.clear(); }, "invalid edge credential: device_ids must not be empty"},
      {[](EdgeCredentialFile& c) { c.device_ids = {"d1", "  ", "d1"}; },
       "invalid edge credential: device_ids must not contain empty values"},
      {[](EdgeCredentialFile& c) { c.device_ids = {"d1", "d2", "d1"}; }, "invalid edge credential: duplicate device id 'd1'"},
  };
  for (const auto& c : cases) {
    // Each row changes a fresh copy, so one row's damage does not reach the next.
    EdgeCredentialFile bad = ok;
    c.change(bad);
    // Using the time before expiry keeps the expiry message out of these results.
    auto r = check_edge_credential(bad, before);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

// The version 300 row also lacks installation_id, yet the range error is wanted, so a bad value in
// an early field is reported before a later missing one.
TEST(EdgeCredential, FileFormErrors) {
  TempDir dir;
  const auto p = dir.path / "cred.json";
  struct Case {
    const char* json;
    const char* want_after_path;  // beginning of the text after "{path}: "
  } cases[] = {
      {R"({"version":1})", "missing field `credential_id`"},
      {R"({"version":300,"credential_id":"c"})", "invalid value for `version`: 300, expected 0 to 255"},
      {R"({"version":1,"credential_id":"c","installation_id":"i","org_id":"o","device_ids":"d","token":"t",)"
       R"("expires_at":"2027-01-01T00:00:00Z"})",
       "invalid type for `device_ids`"},
      {R"({"version":1,"credential_id":"c","installation_id":"i","org_id":"o","device_ids":["d"],"token":"t",)"
       R"("expires_at":"tomorrow"})",
       "invalid value for `expires_at`"},
      {"{", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    write(p, c.json);
    auto r = read_edge_credential(p);
    ASSERT_FALSE(r) << c.json;
    const std::string prefix = "invalid edge credential JSON in " + p.string() + ": " + c.want_after_path;
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
  }
  auto missing = read_edge_credential(dir.path / "absent.json");
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(missing.error().rfind("failed to access edge credential file " + (dir.path / "absent.json").string() + ": ", 0),
            0u);
}

TEST(Revocation, WithoutCredentialOnlySwitchesForwardingOffAndRefusesANonTableCloud) {
  TempDir dir;
  const auto config = dir.path / "config.toml";
  write(config, "[storage]\ntimescale_api_url = \"http://localhost:3001\"\n");
  auto r = revoke_cloud_enrollment(config);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), kNoCredentialNote);
  // The file had no [cloud] table, so revocation has to add one, with enabled directly under its
  // header.
  EXPECT_NE(read(config).find("[cloud]\nenabled = false"), std::string::npos) << read(config);
  EXPECT_FALSE(fs::exists(dir.path / "config.toml.staging"));

  // A plain value under "cloud" makes the loader fail first; the file stays as it was.
  write(config, "cloud = 1\n");
  r = revoke_cloud_enrollment(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(read(config), "cloud = 1\n");
}

TEST(Revocation, BeforeAnInstallationOnlyWhenEnrolled) {
  TempDir dir;
  const auto config = dir.path / "config.toml";
  async::Runtime rt{1, 1};
  // Forwarding off and no credential: nothing to revoke, the file is not touched.
  const std::string off = "[cloud]\nenabled = false\n# kept as written\n";
  write(config, off);
  auto r = test::run(rt, revoke_cloud_before_install(config));
  ASSERT_TRUE(r) << r.error();
  // Success without a note means nothing was revoked, which callers can tell apart from both a
  // failure and a revocation with a note.
  EXPECT_FALSE(r->has_value());
  // Comparing the whole text, comment line included, shows that the file was not parsed and
  // written out again in another form.
  EXPECT_EQ(read(config), off);
  // Forwarding on without a credential: switched off, with the note.
  write(config, "[cloud]\nenabled = true\n");
  r = test::run(rt, revoke_cloud_before_install(config));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), kNoCredentialNote);
  EXPECT_EQ(read(config), "[cloud]\nenabled = false\n");
  // An unreadable configuration is the loader's text.
  r = test::run(rt, revoke_cloud_before_install(dir.path / "absent.toml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Could not read " + (dir.path / "absent.toml").string() + ": ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace halvora::edge::cloud_transition
