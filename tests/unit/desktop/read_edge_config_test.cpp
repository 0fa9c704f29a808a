/*
 * Runs the read_edge_config command against .env files the tests write, and checks how the desktop
 * data folder is picked. The fixture points XDG_DATA_HOME at a temporary folder, a test puts
 * something (or nothing) at the .env path below it, and the harness runs the command, whose answer
 * or error text is compared exactly. The environment variable is what links the two sides, so it
 * must be set before a command runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "invoke_fixture.hpp"
#include "platform/paths/data_dir.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::desktop {
namespace {

namespace fs = std::filesystem;

// h_ is built with the fixture, before SetUp sets XDG_DATA_HOME, so these tests rely on the folder
// being looked up when the command runs.
class ReadEdgeConfig : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"halvora-edge-config"};  // this test's own, removed with the fixture
  void SetUp() override {
    root_ = folder_.path();
    // Neither the output stream nor mkfifo creates parent folders; .env itself is left out for the
    // missing-file test.
    fs::create_directories(root_ / "app.halvora.desktop" / "compose");
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }

  void write_env(const std::string& text) {
    std::ofstream(root_ / "app.halvora.desktop" / "compose" / ".env", std::ios::binary) << text;
  }
  fs::path env_path() const { return root_ / "app.halvora.desktop" / "compose" / ".env"; }

  fs::path root_;
  testing::Harness h_;
};

TEST_F(ReadEdgeConfig, AnswersAndRefusals) {
  struct Case {
    const char* env;
    bool ok;
    const char* answer;  // JSON text of the answer or the error string
  };
  const Case cases[] = {
      {"ANON_KEY=abc", true,
       R"({"supabaseUrl":"http://localhost:8000","anonKey":"abc","timescaleApiUrl":"http://localhost:3001"})"},
      {"# comment\r\n  ANON_KEY = abc  \r\nANON_KEY=def\r\n", true,
       R"({"supabaseUrl":"http://localhost:8000","anonKey":"def","timescaleApiUrl":"http://localhost:3001"})"},
      {"ANON_KEY=", false, R"("ANON_KEY not found in edge .env file")"},
      {"KONG_HTTP_PORT=1", false, R"("ANON_KEY not found in edge .env file")"},
      {"ANON_KEY=a b", false, R"("Edge returned an invalid public authentication key")"},
      {"ANON_KEY=\"abc\"", false, R"("Edge returned an invalid public authentication key")"},
      {"ANON_KEY=abc\nEDGE_ENDPOINT=https://Edge.Example.LOCAL:443/\nEDGE_HOST=x\nKONG_HTTP_PORT=zz", true,
       R"({"supabaseUrl":"https://edge.example.local","anonKey":"abc","timescaleApiUrl":"https://edge.example.local"})"},
      {"ANON_KEY=abc\nEDGE_ENDPOINT=https://192.168.1.20:8443", true,
       R"({"supabaseUrl":"https://192.168.1.20:8443","anonKey":"abc","timescaleApiUrl":"https://192.168.1.20:8443"})"},
      {"ANON_KEY=abc\nEDGE_ENDPOINT=https://edge.local/api", false,
       R"("Edge endpoint must be an origin without credentials, a path, or query")"},
      {"ANON_KEY=abc\nEDGE_HOST=192.168.1.20", false, R"("Remote Edge connections require HTTPS")"},
      {"ANON_KEY=abc\nEDGE_HOST=", false, R"("Edge endpoint must be a valid HTTP(S) origin")"},
      {"ANON_KEY=abc\nKONG_HTTP_PORT=80", true,
       R"({"supabaseUrl":"http://localhost","anonKey":"abc","timescaleApiUrl":"http://localhost:3001"})"},
      {"ANON_KEY=abc\nKONG_HTTP_PORT=http", false, R"("Edge endpoint must be a valid HTTP(S) origin")"},
      // The database address is checked before the ingest address.
      {"ANON_KEY=abc\nTIMESCALE_API_PORT=99999", false, R"("Edge endpoint must be a valid HTTP(S) origin")"},
      {"ANON_KEY=abc\nEDGE_HOST=127.3.4.5\nKONG_HTTP_PORT=9000", true,
       R"({"supabaseUrl":"http://127.3.4.5:9000","anonKey":"abc","timescaleApiUrl":"http://127.3.4.5:3001"})"},
  };
  for (const auto& c : cases) {
    write_env(c.env);
    auto a = h_.invoke("read_edge_config");
    EXPECT_EQ(a.ok, c.ok) << c.env;
    // Comparing the dumped text also fixes the order of the members.
    EXPECT_EQ(a.value.dump(), c.answer) << c.env;
  }
}

TEST_F(ReadEdgeConfig, MissingFileNamesThePath) {
  auto a = h_.invoke("read_edge_config");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Failed to read edge config at " + env_path().string() + ": No such file or directory"));
}

TEST_F(ReadEdgeConfig, TextThatIsNotUtf8) {
  // The bytes 0xff and 0xfe occur nowhere in UTF-8, and the valid key line before them does not
  // save the file.
  write_env("ANON_KEY=abc\n\xff\xfe");
  auto a = h_.invoke("read_edge_config");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Failed to read edge config at " + env_path().string() +
                          ": stream did not contain valid UTF-8"));
}

TEST_F(ReadEdgeConfig, NamedPipeInPlaceOfTheFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(env_path().c_str(), 0600), 0);
  auto r = std::make_shared<testing::FutureResponder>();
  auto answer = r->future();
  // Opening a pipe for reading normally blocks until a writer comes, so the command is dispatched
  // with a future that can be given a deadline.
  dispatch(Invocation{"read_edge_config", Json::object(), r, &h_.services->app});
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // O_NONBLOCK keeps this open from blocking in turn: with no reader it fails with -1.
    int fd = ::open(env_path().c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked reader go
    if (fd >= 0) ::close(fd);
    FAIL() << "read_edge_config waited on the named pipe";
  }
  auto [ok, value] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, Json("Failed to read edge config at " + env_path().string() + ": not a regular file"));
}

// An absolute XDG_DATA_HOME is used even if it does not exist; a relative or unset one falls back
// to .local/share under HOME.
TEST(DesktopDataDir, FollowsXdgAndCreatesNothing) {
  ::setenv("XDG_DATA_HOME", "/nonexistent/xdg", 1);
  auto d = platform::desktop_data_dir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->string(), "/nonexistent/xdg/app.halvora.desktop");
  EXPECT_FALSE(fs::exists(*d));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/srv/someone", 1);
  EXPECT_EQ(platform::desktop_data_dir()->string(), "/srv/someone/.local/share/app.halvora.desktop");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(platform::desktop_data_dir()->string(), "/srv/someone/.local/share/app.halvora.desktop");
}

}  // namespace
}  // namespace halvora::desktop
