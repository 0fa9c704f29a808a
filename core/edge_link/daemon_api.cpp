// resolve_daemon_api over the environment and the daemon's TOML configuration.
#include "core/edge_link/daemon_api.hpp"

#include <cstdlib>
#include <optional>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "core/edge_link/unicode_space.hpp"
#include "core/edge_link/url.hpp"
#include "platform/edge_dirs/edge_dirs.hpp"

namespace halvora::core::edge_link {

namespace {

// Finds the daemon's base URL and token, from the environment first and otherwise from the TOML
// settings file. resolve_daemon_api runs its steps in order and returns at the first failure, as a
// DaemonProblem whose kind tells which step failed. Both routes pass their address through
// validate_daemon_url before an endpoint is built, so a token is never paired with an address that
// failed it.
constexpr std::size_t kDaemonConfigMaxBytes = 1 << 20;
constexpr const char* kTokenMissing =
    "Edge daemon API token is empty in config.toml. Open Edge Server setup and ensure [api].token is set.";

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, which sends resolve_daemon_api on to the
  // settings file.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that contains `from` is not matched
    // again. `from` must not be empty, since an empty one is found at every position and the loop
    // would not end.
    pos += to.size();
  }
  return text;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status validate_daemon_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail("Invalid daemon API URL");
  if (url->scheme() != "http" && url->scheme() != "https") return fail("Daemon API URL must be http or https");
  auto host = url->host();
  if (!host || host->empty()) return fail("Daemon API URL is missing a host");
  // These three spellings are compared exactly and may use either scheme. Any other host needs
  // https, even another loopback address such as 127.0.0.2.
  if (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]") return {};
  if (url->scheme() != "https") return fail("Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)");
  return {};
}

std::string_view daemon_problem_name(DaemonProblemKind kind) {
  switch (kind) {
    case DaemonProblemKind::settings_folder: return "settings-folder";
    case DaemonProblemKind::settings_file: return "settings-file";
    case DaemonProblemKind::api_token: return "api-token";
    case DaemonProblemKind::address: return "address";
    case DaemonProblemKind::not_answering: return "not-answering";
    case DaemonProblemKind::token_refused: return "token-refused";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "settings-file";
}

DaemonProblem daemon_problem_at(const DaemonEndpoint& endpoint, DaemonProblemKind kind, std::string message) {
  return DaemonProblem{kind, std::move(message), endpoint.settings_file, endpoint.base_url};
}

Result<DaemonEndpoint, DaemonProblem> resolve_daemon_api() {
  using Kind = DaemonProblemKind;
  auto env_url = env_text(kDaemonApiUrlEnv);
  auto env_token = env_text(kDaemonApiTokenEnv);
  // One variable alone is ignored, and so is a pair in which either is blank after trimming: the
  // settings file then supplies both address and token.
  if (env_url && env_token) {
    auto url = without_trailing_slashes(std::string(trim_unicode_space(*env_url)));
    auto token = std::string(trim_unicode_space(*env_token));
    if (!url.empty() && !token.empty()) {
      // A bad address from the environment ends the search here instead of falling back to the
      // file. The problem carries no settings path, because no file was involved.
      if (auto ok = validate_daemon_url(url); !ok) return fail(DaemonProblem{Kind::address, ok.error(), {}, url});
      return DaemonEndpoint{std::move(url), SecretString(token)};
    }
  }

  auto path = platform::edge_daemon_config_file();
  if (!path) return fail(DaemonProblem{Kind::settings_folder, path.error()});
  auto text = read_utf8_file(*path, kDaemonConfigMaxBytes, Links::Refuse);
  if (!text)
    return fail(DaemonProblem{Kind::settings_file,
                              "Cannot read Edge daemon config at " + path->string() + ". Start Edge Server, or set " +
                                  kDaemonApiUrlEnv + " and " + kDaemonApiTokenEnv + ".",
                              *path});
  toml::table doc;
  // toml::parse reports errors by throwing here; the catch turns that into a returned problem, and
  // `doc` is declared outside so that it outlives the try block.
  try {
    doc = toml::parse(*text, path->string());
  } catch (const toml::parse_error& e) {
    return fail(DaemonProblem{
        Kind::settings_file, "Cannot parse Edge daemon config at " + path->string() + ": " + std::string(e.description()),
        *path});
  }
  const auto* api = doc.get_as<toml::table>("api");
  if (api == nullptr) return fail(DaemonProblem{Kind::api_token, kTokenMissing, *path});
  // The default stays when bind is absent or is not a string.
  std::string bind = kDefaultDaemonBind;
  if (auto b = (*api)["bind"].value<std::string>()) bind = *b;
  auto token = (*api)["token"].value<std::string>();
  if (!token || token->empty()) return fail(DaemonProblem{Kind::api_token, kTokenMissing, *path});

  // A daemon listening on every interface is reached through this computer's IPv4 loopback.
  if (bind.rfind("0.0.0.0", 0) == 0 || bind.rfind("[::]", 0) == 0)
    bind = replace_all(replace_all(bind, "0.0.0.0", "127.0.0.1"), "[::]", "127.0.0.1");
  std::string url = (bind.rfind("http://", 0) == 0 || bind.rfind("https://", 0) == 0) ? without_trailing_slashes(bind)
                                                                                      : "http://" + bind;
  if (auto ok = validate_daemon_url(url); !ok) return fail(DaemonProblem{Kind::address, ok.error(), *path, url});
  return DaemonEndpoint{std::move(url), SecretString(*token), *path};
}

}  // namespace halvora::core::edge_link
