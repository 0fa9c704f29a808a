// The Edge configuration file: loader, enrollment and the table update.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "edge/config/edge_config.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::edge::config {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, for exact comparison. An empty file or one that cannot
// be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

// SetUp only works out the paths, so a test starts without a config.toml until it calls write,
// which replaces the whole file.
class EdgeConfig : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"edge-config"};  // this test's own, removed with the fixture
  void SetUp() override {
    dir_ = folder_.path();
    path_ = dir_ / "config.toml";
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  fs::path path_;
};

// Project and host come from the program's own constants; the region and function name are spelled
// out, so a change to either of those fails here.
const std::string kDefaultIngest = std::string("https://us-central1-") + kProductionProjectId + "." +
                                   kCloudFunctionHost + "/HalvoraQelWiredLink07102026";

TEST_F(EdgeConfig, LoaderResolvesCredentialPathAndIngestUrl) {
  struct Case {
    const char* name;
    std::string text;
    fs::path credential;  // relative to the folder unless absolute
    std::string ingest;
    bool cloud_enabled;
  };
  const Case cases[] = {
      {"empty file", "", "edge-credentials.json", kDefaultIngest, false},
      {"cloud table without keys", "[cloud]\n", "edge-credentials.json", kDefaultIngest, true},
      {"cloud switched off", "[cloud]\nenabled = false\n", "edge-credentials.json", kDefaultIngest, false},
      {"own project", "[cloud]\nproject_id = \"p2\"\n", "edge-credentials.json",
       std::string("https://us-central1-p2.") + kCloudFunctionHost + "/HalvoraQelWiredLink07102026", true},
      {"relative credential", "[qel_backend]\ncredential_path = \"sub/cred.json\"\n", "sub/cred.json", kDefaultIngest,
       false},
      {"absolute credential", "[qel_backend]\ncredential_path = \"/abs/cred.json\"\n", "/abs/cred.json",
       kDefaultIngest, false},
      {"blank ingest url", "[qel_backend]\ningest_url = \"   \"\n", "edge-credentials.json", kDefaultIngest, false},
      {"ingest url used untrimmed", "[qel_backend]\ningest_url = \" https://x \"\n", "edge-credentials.json",
       " https://x ", false},
      {"unknown tables and keys", "[other]\na = 1\n[cloud]\nzzz = [1]\n", "edge-credentials.json", kDefaultIngest,
       true},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto s = load_edge_config(path_);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    // A relative credential path belongs to the folder of the config file, not the working
    // directory: sub/cred.json is expected at dir_/sub/cred.json.
    const fs::path want = c.credential.is_absolute() ? c.credential : dir_ / c.credential;
    EXPECT_EQ(s->credential_path, want) << c.name;
    EXPECT_EQ(s->ingest_url, c.ingest) << c.name;
    auto e = read_cloud_enrollment(path_);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->cloud_enabled, c.cloud_enabled) << c.name;
    // No case creates the credential file, so it is reported absent even where the cloud is
    // enabled.
    EXPECT_FALSE(e->credential_present) << c.name;
  }
}

TEST_F(EdgeConfig, EnrollmentNeedsARegularCredentialFile) {
  write("[cloud]\n");
  fs::create_directories(dir_ / "edge-credentials.json");
  EXPECT_FALSE(read_cloud_enrollment(path_)->credential_present);
  // The folder has to go first, because a file cannot be opened for writing where a directory
  // stands.
  fs::remove(dir_ / "edge-credentials.json");
  // An empty JSON object is enough: presence does not depend on the credential's fields.
  std::ofstream(dir_ / "edge-credentials.json") << "{}";
  EXPECT_TRUE(read_cloud_enrollment(path_)->credential_present);
}

TEST_F(EdgeConfig, LoaderErrorsNameTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    const char* prefix;
  };
  // Bytes that are not UTF-8 count as a failure to read, like a missing file. A value of the wrong
  // type is a failure to parse, like broken syntax; it is not replaced by a default.
  const Case cases[] = {
      {"missing", std::nullopt, "Could not read "},
      {"not utf-8", std::string("a = \"\xff\"\n"), "Could not read "},
      {"syntax", std::string("[edge"), "Could not parse "},
      {"table twice", std::string("[cloud]\n[cloud]\n"), "Could not parse "},
      {"number for project", std::string("[cloud]\nproject_id = 5\n"), "Could not parse "},
      {"text for enabled", std::string("[cloud]\nenabled = \"yes\"\n"), "Could not parse "},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.text) write(*c.text);
    auto s = load_edge_config(path_);
    ASSERT_FALSE(s) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the path and colon is left open, since it depends on the cause.
    EXPECT_EQ(s.error().rfind(std::string(c.prefix) + path_.string() + ": ", 0), 0u) << c.name << ": " << s.error();
  }
}

TEST_F(EdgeConfig, UpdateRewritesCanonicallyAndKeepsOtherValues) {
  write(
      "# Edge Server daemon config (created by Halvora).\n# Edit timescale_api_url to point at your Edge.\n"
      "[storage]\ntimescale_api_url = \"http://localhost:3001\"\n\n[ble]\nauto_sync = true\n");
  // The file has no [edge] table yet, so this call must create it. The next one starts from its
  // result, changes one key of [storage] and adds another.
  ASSERT_TRUE(update_config_section(path_, "edge", {{"remote_host", ""}, {"compose_dir", "/c"}, {"deployment_mode", "local"}}));
  ASSERT_TRUE(update_config_section(path_, "storage", {{"timescale_api_url", "http://h:3001"}, {"supabase_url", "u"}}));
  const std::string text = slurp(path_);
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  const auto ble = text.find("[ble]"), edge = text.find("[edge]"), storage = text.find("[storage]");
  // Checking storage alone is enough: npos is the largest size_t, so a missing [ble] or [edge]
  // would fail one of the two comparisons below. Tables and keys come out sorted by name, although
  // the input has [storage] first and the call passes remote_host first.
  ASSERT_NE(storage, std::string::npos) << text;
  EXPECT_LT(ble, edge);
  EXPECT_LT(edge, storage);
  EXPECT_LT(text.find("compose_dir"), text.find("deployment_mode"));
  EXPECT_LT(text.find("deployment_mode"), text.find("remote_host"));
  EXPECT_NE(text.find("auto_sync = true"), std::string::npos) << text;
  EXPECT_NE(text.find("http://h:3001"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. The test wrote the file with default permissions, so the
  // owner-only mode is the work of the update.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No staging file is left beside it.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "config.toml");
}

TEST_F(EdgeConfig, UpdateFailuresLeaveTheFileUntouched) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "Failed to read config: "},
      {"broken file", std::string("[storage"), "Failed to parse config: "},
      // A plain value where the table belongs would swallow the keys while reporting success.
      {"plain value", std::string("storage = \"x\"\n# keep me\n"), "Failed to update config: [storage] is not a table"},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.text) write(*c.text);
    // The update is the same for each case and valid in itself, so a failure comes from the state
    // of the file.
    auto r = update_config_section(path_, "storage", {{"supabase_url", "u"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    if (c.text) {
      // The comparison covers every byte, including the "# keep me" comment, which a successful
      // rewrite would have dropped.
      EXPECT_EQ(slurp(path_), *c.text) << c.name;
    } else {
      // An update changes an existing file only; it must not create a missing one.
      EXPECT_FALSE(fs::exists(path_)) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvora::edge::config
