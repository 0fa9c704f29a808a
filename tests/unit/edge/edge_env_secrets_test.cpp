// The Edge stack's .env values: kept or new, the refusals, the rendering of templates, the
// administrator password and the remote platform check.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "edge/installer/env_secrets.hpp"
#include "edge/installer/stack_lock.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::edge::installer {
namespace {

namespace fs = std::filesystem;

// Checks how the stack's secrets are made, kept from an existing .env and written into the compose
// folder, and then the administrator password, the remote platform answer and the stack lock.
// prepare_env_values either takes over the values of an existing .env or makes new ones as
// generate_edge_secrets does; the rendering functions put such a set into templates. Random values
// cannot be known beforehand, so they are checked by length, alphabet and difference between two
// runs. Tests that need files use this fixture, which gives each its own folder.
class TempDir : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"env-secrets"};
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Has to stay below folder_, because members are initialised in declaration order and this
  // reference is taken from it.
  const fs::path& dir_ = folder_.path();
};

// Two digits stand for one byte, so a length of 64 means 32 random bytes. Capital letters fail.
bool lower_hex(std::string_view s, std::size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Holds the five keys an existing .env must have, each with a different letter so that a mix-up
// shows. extra follows a line end and has to bring whole lines of its own.
std::string kept_env(const std::string& extra) {
  return "JWT_SECRET=j\nDB_PASSWORD=d\nANON_KEY=a\nSERVICE_ROLE_KEY=s\nREPORTING_API_KEY=r\n" + extra;
}

TEST(EdgeSecrets, NewValuesHaveTheirForms) {
  auto a = generate_edge_secrets();
  auto b = generate_edge_secrets();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(lower_hex(a->jwt_secret.view(), 64));
  EXPECT_TRUE(lower_hex(a->db_password.view(), 32));
  EXPECT_TRUE(lower_hex(a->reporting_api_key.view(), 32));
  EXPECT_TRUE(lower_hex(a->realtime_db_enc_key.view(), 16));
  EXPECT_TRUE(lower_hex(a->mqtt_bacnet_password.view(), 32));
  EXPECT_EQ(a->compose_profiles.view(), "");
  EXPECT_EQ(a->bacnet_vendor_id.view(), "0");
  EXPECT_EQ(a->edge_bind.view(), "127.0.0.1");
  // Two separate sets must differ, which catches a constant or a repeated random sequence that the
  // form checks would let through.
  EXPECT_NE(a->jwt_secret.view(), b->jwt_secret.view());
  EXPECT_NE(a->realtime_db_enc_key.view(), b->realtime_db_enc_key.view());
  // Both tokens share one header and are three base64url parts.
  const auto anon = a->anon_key.view();
  EXPECT_EQ(std::count(anon.begin(), anon.end(), '.'), 2);
  EXPECT_EQ(anon.substr(0, anon.find('.')), a->service_role_key.view().substr(0, anon.find('.')));
}

TEST_F(TempDir, PrepareEnvValuesKeepsRefusesOrGenerates) {
  const auto compose = dir_ / "compose";
  // Missing folder, then an empty one: first installations.
  EXPECT_TRUE(prepare_env_values(compose).ok());
  fs::create_directories(compose);
  EXPECT_TRUE(prepare_env_values(compose).ok());

  // Content without .env: refused.
  write(compose / "docker-compose.yml", "x");
  auto refused = prepare_env_values(compose);
  // From here on docker-compose.yml stays in the folder, so the cases below turn on the content of
  // .env alone.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Existing Edge configuration at " + compose.string() +
                                 " has no .env file. Refusing to rotate database credentials; restore the original "
                                 ".env or reset the stack explicitly.");

  struct Case {
    std::string env;
    std::string missing;  // the refused key, or ""
  };
  // A key that is present but empty counts as missing, as ANON_KEY shows. The second row lacks
  // three keys and only JWT_SECRET, the first of them, is named.
  const Case cases[] = {
      {"JWT_SECRET=j\nDB_PASSWORD=d\nANON_KEY=\nSERVICE_ROLE_KEY=s\nREPORTING_API_KEY=r\n", "ANON_KEY"},
      {"DB_PASSWORD=d\nANON_KEY=a\n", "JWT_SECRET"},
      {"JWT_SECRET=j\nDB_PASSWORD=d\nANON_KEY=a\nSERVICE_ROLE_KEY=s\n", "REPORTING_API_KEY"},
  };
  for (const auto& c : cases) {
    write(compose / ".env", c.env);
    auto r = prepare_env_values(compose);
    ASSERT_FALSE(r.ok()) << c.env;
    EXPECT_EQ(r.error(), "Existing " + (compose / ".env").string() + " is missing " + c.missing +
                             ". Refusing to rotate database credentials.");
  }

  // Kept values, quotes included; EDGE_BIND always local; missing optional keys filled.
  write(compose / ".env", kept_env("EDGE_BIND=0.0.0.0\nCOMPOSE_PROFILES=\"lora\"\nMQTT_LORA_PASSWORD=keep\n"
                                   "REALTIME_DB_ENC_KEY=qwmnvbzxlkjhgfdp\n"));
  auto kept = prepare_env_values(compose);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->jwt_secret.view(), "j");
  EXPECT_EQ(kept->anon_key.view(), "a");
  EXPECT_EQ(kept->compose_profiles.view(), "\"lora\"");
  EXPECT_EQ(kept->edge_bind.view(), "127.0.0.1");
  EXPECT_EQ(kept->mqtt_lora_password.view(), "keep");
  // This value is not hexadecimal, so a kept key is not held to the form that new ones have.
  EXPECT_EQ(kept->realtime_db_enc_key.view(), "qwmnvbzxlkjhgfdp");  // a value in the file is kept
  EXPECT_EQ(kept->bacnet_vendor_id.view(), "0");
  // The file has neither this key nor the one below, so both are newly made while the rest is
  // kept.
  EXPECT_TRUE(lower_hex(kept->mqtt_modbus_password.view(), 32));
  EXPECT_TRUE(lower_hex(kept->chirpstack_admin_password.view(), 32));

  // Without the realtime key, or with it empty: a new random one, never the old constant.
  for (const char* extra : {"", "REALTIME_DB_ENC_KEY=\n"}) {
    write(compose / ".env", kept_env(extra));
    auto fresh = prepare_env_values(compose);
    ASSERT_TRUE(fresh.ok());
    // An empty optional key is treated like an absent one and filled, whereas an empty required
    // key is refused.
    EXPECT_TRUE(lower_hex(fresh->realtime_db_enc_key.view(), 16)) << fresh->realtime_db_enc_key.view();
    EXPECT_NE(fresh->realtime_db_enc_key.view(), "qwmnvbzxlkjhgfdp");
  }
}

