// Secrets of the Edge stack's ".env" and the rendering of the Compose template folder.
#include "edge/installer/env_secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "core/edge_link/base64.hpp"
#include "core/edge_link/env_file.hpp"

namespace halvora::edge::installer {

namespace {

using SecretMember = SecretString EdgeEnvValues::*;
// Pairs with kEnvKeys by index: entry i must be the member for kEnvKeys[i]. The static_assert
// compares only the lengths, so two swapped entries would still compile and put one secret under
// another's name. A new value needs an entry at the same place in both.
constexpr SecretMember kMembers[] = {
    &EdgeEnvValues::jwt_secret,          &EdgeEnvValues::db_password,
    &EdgeEnvValues::anon_key,            &EdgeEnvValues::service_role_key,
    &EdgeEnvValues::reporting_api_key,   &EdgeEnvValues::compose_profiles,
    &EdgeEnvValues::bacnet_vendor_id,    &EdgeEnvValues::realtime_db_enc_key,
    &EdgeEnvValues::chirpstack_admin_password, &EdgeEnvValues::edge_bind,
    &EdgeEnvValues::mqtt_chirpstack_password,  &EdgeEnvValues::mqtt_gateway_bridge_password,
    &EdgeEnvValues::mqtt_lora_password,  &EdgeEnvValues::mqtt_modbus_password,
    &EdgeEnvValues::mqtt_bacnet_password};
static_assert(std::size(kMembers) == std::size(kEnvKeys));

constexpr const char* kTemplateSuffix = ".template";
// 64 MiB, applied to each file of the template folder, whether it is rendered or only copied.
constexpr std::size_t kTemplateMaxBytes = std::size_t{64} << 20;

// Throws instead of carrying on with a buffer that is not random. RAND_bytes takes its length as
// an int, so `n` has to fit in one.
void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the secure random source failed");
}

// Writes the high half of each byte first: 0xa7 becomes "a7". The text is twice as long as the
// input.
std::string hex_of(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

// The form that JWT parts need: no padding, and "-" and "_" for "+" and "/". The single byte 0xfb
// encodes as "+w==" and leaves here as "-w".
std::string base64url(std::string_view bytes) {
  std::string s = core::edge_link::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// Keeps the standard alphabet, unlike base64url; only the padding goes.
std::string base64_unpadded(std::string_view bytes) {
  std::string s = core::edge_link::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes a whole file through a staging file and a rename; the staging file is created 0600 and the
// file takes `mode` after the rename (more open modes only for files that are not the secrets file).
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  auto written = replace_file_atomically(target, bytes, ".render-");
  if (!written) return fail(written.error().text);
  // The staged file is 0600 already, so only another mode needs the chmod. When that fails, the
  // new content is in place although an error is answered.
  if ((mode & 07777) != 0600 && ::chmod(target.c_str(), mode & 07777) != 0) return fail(os_error_text(errno));
  return {};
}

// Overwrites the values before the map frees them; clear() alone would leave the secrets in freed
// memory. The keys are only variable names and are not wiped.
void wipe_map(std::map<std::string, std::string>& env) {
  for (auto& [k, v] : env) secure_wipe(v.data(), v.size());
  env.clear();
}

}  // namespace

// The pointer leads into this object and lives no longer than it does. A null answer means an
// unknown key, which is how render_env_template recognises placeholders that are not its own.
const SecretString* EdgeEnvValues::find(std::string_view key) const {
  for (std::size_t i = 0; i < std::size(kEnvKeys); ++i)
    if (kEnvKeys[i] == key) return &(this->*kMembers[i]);
  return nullptr;
}

// Reuses the const search. Casting const away is allowed because this object is itself not const.
SecretString* EdgeEnvValues::find(std::string_view key) {
  return const_cast<SecretString*>(static_cast<const EdgeEnvValues*>(this)->find(key));
}

// The text has two characters for each byte: random_hex(16) gives 32. Both working buffers are
// wiped once the SecretString is built.
SecretString random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw.data(), raw.size());
  std::string text = hex_of(raw.data(), raw.size());
  SecretString out(text);
  secure_wipe(raw.data(), raw.size());
  secure_wipe(text.data(), text.size());
  return out;
}

