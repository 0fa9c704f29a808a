// The Edge administrator, organization and development user against the fake account services,
// and the administrator's first sign-in answer.
#include <set>

#include "core/async/runtime.hpp"
#include "edge/accounts/admin_bootstrap.hpp"
#include "edge/accounts/admin_credentials.hpp"
#include "edge/resources/install_resources.hpp"
#include "stack_fixture.hpp"
#include "tests/support/run_task.hpp"

namespace halvora::test {
namespace {

namespace inst = edge::installer;
// Runs the installer's account set-up over HTTP against a fake gateway and then checks the
// accounts, organizations and profiles it holds. The bootstrap looks for the administrator in the
// user list, saves a password file in the compose directory, creates the account and gives it an
// organization and an admin profile. The first sign-in answer is later built from that file and
// the account. File, accounts, request log and scripted faults outlive a single call, so tests
// clear whichever of them would blur the next check.
constexpr const char* kBase = "http://localhost:8000";
constexpr const char* kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

class AccountsTest : public EdgeStackFixture {
 protected:
  async::Runtime rt{2, 2};

  Status bootstrap(const std::string& base = kBase) {
    return run(rt, inst::bootstrap_edge_admin(base, SecretString(service_key()), compose_dir()));
  }
  Status dev_user(const std::string& email, const std::string& password) {
    return run(rt, inst::create_dev_test_user(kBase, SecretString(service_key()),
                                              edge::resources::DevTestUser{email, SecretString(password)}));
  }
  Result<nlohmann::ordered_json> credentials() { return run(rt, inst::edge_default_admin_credentials()); }
  // Throws when the file holds no JSON or no password, which fails the running test; callers use
  // it after a run that should have saved one.
  static std::string stored_password() {
    return json::parse(read_text(compose_dir() / "admin-credentials.json")).at("password");
  }
  // Counts since the last clear_log(), so a test clears the log first when it wants a single run.
  // The method matters, because listing the users is a GET on the same path.
  static int admin_creations() {
    int n = 0;
    for (const auto& r : log("gateway"))
      if (r["method"] == "POST" && r["path"] == "/auth/v1/admin/users") ++n;
    return n;
  }
};

TEST_F(AccountsTest, FreshStackGetsOneAdministratorWithSavedPasswordAndOneOrganizationAcrossReRuns) {
  ASSERT_TRUE(bootstrap());
  std::string password = stored_password();
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(password.find_first_not_of(kAlphabet), std::string::npos) << password;

  // The same checks run twice: on the fresh stack, then on what the second bootstrap leaves.
  // Anything created twice or given a new password would show in the second round.
  for (int run = 0; run < 2; ++run) {
    json s = state();
    ASSERT_EQ(s["users"].size(), 1u);
    const json& admin = s["users"][0];
    EXPECT_EQ(admin["email"], "admin@halvora-edge.local");
    EXPECT_EQ(admin["password"], password);
    EXPECT_EQ(admin["user_metadata"]["must_change_password"], true);
    ASSERT_EQ(s["organizations"].size(), 1u);
    EXPECT_EQ(s["organizations"][0]["name"], "Halvora Edge");
    EXPECT_EQ(s["organizations"][0]["created_by"], admin["id"]);
    ASSERT_EQ(s["profiles"].size(), 1u);
    EXPECT_EQ(s["profiles"][0]["role"], "admin");
    EXPECT_EQ(s["profiles"][0]["display_name"], "Administrator");
    EXPECT_EQ(s["profiles"][0]["organization_id"], s["organizations"][0]["id"]);
    if (run == 0) {
      // With the first run's requests gone, the creation count and the header checks below speak
      // of the upgrade alone.
      clear_log();
      ASSERT_TRUE(bootstrap());  // an upgrade finds everything
    }
  }
  EXPECT_EQ(admin_creations(), 0) << "the existing administrator is not created again";
  EXPECT_EQ(stored_password(), password);
  // Every request carries the key twice; REST requests also the JSON content type.
  for (const auto& r : log("gateway")) {
    EXPECT_EQ(r["headers"]["apikey"], service_key());
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + service_key());
    if (std::string(r["path"]).rfind("/rest/", 0) == 0) {
      EXPECT_EQ(r["headers"]["content-type"], "application/json");
    }
  }
}

// A stored password is reused when its address is the administrator's and it is not empty. In the
// other two cases a new one is made, saved and given to the account.
TEST_F(AccountsTest, StoredPasswordIsUsedAndAnotherAddressOrEmptyPasswordIsReplaced) {
  struct Case {
    const char* file;
    bool reused;
  } cases[] = {
      {R"({"email":"admin@halvora-edge.local","password":"StoredPassword-1234567"})", true},
      {R"({"email":"someone@example.com","password":"StoredPassword-1234567"})", false},
      {R"({"email":"admin@halvora-edge.local","password":""})", false},
  };
  for (const auto& c : cases) {
    // Without this the account of the previous case would be found, and the stored file would
    // never be put to use for a new one.
    control("POST", "/_sim/reset");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // bootstrap reads it.
    std::ofstream(compose_dir() / "admin-credentials.json") << c.file;
    ASSERT_TRUE(bootstrap()) << c.file;
    json s = state();
    ASSERT_EQ(s["users"].size(), 1u);
    if (c.reused) {
      EXPECT_EQ(s["users"][0]["password"], "StoredPassword-1234567");
      EXPECT_EQ(read_text(compose_dir() / "admin-credentials.json"), c.file) << "a stored password is not rewritten";
    } else {
      // The stored sample has 22 characters, so a length of 24 can only belong to a newly made
      // password.
      EXPECT_EQ(stored_password().size(), 24u) << c.file;
      EXPECT_EQ(s["users"][0]["password"], stored_password()) << c.file;
    }
  }
}

TEST_F(AccountsTest, UserListPagingFindsTheAdministratorOnPageTwoAndStopsAtAShortPage) {
  ASSERT_TRUE(bootstrap());
  // With 200 accounts ahead of it the administrator moves to page two. The first page is full, so
  // the search has to go on.
  script({{"gateway", {{"filler_users", 200}}}});
  clear_log();
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(admin_creations(), 0);
  std::vector<std::string> queries;
  for (const auto& r : log("gateway"))
    if (r["path"] == "/auth/v1/admin/users") queries.push_back(r["query"]);
  // Page two is short, so no third page is requested.
  EXPECT_EQ(queries, (std::vector<std::string>{"page=1&per_page=200", "page=2&per_page=200"}));

  // 199 other accounts and no administrator: one page, then the account is created.
  control("POST", "/_sim/reset");
  // One account fewer than a full page already marks the end of the list, and the search stops
  // after a single request.
  script({{"gateway", {{"filler_users", 199}}}});
  clear_log();
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(admin_creations(), 1);
  EXPECT_EQ(log("gateway")[0]["query"], "page=1&per_page=200");
  EXPECT_NE(log("gateway")[1]["query"], "page=2&per_page=200");
}

// A list whose pages are all full would keep the search going for ever, so it is cut off at 100
// pages and reported as an error instead of being taken for a missing administrator.
TEST_F(AccountsTest, AUserListThatNeverEndsIsAFailureAfterOneHundredPages) {
  script({{"gateway", {{"endless_users", true}}}});
  auto r = bootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to list users: the user list did not end after 100 pages of 200 accounts");
  EXPECT_EQ(log("gateway").size(), 100u);
  // No password is saved until the list has shown that there is no administrator; a failed listing
  // leaves no file behind.
  EXPECT_FALSE(fs::exists(compose_dir() / "admin-credentials.json"));
}

// Each case scripts one fault into the gateway and expects the step it hits to end the bootstrap.
// A 422 is special: it means the account exists, so the user is looked up, and failing to find one
// is an error of its own.
TEST_F(AccountsTest, RefusalsAndFaultsEndWithTheirTexts) {
  struct Case {
    json gateway;
    std::string want;  // the error's beginning
  } cases[] = {
      {{{"faults", {{{"method", "POST"}, {"path", "/auth/v1/admin/users"}, {"status", 422}, {"body", "exists"}}}}},
       "GoTrue refused the administrator but has no such user"},
      {{{"faults", {{{"method", "POST"}, {"path", "/auth/v1/admin/users"}, {"status", 500}, {"body", "boom"}}}}},
       "GoTrue did not create the administrator (500 Internal Server Error): boom"},
      {{{"faults", {{{"method", "POST"}, {"path", "/auth/v1/admin/users"}, {"status", 200}, {"body", "<html>"}}}}},
       "Failed to parse the administrator record: "},
      {{{"faults", {{{"method", "POST"}, {"path", "/auth/v1/admin/users"}, {"status", 200}, {"json", {{"email", "x"}}}}}}},
       "GoTrue user record has no id"},
      {{{"faults", {{{"method", "GET"}, {"path", "/auth/v1/admin/users"}, {"status", 599}, {"body", "odd"}}}}},
       "Failed to list users (599 <unknown status code>): odd"},
      {{{"faults", {{{"method", "GET"}, {"path", "/auth/v1/admin/users"}, {"status", 200}, {"body", "not json"}}}}},
       "Failed to parse user list: "},
      {{{"faults", {{{"method", "GET"}, {"path", "/auth/v1/admin/users"}, {"drop", true}}}}},
       "Failed to list users: "},
      {{{"faults", {{{"method", "POST"}, {"path", "/rest/v1/organizations"}, {"status", 201}, {"json", json::object()}}}}},
       "The new organization has no id"},
      {{{"faults", {{{"method", "POST"}, {"path", "/rest/v1/organizations"}, {"status", 201}, {"json", json::array()}}}}},
       "The new organization has no id"},
      {{{"faults", {{{"method", "PATCH"}, {"path", "/rest/v1/users"}, {"status", 503}, {"body", "later"}}}}},
       "Failed to make the administrator an organization admin (503 Service Unavailable): later"},
      {{{"faults", {{{"method", "POST"}, {"path", "/rest/v1/users"}, {"status", 200}, {"body", "{"}}}}},
       "Failed to parse response to create the administrator profile: "},
  };
  for (const auto& c : cases) {
    control("POST", "/_sim/reset");
    // The reset is for the gateway's side; the password file of the previous case has to be
    // removed separately.
    fs::remove(compose_dir() / "admin-credentials.json");
    script({{"gateway", c.gateway}});
    auto r = bootstrap();
    ASSERT_FALSE(r) << c.gateway.dump();
    // Only the beginning is compared, because some texts end with the wording of the JSON parser
    // or the network layer.
    EXPECT_EQ(r.error().substr(0, c.want.size()), c.want) << r.error();
  }

  // A wrong service-role key: the gateway's 401 with its body.
  script(json::object());
  // The token has the right role but is signed with another secret, so the very first request, the
  // user list, is turned away.
  auto r = run(rt, inst::bootstrap_edge_admin(kBase, SecretString(hs256_token("wrong", "service_role")), compose_dir()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(Failed to list users (401 Unauthorized): {"message": "Invalid authentication credentials"})");
}

TEST_F(AccountsTest, AKillBetweenPasswordFileAndAccountEndsWithTheStoredPassword) {
  // The account request never arrives (dropped): the password is already saved.
  script({{"gateway", {{"faults", {{{"method", "POST"}, {"path", "/auth/v1/admin/users"}, {"drop", true}}}}}}});
  ASSERT_FALSE(bootstrap());
  std::string saved = stored_password();
  script(json::object());
  ASSERT_TRUE(bootstrap());
  json s = state();
  ASSERT_EQ(s["users"].size(), 1u);
  // The retry has to create the account with the password from the file. A fresh one would leave
  // the file and the account in disagreement.
  EXPECT_EQ(s["users"][0]["password"], saved);
  EXPECT_EQ(s["organizations"].size(), 1u);
}

TEST_F(AccountsTest, TrailingSlashesOfTheBaseAreDropped) {
  // Two slashes, so that removing just one would still leave a double slash in the request paths.
  ASSERT_TRUE(bootstrap("http://localhost:8000//"));
  for (const auto& r : log("gateway")) EXPECT_EQ(std::string(r["path"]).find("//"), std::string::npos) << r["path"];
}

TEST_F(AccountsTest, DevelopmentUserIsCreatedOrFoundAndKeptANonAdministrator) {
  const std::string email = "Dev@Example.test", password = "dev-password-0123456";
  ASSERT_TRUE(dev_user(email, password));
  json s = state();
  ASSERT_EQ(s["users"].size(), 1u);
  EXPECT_EQ(s["users"][0]["user_metadata"]["display_name"], "Development User");
  ASSERT_EQ(s["profiles"].size(), 1u);
  EXPECT_EQ(s["profiles"][0]["role"], "associate");

  // Someone made it an administrator; the next run finds it (422, letter case aside) and demotes it.
  std::string id = s["users"][0]["id"];
  net::HttpRequest patch(net::Sender::Program);
  patch.method = "PATCH";
  patch.url = "http://127.0.0.1:8000/rest/v1/users?id=eq." + id;
  patch.headers = {{"apikey", service_key()}, {"Authorization", "Bearer " + service_key()}};
  patch.body = R"({"role":"admin"})";
  ASSERT_TRUE(net::http_request_blocking(std::move(patch)));
  // Makes sure the promotion took effect; otherwise the demotion checked below would pass without
  // having happened.
  ASSERT_EQ(state()["profiles"][0]["role"], "admin");
  // The account now exists, so this run goes through the lookup and sets the role back without
  // adding a second user.
  ASSERT_TRUE(dev_user(email, password));
  s = state();
  EXPECT_EQ(s["users"].size(), 1u);
  EXPECT_EQ(s["profiles"][0]["role"], "associate");

  // Here the 422 claims that the address is taken, but the list has no such user, so the answer is
  // a not-found error.
  script({{"gateway", {{"faults", {{{"method", "POST"}, {"path", "/auth/v1/admin/users"}, {"status", 422}}}}}}});
  auto r = dev_user("nobody@example.test", password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "User 'nobody@example.test' not found");
  // Any other refusal, such as this 400, is passed on with its status and body and leads to no
  // lookup.
  script({{"gateway", {{"faults", {{{"method", "POST"}, {"path", "/auth/v1/admin/users"}, {"status", 400}, {"body", "weak"}}}}}}});
  r = dev_user("other@example.test", password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GoTrue returned 400 Bad Request: weak");
}

TEST_F(AccountsTest, FirstSignInAnswersThePasswordUntilItIsChangedThenForgetsIt) {
  ASSERT_TRUE(bootstrap());
  const std::string password = stored_password();
  auto r = credentials();
  ASSERT_TRUE(r) << r.error();
  // The answer is an ordered JSON object, so comparing its text also fixes the order of the keys.
  EXPECT_EQ(r->dump(), R"({"username":"admin","email":"admin@halvora-edge.local","password":")" + password +
                           R"(","mustChange":true})");

  // The administrator changed the password: the flag is cleared in the account's metadata.
  json s = state();
  std::string id = s["users"][0]["id"];
  net::HttpRequest put(net::Sender::Program);
  put.method = "PUT";
  put.url = "http://127.0.0.1:8000/auth/v1/admin/users/" + id;
  put.headers = {{"apikey", service_key()}, {"Authorization", "Bearer " + service_key()}};
  put.body = R"({"user_metadata":{"must_change_password":"true"}})";  // a text is not the flag
  ASSERT_TRUE(net::http_request_blocking(std::move(put)));
  for (int i = 0; i < 2; ++i) {  // the second run finds the file already gone
    r = credentials();
    ASSERT_TRUE(r) << r.error();
    // Once the change is no longer due, the password is null rather than left out, and the file is
    // deleted so that it cannot be shown again.
    EXPECT_EQ(r->dump(), R"({"username":"admin","email":"admin@halvora-edge.local","password":null,"mustChange":false})");
    EXPECT_FALSE(fs::exists(compose_dir() / "admin-credentials.json"));
  }
}

TEST_F(AccountsTest, FirstSignInRefusals) {
  // No account yet.
  auto r = credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This Edge has no admin account. Install or upgrade the Edge Server to create it.");

  // The gateway port comes from KONG_HTTP_PORT; nothing listens on 8443 here.
  write_env({"KONG_HTTP_PORT=8443"});
  r = credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to list users: ", 0), 0u) << r.error();
  // An empty port counts as unset: the default port is used, the gateway answers again, and the
  // first refusal returns.
  write_env({"KONG_HTTP_PORT="});
  EXPECT_EQ(credentials().error(), "This Edge has no admin account. Install or upgrade the Edge Server to create it.");

  // Overwrites the whole file. A key that is present but empty is treated like a missing one, and
  // the error names the file's full path.
  std::ofstream(compose_dir() / ".env") << "SERVICE_ROLE_KEY=\n";
  r = credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (compose_dir() / ".env").string() + " has no SERVICE_ROLE_KEY");

  // The .env file still lacks its key, yet the answer is now about the stack, so the compose file
  // is checked first.
  fs::remove(compose_dir() / "docker-compose.yml");
  r = credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The local Edge stack is not installed");
}

}  // namespace
}  // namespace halvora::test
