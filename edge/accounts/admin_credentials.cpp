// The administrator's first sign-in to the local Edge stack.
#include "edge/accounts/admin_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "core/edge_link/env_file.hpp"
#include "edge/accounts/admin_bootstrap.hpp"
#include "edge/resources/install_resources.hpp"
#include "edge/stack/stack_status.hpp"

namespace halvora::edge::installer {

namespace {

// Upper limit handed to read_utf8_file for the .env: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kEnvFileMax = 1 << 20;

// stat follows symbolic links, so a link to a regular file passes; a missing path or a failed stat
// gives false.
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Every failure up to and including the account lookup returns before the credentials file is
// touched, so an unreachable service never costs the stored password.
async::Task<Result<nlohmann::ordered_json>> edge_default_admin_credentials() {
  auto dir = stack::edge_compose_dir();
  if (!dir) co_return fail(dir.error());
  if (!regular_file(*dir / "docker-compose.yml") || !regular_file(*dir / ".env"))
    co_return fail("The local Edge stack is not installed");

  const auto env_path = *dir / ".env";
  auto text = read_utf8_file(env_path, kEnvFileMax, Links::Refuse);
  if (!text) co_return fail("Failed to read " + env_path.string() + ": " + text.error());
  auto env = core::edge_link::parse_env_file(*text);
  secure_wipe(text->data(), text->size());
  SecretString key;
  if (auto it = env.find("SERVICE_ROLE_KEY"); it != env.end()) key.assign(it->second);
  std::string port = "8000";
  if (auto it = env.find("KONG_HTTP_PORT"); it != env.end() && !it->second.empty()) port = it->second;
  // Every value of the map is wiped, not just the key, so this must stay after key and port have
  // been taken out.
  for (auto& [k, v] : env) secure_wipe(v.data(), v.size());
  if (key.empty()) co_return fail(env_path.string() + " has no SERVICE_ROLE_KEY");
  // The loop below strips slashes from the end, so a port value of "8000/" still gives a base
  // ending in ":8000".
  std::string base = "http://127.0.0.1:" + port;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto client = account_http_client();
  if (!client) co_return fail(client.error());
  auto user = co_await find_auth_user_by_email(**client, base, key, resources::kAdminEmail);
  if (!user) co_return fail(user.error());
  // The outer result tells a failed lookup, the inner optional a lookup that worked but found no
  // such account.
  if (!*user) co_return fail("This Edge has no admin account. Install or upgrade the Edge Server to create it.");

  const nlohmann::json& account = **user;
  bool must_change = false;
  if (auto meta = account.find("user_metadata"); meta != account.end() && meta->is_object()) {
    auto flag = meta->find("must_change_password");
    // A missing flag, or one that is not a boolean, counts as false and leads to the deletion
    // below.
    must_change = flag != meta->end() && flag->is_boolean() && flag->get<bool>();
  }
  if (must_change) {
    auto stored = resources::read_admin_credentials(*dir);
    if (!stored) co_return fail(stored.error());
    co_return resources::default_admin_credentials(true, *stored);
  }
  const auto file = *dir / resources::kAdminCredentialsFile;
  // ENOENT is accepted because an earlier call may already have removed the file.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    co_return fail("Failed to remove " + file.string() + ": " + std::strerror(errno));
  co_return resources::default_admin_credentials(false, std::nullopt);
}

}  // namespace halvora::edge::installer