// Builds "header.claims.signature". The signature covers the encoded text of the first two parts,
// so that text must go into the token unchanged.
Result<SecretString> sign_role_token(std::string_view role, const SecretString& jwt_secret, std::int64_t iat) {
  std::string signing_input;
  // dump() throws when the role is not valid UTF-8; the catch turns that into an error result.
  try {
    nlohmann::ordered_json header;
    header["typ"] = "JWT";
    header["alg"] = "HS256";
    nlohmann::ordered_json claims;
    claims["role"] = role;
    claims["iss"] = "supabase";
    claims["iat"] = iat;
    claims["exp"] = iat + kTokenLifetimeSeconds;
    signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), jwt_secret.view().data(), static_cast<int>(jwt_secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac.data(),
           &mac_len) == nullptr)
    return fail("HMAC-SHA256 failed");
  // The buffer has room for the largest digest, so only mac_len bytes count. For SHA-256 that is
  // 32 bytes, or 43 characters without padding.
  std::string token = signing_input + "." +
                      base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_len));
  SecretString out(token);
  secure_wipe(token.data(), token.size());
  secure_wipe(mac.data(), mac.size());
  return out;
}

Result<EdgeEnvValues> generate_edge_secrets() {
  EdgeEnvValues v;
  // Has to come before the tokens: both are signed with this secret and would not verify against
  // another one.
  v.jwt_secret = random_hex(32);
  v.db_password = random_hex(16);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 gives negative seconds; the issue time is then held at 0. Both tokens
  // share it, so they also expire together.
  const std::int64_t iat = secs < 0 ? 0 : secs;
  auto anon = sign_role_token("anon", v.jwt_secret, iat);
  if (!anon) return fail("Failed to encode anon JWT: " + anon.error());
  v.anon_key = std::move(*anon);
  auto service = sign_role_token("service_role", v.jwt_secret, iat);
  if (!service) return fail("Failed to encode service_role JWT: " + service.error());
  v.service_role_key = std::move(*service);
  v.reporting_api_key = random_hex(16);
  // With no profile named, Compose starts only the services that belong to none.
  v.compose_profiles.clear();
  v.bacnet_vendor_id.assign("0");
  v.realtime_db_enc_key = random_hex(8);
  v.chirpstack_admin_password = random_hex(16);
  v.edge_bind.assign(kLocalEdgeBind);
  v.mqtt_chirpstack_password = random_hex(16);
  v.mqtt_gateway_bridge_password = random_hex(16);
  v.mqtt_lora_password = random_hex(16);
  v.mqtt_modbus_password = random_hex(16);
  v.mqtt_bacnet_password = random_hex(16);
  return v;
}

