// The Edge stack's environment file ".env" and its generated secrets: new at the first installation,
// kept from the existing file on every later one; the rendering of the Compose template folder with
// them; the network server administrator's password hash; the administrator password generator; and
// the check of a remote host's platform.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::edge::installer {

inline constexpr std::int64_t kTokenLifetimeSeconds = 315'360'000;  // 3,650 days
inline constexpr int kAdminHashIterations = 10'000;
inline constexpr std::size_t kAdminPasswordLength = 24;
inline constexpr std::string_view kAdminPasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr const char* kLocalEdgeBind = "127.0.0.1";
inline constexpr const char* kAdminHashKey = "CHIRPSTACK_ADMIN_HASH_B64";
inline constexpr std::size_t kEnvFileMaxBytes = 1 << 20;

// The fifteen values of the stack's ".env", in the file's order.
struct EdgeEnvValues {
  SecretString jwt_secret;
  SecretString db_password;
  SecretString anon_key;
  SecretString service_role_key;
  SecretString reporting_api_key;
  SecretString compose_profiles;
  SecretString bacnet_vendor_id;
  SecretString realtime_db_enc_key;
  SecretString chirpstack_admin_password;
  SecretString edge_bind;
  SecretString mqtt_chirpstack_password;
  SecretString mqtt_gateway_bridge_password;
  SecretString mqtt_lora_password;
  SecretString mqtt_modbus_password;
  SecretString mqtt_bacnet_password;

  // The value of one of the fifteen keys by its name, or nothing for another name.
  const SecretString* find(std::string_view key) const;
  SecretString* find(std::string_view key);
};

// The fifteen key names in the table's order.
inline constexpr std::string_view kEnvKeys[] = {
    "JWT_SECRET",         "DB_PASSWORD",        "ANON_KEY",
    "SERVICE_ROLE_KEY",   "REPORTING_API_KEY",  "COMPOSE_PROFILES",
    "BACNET_VENDOR_ID",   "REALTIME_DB_ENC_KEY", "CHIRPSTACK_ADMIN_PASSWORD",
    "EDGE_BIND",          "MQTT_CHIRPSTACK_PASSWORD", "MQTT_GATEWAY_BRIDGE_PASSWORD",
    "MQTT_LORA_PASSWORD", "MQTT_MODBUS_PASSWORD", "MQTT_BACNET_PASSWORD"};

// 2n lower-case hexadecimal characters from n bytes of the system's secure random source.
SecretString random_hex(std::size_t bytes);

// An HS256 token {"typ":"JWT","alg":"HS256"}.{"role","iss":"supabase","iat","exp"} signed with the
// secret's text as the key.
Result<SecretString> sign_role_token(std::string_view role, const SecretString& jwt_secret, std::int64_t iat);

// Every value new. "Failed to encode anon JWT: {}" / "Failed to encode service_role JWT: {}".
Result<EdgeEnvValues> generate_edge_secrets();

// The values kept from "<compose>/.env", or new ones when the folder has no .env and is missing or
// empty. Refusals: "Existing {} is missing {}. Refusing to rotate database credentials." and
// "Existing Edge configuration at {} has no .env file. Refusing to rotate database credentials;
// restore the original .env or reset the stack explicitly."; "Failed to read {}: {}".
Result<EdgeEnvValues> prepare_env_values(const std::filesystem::path& compose_dir);

// "$pbkdf2-sha512$i=10000,l=64$<salt>$<hash>" (base64 without padding) in base64 with padding, from a
// new 16-byte salt.
SecretString chirpstack_admin_hash_b64(const SecretString& password);

// Replaces "{{KEY}}" for the fifteen keys and CHIRPSTACK_ADMIN_HASH_B64 (computed once per call,
// with a new salt, when the text names it). Other text and other placeholders stay as they stand; an
// inserted value is never read again for placeholders.
SecretString render_env_template(std::string_view text, const EdgeEnvValues& values);

// Copies the template folder into `target`: "*.template" files rendered and written without that
// ending, other files copied unchanged, folders (not links) recursively. Each file is written
// through a staging file and a rename, with the mode of its template; ".env" is 0600.
Status copy_compose_templates(const std::filesystem::path& source, const std::filesystem::path& target,
                              const EdgeEnvValues& values);

// Renders "<base>/compose" (0700) from the template folder and writes its ".env" from ".env.template".
Result<std::filesystem::path> render_compose_dir(const std::filesystem::path& templates,
                                                 const std::filesystem::path& base, const EdgeEnvValues& values);

struct AdminPassword {
  SecretString password;
  bool generated = false;
};

// Nothing when `skip`; the existing password (not generated); else 24 new characters of the
// administrator alphabet (generated). The caller saves a generated password before using it.
std::optional<AdminPassword> random_secret(bool skip, const std::optional<SecretString>& existing);

// "amd64" or "arm64" from the remote inspection's lines ("Linux", the machine, then markers), or the
// refusal for another system, an installed bundle or another architecture.
Result<std::string> check_remote_platform(std::string_view inspection);

}  // namespace halvora::edge::installer