TEST(EdgeSecrets, RenderFillsOurPlaceholdersOnly) {
  auto v = generate_edge_secrets();
  ASSERT_TRUE(v.ok());
  v->jwt_secret.assign("{{DB_PASSWORD}}");  // an inserted value is not read again
  // Only an exact known name between the braces is replaced. OTHER is unknown, the space before
  // DB_PASSWORD makes it a different name, and the unclosed braces at the end are copied as they
  // are.
  const auto out = render_env_template("a={{JWT_SECRET}} b={{OTHER}} c={{ DB_PASSWORD}} d={{EDGE_BIND}}{{", *v);
  EXPECT_EQ(out.view(), "a={{DB_PASSWORD}} b={{OTHER}} c={{ DB_PASSWORD}} d=127.0.0.1{{");

  // The hash: new salt per rendering, both in the documented form.
  const auto h1 = render_env_template("{{CHIRPSTACK_ADMIN_HASH_B64}}", *v);
  const auto h2 = render_env_template("{{CHIRPSTACK_ADMIN_HASH_B64}}", *v);
  EXPECT_NE(h1.view(), h2.view());
  // Base64 turns three bytes into four characters, so these four depend only on the hash's first
  // three bytes and not on the salt.
  EXPECT_EQ(h1.view().substr(0, 4), "JHBi");  // base64 of "$pb"
}