// Chooses between three cases. An existing .env is read and its credentials kept; a missing or
// empty folder gets fresh secrets; a folder with content but no .env is refused, because new
// secrets would not match a database already set up with the old password.
Result<EdgeEnvValues> prepare_env_values(const std::filesystem::path& compose_dir) {
  const auto env_path = compose_dir / ".env";
  if (is_regular(env_path)) {
    // is_regular follows links but this read refuses them, so a linked .env ends in an error and
    // not in a new set of secrets.
    auto text = read_utf8_file(env_path, kEnvFileMaxBytes, Links::Refuse);
    if (!text) return fail("Failed to read " + env_path.string() + ": " + text.error());
    auto env = core::edge_link::parse_env_file(*text);
    secure_wipe(text->data(), text->size());
    // Answers a view into `env`, not a copy, so the map may be wiped only after the last value has
    // been taken from it.
    auto get = [&](const char* key) -> std::optional<std::string_view> {
      auto it = env.find(key);
      if (it == env.end()) return std::nullopt;
      return std::string_view(it->second);
    };
    // These five are never made anew beside an existing .env: the tokens depend on the JWT secret,
    // and the database on its password. The check also makes sure that the dereferences below find
    // a value.
    for (const char* key : {"JWT_SECRET", "DB_PASSWORD", "ANON_KEY", "SERVICE_ROLE_KEY", "REPORTING_API_KEY"}) {
      auto value = get(key);
      if (!value || value->empty()) {
        wipe_map(env);
        return fail("Existing " + env_path.string() + " is missing " + key +
                    ". Refusing to rotate database credentials.");
      }
    }
    EdgeEnvValues v;
    v.jwt_secret.assign(*get("JWT_SECRET"));
    v.db_password.assign(*get("DB_PASSWORD"));
    v.anon_key.assign(*get("ANON_KEY"));
    v.service_role_key.assign(*get("SERVICE_ROLE_KEY"));
    v.reporting_api_key.assign(*get("REPORTING_API_KEY"));
    // No profiles is a valid choice, so a missing or empty entry is neither refused nor filled in.
    v.compose_profiles.assign(get("COMPOSE_PROFILES").value_or(""));
    // Calls `make` only for a missing or empty value. A value made here is not on disk yet; it
    // lasts only once render_compose_dir has written the new .env.
    auto kept_or = [&](const char* key, auto make) {
      auto value = get(key);
      if (value && !value->empty()) return SecretString(*value);
      return make();
    };
    v.bacnet_vendor_id = kept_or("BACNET_VENDOR_ID", [] { return SecretString("0"); });
    // A key that is missing or empty gets a new random one: a fixed fallback would be the same
    // encryption key on every installation.
    v.realtime_db_enc_key = kept_or("REALTIME_DB_ENC_KEY", [] { return random_hex(8); });
    v.chirpstack_admin_password = kept_or("CHIRPSTACK_ADMIN_PASSWORD", [] { return random_hex(16); });
    // Set anew on each run, whatever the file held.
    v.edge_bind.assign(kLocalEdgeBind);
    v.mqtt_chirpstack_password = kept_or("MQTT_CHIRPSTACK_PASSWORD", [] { return random_hex(16); });
    v.mqtt_gateway_bridge_password = kept_or("MQTT_GATEWAY_BRIDGE_PASSWORD", [] { return random_hex(16); });
    v.mqtt_lora_password = kept_or("MQTT_LORA_PASSWORD", [] { return random_hex(16); });
    v.mqtt_modbus_password = kept_or("MQTT_MODBUS_PASSWORD", [] { return random_hex(16); });
    v.mqtt_bacnet_password = kept_or("MQTT_BACNET_PASSWORD", [] { return random_hex(16); });
    wipe_map(env);
    return v;
  }
  std::error_code ec;
  // The error-code form does not throw. A folder that does not exist sets `ec`, and an empty one
  // gives the end iterator; both count as a first installation. A single entry, even a hidden one,
  // leads to the refusal below.
  std::filesystem::directory_iterator it(compose_dir, ec);
  if (ec || it == std::filesystem::directory_iterator()) return generate_edge_secrets();
  return fail("Existing Edge configuration at " + compose_dir.string() +
              " has no .env file. Refusing to rotate database credentials; restore the original .env or reset "
              "the stack explicitly.");
}

SecretString chirpstack_admin_hash_b64(const SecretString& password) {
  // A fresh salt for each call, so the same password gives a different text each time and results
  // cannot be compared with each other.
  std::array<unsigned char, 16> salt{};
  random_bytes(salt.data(), salt.size());
  std::array<unsigned char, 64> hash{};
  if (PKCS5_PBKDF2_HMAC(password.view().data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kAdminHashIterations, EVP_sha512(),
                        static_cast<int>(hash.size()), hash.data()) != 1)
    throw std::runtime_error("PBKDF2-HMAC-SHA512 failed");
  // A verifier recomputes the hash with the parameters in this text, so "i=10000" and "l=64" must
  // agree with kAdminHashIterations and the size of `hash`. Changing only one side would make the
  // right password fail.
  std::string phc = "$pbkdf2-sha512$i=10000,l=64$" +
                    base64_unpadded(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size())) +
                    "$" +
                    base64_unpadded(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
  // The text is full of "$", which Compose reads as the start of a variable in an .env file.
  // Base64 has no "$", so the value passes through unchanged.
  std::string encoded = core::edge_link::base64_encode(phc);
  SecretString out(encoded);
  secure_wipe(phc.data(), phc.size());
  secure_wipe(encoded.data(), encoded.size());
  secure_wipe(hash.data(), hash.size());
  return out;
}

