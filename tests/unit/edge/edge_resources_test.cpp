// What the Edge installers find: release versions, the test user's settings, the credentials file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "edge/resources/install_resources.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::edge::resources {
namespace {

namespace fs = std::filesystem;

// A version is three numeric parts, and the suffix after "-" or "+" is optional. A leading zero
// passes, as in "01.2.3", so this is looser than semantic versioning. A leading "v", a fourth
// part, an empty part and an underscore are each refused.
TEST(ReleaseVersion, Rules) {
  for (const char* ok : {"1.2.3", "1.2.3-rc.1", "1.2.3+build.5", "01.2.3"}) EXPECT_TRUE(is_valid_release_version(ok)) << ok;
  for (const char* bad : {"v1.2.3", "1.2", "1.2.3.4", "1_2.3", "1.2.3-a_b", "", "1..3"})
    EXPECT_FALSE(is_valid_release_version(bad)) << bad;
  // "1.2.3-" is 6 characters, so 75 letters make 81 in total and 74 make 80: the boundary lies
  // between these two lengths.
  EXPECT_FALSE(is_valid_release_version("1.2.3-" + std::string(75, 'a')));
  EXPECT_TRUE(is_valid_release_version("1.2.3-" + std::string(74, 'a')));
}

TEST(DevTestUser, Settings) {
  struct Case {
    const char* enable;
    const char* email;
    const char* password;
    std::string want;  // "" off, "on", else the error
  };
  // Spelling matters for the switch: "True" and "on" leave the user off, while "1", "yes", "true"
  // and "TRUE" go on to the other two settings. With the switch off, a good email and password
  // change nothing. An email of spaces counts as empty, and a password of 15 characters falls one
  // short.
  const Case cases[] = {
      {nullptr, "a@b", "0123456789abcdef", ""},
      {"True", "a@b", "0123456789abcdef", ""},
      {"on", "a@b", "0123456789abcdef", ""},
      {"1", nullptr, "0123456789abcdef", "HALVORA_DEV_TEST_USER_EMAIL is required when the dev test user is enabled"},
      {"yes", "a@b", nullptr, "HALVORA_DEV_TEST_USER_PASSWORD is required when the dev test user is enabled"},
      {"TRUE", "   ", "0123456789abcdef", "HALVORA_DEV_TEST_USER_EMAIL cannot be empty"},
      {"true", "a@b", "0123456789abcde", "HALVORA_DEV_TEST_USER_PASSWORD must contain at least 16 characters"},
      {"1", "a@b", "0123456789abcdef", "on"},
  };
  // A null value removes the variable, so a value set by an earlier row cannot stand in for one
  // that this row leaves out.
  auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
  for (const auto& c : cases) {
    set("HALVORA_ENABLE_DEV_TEST_USER", c.enable);
    set("HALVORA_DEV_TEST_USER_EMAIL", c.email);
    set("HALVORA_DEV_TEST_USER_PASSWORD", c.password);
    auto r = dev_test_user_settings();
    // The result has two layers: an error outside, and inside it an optional that is empty when
    // the user is off. Off is therefore a success.
    if (c.want.empty() || c.want == "on") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->has_value(), c.want == "on");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
  }
  ::unsetenv("HALVORA_ENABLE_DEV_TEST_USER");
}

TEST(AdminCredentials, WrittenPrivatelyReadBackAndOtherAddressesIgnored) {
  const halvora::test::TempFolder folder("admin-cred");
  const fs::path& dir = folder.path();
  ASSERT_TRUE(write_admin_credentials(dir, SecretString("first")));
  // The second write must replace the first, which the read below proves by returning "second".
  ASSERT_TRUE(write_admin_credentials(dir, SecretString("second")));
  auto r = read_admin_credentials(dir);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->view(), "second");
  struct stat st {};
  ASSERT_EQ(::stat((dir / kAdminCredentialsFile).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "admin-credentials.json.tmp"));
  {
    std::ifstream f(dir / kAdminCredentialsFile);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The exact text fixes the key order, the two-space indent and the lack of a final newline.
    EXPECT_EQ(text, "{\n  \"email\": \"admin@halvora-edge.local\",\n  \"password\": \"second\"\n}");
  }

  // Valid JSON for another address reads as no credentials, not as an error, and the file stays
  // where it is.
  std::ofstream(dir / kAdminCredentialsFile) << R"({"email":"other@x","password":"p"})";
  r = read_admin_credentials(dir);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(fs::exists(dir / kAdminCredentialsFile));
  // A repeated key fails the parse, though the first "email" is the expected one. Searching with
  // rfind from position 0 tests that the message starts with the given words.
  std::ofstream(dir / kAdminCredentialsFile) << R"({"email":"admin@halvora-edge.local","email":"x","password":"p"})";
  EXPECT_EQ(read_admin_credentials(dir).error().rfind("Failed to parse ", 0), 0u);
  std::ofstream(dir / kAdminCredentialsFile) << "{";
  EXPECT_EQ(read_admin_credentials(dir).error().rfind("Failed to parse ", 0), 0u);
  fs::remove(dir / kAdminCredentialsFile);
  r = read_admin_credentials(dir);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // A link in the file's place is not read through, whether or not what it names exists.
  std::ofstream(dir / "elsewhere.json") << R"({"email":"admin@halvora-edge.local","password":"planted"})";
  for (const char* points_to : {"elsewhere.json", "missing.json"}) {
    // Removing a link leaves its target alone, so elsewhere.json survives the first round.
    fs::remove(dir / kAdminCredentialsFile);
    fs::create_symlink(dir / points_to, dir / kAdminCredentialsFile);
    r = read_admin_credentials(dir);
    ASSERT_FALSE(r) << points_to;
    EXPECT_EQ(r.error(), "Failed to read " + (dir / kAdminCredentialsFile).string() +
                             ": the file is a symbolic link, which Halvora does not follow; put the file itself in "
                             "its place, or remove the link, and try again");
  }
}

TEST(AdminCredentials, Answers) {
  // The flag decides both last members together: true shows the password and asks for a change,
  // false writes null and asks for none.
  EXPECT_EQ(default_admin_credentials(true, SecretString("pw")).dump(),
            R"({"username":"admin","email":"admin@halvora-edge.local","password":"pw","mustChange":true})");
  EXPECT_EQ(default_admin_credentials(false, SecretString("pw")).dump(),
            R"({"username":"admin","email":"admin@halvora-edge.local","password":null,"mustChange":false})");
  EXPECT_EQ(admin_user_request_body(SecretString("pw")).dump(),
            R"({"email":"admin@halvora-edge.local","email_confirm":true,"password":"pw",)"
            R"("user_metadata":{"display_name":"Administrator","must_change_password":true}})");
}

}  // namespace
}  // namespace halvora::edge::resources