TEST_F(TempDir, RenderComposeDirWritesFilesAtomicallyWithModes) {
  const auto templates = dir_ / "templates";
  write(templates / "docker-compose.yml", "services: {{JWT_SECRET}}\n");
  write(templates / ".env.template", "JWT_SECRET={{JWT_SECRET}}\nEDGE_BIND={{EDGE_BIND}}\n");
  write(templates / "mqtt" / "passwd.template", "lora:{{MQTT_LORA_PASSWORD}}\n");
  ::chmod((templates / "mqtt" / "passwd.template").c_str(), 0644);
  auto v = generate_edge_secrets();
  ASSERT_TRUE(v.ok());
  auto compose = render_compose_dir(templates, dir_ / "base", *v);
  ASSERT_TRUE(compose.ok()) << compose.error();
  EXPECT_EQ(*compose, dir_ / "base" / "compose");
  // A placeholder in a file without the .template ending stays, while .env.template and
  // passwd.template are filled and lose that ending.
  EXPECT_EQ(read(*compose / "docker-compose.yml"), "services: {{JWT_SECRET}}\n");  // copied unchanged
  EXPECT_EQ(read(*compose / ".env"), "JWT_SECRET=" + std::string(v->jwt_secret.view()) + "\nEDGE_BIND=127.0.0.1\n");
  EXPECT_EQ(read(*compose / "mqtt" / "passwd"), "lora:" + std::string(v->mqtt_lora_password.view()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((*compose / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(compose->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*compose / "mqtt" / "passwd").c_str(), &st), 0);
  // The mode was set on the template explicitly, so it is seen to carry over to the rendered file;
  // .env is narrowed to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No staging files are left behind.
  for (const auto& e : fs::recursive_directory_iterator(*compose))
    EXPECT_EQ(e.path().filename().string().find(".render-"), std::string::npos) << e.path();

  // A template folder without .env.template.
  fs::remove(templates / ".env.template");
  // A second target folder keeps the files rendered above out of this case.
  auto r = render_compose_dir(templates, dir_ / "base2", *v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to read .env.template: ", 0), 0u) << r.error();
}

TEST(EdgeSecrets, AdminPassword) {
  // With true as the first argument there is no password at all, even though one is given.
  EXPECT_FALSE(random_secret(true, SecretString("given")).has_value());
  auto kept = random_secret(false, SecretString("given"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->password.view(), "given");
  EXPECT_FALSE(kept->generated);
  // Collects the characters of all rounds, so a generator that uses just part of the alphabet is
  // caught: if seven of the 57 never came up, at most 50 would be seen and the last check would
  // fail.
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    auto pw = random_secret(false, std::nullopt);
    ASSERT_TRUE(pw && pw->generated);
    ASSERT_EQ(pw->password.size(), 24u);
    for (char c : pw->password.view()) {
      EXPECT_NE(kAdminPasswordAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_GT(seen.size(), 50u);  // 1200 draws reach nearly all 57 letters
}

TEST(EdgeSecrets, RemotePlatform) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The lines are the system, the architecture and an optional bundle mark. Carriage returns and a
  // missing last line end are accepted, but a space before Linux is not. The bundle is checked
  // before the architecture, so riscv64 with a bundle gets the bundle message. A missing second
  // line is reported as an empty architecture.
  const Case cases[] = {
      {"Linux\nx86_64\n", "amd64"},
      {"Linux\r\naarch64\r\n", "arm64"},
      {"Linux\narm64", "arm64"},
      {" Linux\nx86_64\n", "Remote full-stack deployment currently requires Linux."},
      {"Darwin\narm64\n", "Remote full-stack deployment currently requires Linux."},
      {"", "Remote full-stack deployment currently requires Linux."},
      {"Linux\nriscv64\n bundle \n", "That computer already runs Edge Server. Update it on that computer instead."},
      {"Linux\nriscv64\n", "Remote architecture 'riscv64' is unsupported; use Linux amd64 or arm64."},
      {"Linux\n", "Remote architecture '' is unsupported; use Linux amd64 or arm64."},
  };
  for (const auto& c : cases) {
    auto r = check_remote_platform(c.text);
    // want is either the architecture or the refusal, so one comparison serves both outcomes.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want) << c.text;
  }
}

TEST_F(TempDir, StackLockRefusesASecondHolder) {
  const auto path = dir_ / "edge-stack.lock";
  {
    auto first = acquire_edge_stack_lock_at(path);
    ASSERT_TRUE(first.ok()) << first.error();
    // Both attempts come from one process, so a lock that belongs to the process as a whole, like
    // fcntl record locks, would not refuse this one.
    auto second = acquire_edge_stack_lock_at(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kEdgeStackBusy);
  }
  // The first holder went out of scope with the block, which released the lock.
  EXPECT_TRUE(acquire_edge_stack_lock_at(path).ok());
}

TEST_F(TempDir, StackLockRefusesALinkInItsPlace) {
  const auto path = dir_ / "edge-stack.lock";
  // The link's target does not exist, so opening through the link with creation allowed would make
  // a new file there.
  fs::create_symlink(dir_ / "elsewhere.lock", path);
  auto lock = acquire_edge_stack_lock_at(path);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), "Cannot open " + path.string() +
                              ": the file is a symbolic link, which Halvora does not follow; put the file itself in "
                              "its place, or remove the link, and try again");
  // symlink_status does not follow links, so this shows that nothing at all was created under the
  // target's name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "elsewhere.lock")));
  fs::remove(path);
  EXPECT_TRUE(acquire_edge_stack_lock_at(path).ok());  // the refusal held nothing
}

}  // namespace
}  // namespace halvora::edge::installer