// Copies the text and replaces each "{{KEY}}" that names a known value or the admin hash. The key
// must match exactly: "{{ KEY }}" with spaces stays as it is.
SecretString render_env_template(std::string_view text, const EdgeEnvValues& values) {
  std::string out;
  // The room for the values keeps the text in one buffer, which the wipe at the end covers, as
  // long as the replacements add no more than 2048 bytes.
  out.reserve(text.size() + 2048);
  // Computed at the first placeholder that asks for it, since the key derivation is slow by
  // design, and then reused, so repeated placeholders in one text carry the same salt.
  std::optional<SecretString> hash;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const auto key = text.substr(open + 2, close - open - 2);
    const SecretString* value = values.find(key);
    if (value == nullptr && key == kAdminHashKey) {
      if (!hash) hash = chirpstack_admin_hash_b64(values.chirpstack_admin_password);
      value = &*hash;
    }
    if (value == nullptr) {
      // Not one of ours: keep "{{" and look for the next placeholder right after it.
      out.append(text.substr(pos, open + 2 - pos));
      // Moves past the "{{" only, not past the "}}". In "{{ {{DB_PASSWORD}}" the first key reads "
      // {{DB_PASSWORD" and is unknown; the next search starts behind the first braces and finds
      // the real placeholder.
      pos = open + 2;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out.append(value->view());
    // Goes on behind the placeholder in the template, so braces inside an inserted value are never
    // expanded.
    pos = close + 2;
  }
  // The rest after the last placeholder, including a "{{" that is never closed.
  out.append(text.substr(pos));
  SecretString rendered(out);
  secure_wipe(out.data(), out.capacity());
  return rendered;
}

namespace {

// The copy; `skip_env_template` leaves out the top folder's ".env.template", whose ".env" the caller
// renders itself right after (the same text, one hash and one synced write less).
Status copy_templates(const std::filesystem::path& source, const std::filesystem::path& target,
                      const EdgeEnvValues& values, bool skip_env_template) {
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return fail("Failed to create " + target.string() + ": " + ec.message());
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return fail("Failed to read " + source.string() + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Dir entry error: " + ec.message());
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    struct stat st {};
    // lstat describes the link itself, so only real folders are entered and a link cannot lead the
    // recursion in a circle.
    if (::lstat(entry.path().c_str(), &st) != 0) return fail("Dir entry error: " + os_error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      // Passes false because the caller renders only the top folder's .env.template; one in a
      // subfolder is rendered here.
      if (auto ok = copy_templates(entry.path(), target / name, values, false); !ok) return ok;
      continue;
    }
    // For a link this also replaces `st` with the target's data, so the type test and the mode
    // below are the target's. A link without a target ends the copy with an error.
    if (S_ISLNK(st.st_mode) && ::stat(entry.path().c_str(), &st) != 0)
      return fail("Failed to copy " + name + ": " + os_error_text(errno));
    if (S_ISDIR(st.st_mode)) continue;  // a link to a folder is not followed
    if (skip_env_template && name == ".env.template") continue;
    // The name must be longer than the suffix: a file called just ".template" would leave an empty
    // output name, so it is copied under its own name.
    const bool is_template = name.size() > std::strlen(kTemplateSuffix) &&
                             name.ends_with(kTemplateSuffix);
    auto bytes = read_file_limited(entry.path(), kTemplateMaxBytes);
    if (is_template) {
      // Only templates have to be UTF-8 text; other files are copied byte for byte and may be
      // binary.
      if (!bytes || !is_valid_utf8(*bytes))
        return fail("Failed to read " + entry.path().string() + ": " +
                    (bytes ? std::string("stream did not contain valid UTF-8") : bytes.error()));
      const auto out_name = name.substr(0, name.size() - std::strlen(kTemplateSuffix));
      auto rendered = render_env_template(*bytes, values);
      // A template "x.conf.template" with mode 0644 becomes "x.conf" with 0644, while ".env" is
      // 0600 whatever its template has. The mask drops the set-user-ID, set-group-ID and sticky
      // bits.
      const mode_t mode = out_name == ".env" ? 0600 : (st.st_mode & 0777);
      if (auto ok = write_file_atomically(target / out_name, rendered.view(), mode); !ok)
        return fail("Failed to write " + out_name + ": " + ok.error());
    } else {
      if (!bytes) return fail("Failed to copy " + name + ": " + bytes.error());
      const mode_t mode = name == ".env" ? 0600 : (st.st_mode & 0777);
      if (auto ok = write_file_atomically(target / name, *bytes, mode); !ok)
        return fail("Failed to copy " + name + ": " + ok.error());
    }
  }
  return {};
}

}  // namespace

Status copy_compose_templates(const std::filesystem::path& source, const std::filesystem::path& target,
                              const EdgeEnvValues& values) {
  return copy_templates(source, target, values, false);
}

Result<std::filesystem::path> render_compose_dir(const std::filesystem::path& templates,
                                                 const std::filesystem::path& base, const EdgeEnvValues& values) {
  const auto compose = base / "compose";
  std::error_code ec;
  std::filesystem::create_directories(compose, ec);
  if (ec) return fail("Failed to create compose dir: " + ec.message());
  // The folder holds the stack's secrets: this account alone.
  if (::chmod(compose.c_str(), 0700) != 0) return fail("Failed to create compose dir: " + os_error_text(errno));
  if (auto ok = copy_templates(templates, compose, values, true); !ok) return fail(ok.error());
  // The copy passes over this file without asking for it, so a template folder that lacks it fails
  // here.
  auto text = read_utf8_file(templates / ".env.template", kEnvFileMaxBytes);
  if (!text) return fail("Failed to read .env.template: " + text.error());
  auto rendered = render_env_template(*text, values);
  // Replaces an earlier .env. The credentials survive when `values` came from prepare_env_values,
  // which read them from that file.
  if (auto ok = write_file_atomically(compose / ".env", rendered.view(), 0600); !ok)
    return fail("Failed to write .env: " + ok.error());
  return compose;
}

// No password when skipped, the given one marked false, or a newly drawn one marked true. Skipping
// wins even when a password is given.
std::optional<AdminPassword> random_secret(bool skip, const std::optional<SecretString>& existing) {
  if (skip) return std::nullopt;
  if (existing) return AdminPassword{*existing, false};
  constexpr unsigned __int128 kN = kAdminPasswordAlphabet.size();
  // Rejects the low products that would make some letters likelier than others.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(kN * (std::uint64_t{1} << 58) - 1);
  std::string out;
  out.reserve(kAdminPasswordLength);
  while (out.size() < kAdminPasswordLength) {
    std::uint64_t r = 0;
    random_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    // The 128-bit product scales r to the alphabet: its high half is an index from 0 to kN - 1.
    // For r = 2^63 that half is kN / 2, the middle letter.
    const unsigned __int128 product = kN * r;
    // For each index, the accepted low halves span kN * 2^58 values, which hold exactly 2^58
    // multiples of kN, so each letter comes from equally many r. The span has to fit in 64 bits,
    // which limits the alphabet to 64 letters.
    if (static_cast<std::uint64_t>(product) > kLimit) continue;
    out.push_back(kAdminPasswordAlphabet[static_cast<std::size_t>(product >> 64)]);
  }
  AdminPassword pw{SecretString(out), true};
  secure_wipe(out.data(), out.size());
  return pw;
}

// Expects the system name on the first line, the machine on the second, and optional markers after
// them. "Linux\naarch64\n" gives "arm64"; "Linux\nx86_64\nbundle" is refused.
Result<std::string> check_remote_platform(std::string_view inspection) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < inspection.size()) {
    auto end = inspection.find('\n', pos);
    auto line = inspection.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are kept, because the first two lines are told apart by position alone.
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (lines.empty() || lines[0] != "Linux") return fail("Remote full-stack deployment currently requires Linux.");
  // With no second line the machine is empty and ends in the "unsupported" error below, with
  // nothing between the quotes.
  const std::string_view machine = lines.size() > 1 ? lines[1] : std::string_view();
  // Looked for before the machine is judged, so a computer with a packaged Edge Server gets this
  // reason even when its architecture is unsupported.
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (trim_ascii_space(std::string(lines[i])) == "bundle")
      return fail("That computer already runs Edge Server. Update it on that computer instead.");
  const auto m = trim_ascii_space(std::string(machine));
  // Both spellings of each architecture are mapped to the one name that Docker uses for it.
  if (m == "x86_64" || m == "amd64") return std::string("amd64");
  if (m == "aarch64" || m == "arm64") return std::string("arm64");
  return fail("Remote architecture '" + m + "' is unsupported; use Linux amd64 or arm64.");
}

}  // namespace halvora::edge::installer
