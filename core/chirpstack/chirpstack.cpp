// Login and API key creation against the network server. The gRPC client lives in a module of its own
// (client_module.cpp) that is loaded on the first call, so that a process which never talks to the
// network server never maps gRPC, protobuf and their libraries.
#include "core/chirpstack/chirpstack.hpp"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "core/chirpstack/client_loader.hpp"
#include "core/edge_link/url.hpp"
#include "platform/process/process.hpp"

namespace halvora::core::chirpstack {

namespace {

constexpr const char* kLogTarget = "halvora_core::chirpstack";

// The channel target "host:port" of an http or https URL.
Result<std::string> channel_target(const std::string& url) {
  auto parsed = edge_link::Url::parse(url);
  if (!parsed) return fail(parsed.error());
  auto host = parsed->host();
  if (!host || host->empty()) return fail("the URL has no host");
  auto port = parsed->port_or_default();
  if (!port) return fail("the URL has no port and its scheme " + parsed->scheme() + " has no default");
  return *host + ":" + std::to_string(*port);
}

std::string dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

// The module's entry, loaded on the first call. A failed load is tried again on the next call (the
// module may have been installed since); a loaded one is kept.
Result<halvora_ns_create_admin_api_key_v1_fn> client() {
  static std::mutex mutex;
  static halvora_ns_create_admin_api_key_v1_fn entry = nullptr;
  std::lock_guard lock(mutex);
  if (entry) return entry;
  auto file = client_module_path();
  if (file.empty()) return fail("cannot load the network server client: the running program's path is unknown");
  auto loaded = load_client_module(file);
  if (loaded) entry = *loaded;
  return loaded;
}

halvora_ns_text text(std::string_view s) { return {s.data(), s.size()}; }

struct Reply {
  std::string url;
  SecretString token;
  std::string reason;
};

}  // namespace

std::filesystem::path client_module_path() {
  auto exe = platform::own_executable_path();
  if (!exe || exe->empty()) return {};
  // A replaced executable reads as "/path/name (deleted)": its folder is still the right one.
  return (exe->parent_path() / HALVORA_NETWORK_SERVER_MODULE_DIR / HALVORA_NETWORK_SERVER_MODULE_FILE).lexically_normal();
}

Result<halvora_ns_create_admin_api_key_v1_fn> load_client_module(const std::filesystem::path& file) {
  const std::string prefix = "cannot load the network server client " + file.string() + ": ";
  // A path with a slash in it: dlopen takes exactly that file and searches nowhere.
  if (!file.is_absolute()) return fail(prefix + "not an absolute path");
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(prefix + dl_error());
  void* entry = ::dlsym(handle, HALVORA_NETWORK_SERVER_ENTRY);
  if (!entry) {
    std::string why = dl_error();
    ::dlclose(handle);
    return fail(prefix + why);
  }
  return reinterpret_cast<halvora_ns_create_admin_api_key_v1_fn>(entry);
}

Result<SecretString> create_admin_api_key(const std::string& url, const std::string& login,
                                          const SecretString& password, const std::string& key_name,
                                          ChirpstackTimeouts timeouts, const std::string& unix_socket) {
  auto target = channel_target(url);
  if (!target) return fail("invalid ChirpStack URL " + url + ": " + target.error());
  if (!unix_socket.empty()) target = "unix:" + unix_socket;
  auto call = client();
  if (!call) return fail(std::move(call).error());

  Reply reply{url, {}, {}};
  halvora_ns_request_v1 request{};
  request.target = text(*target);
  request.email = text(login);
  request.password = text(password.view());
  request.key_name = text(key_name);
  request.connect_timeout_ms = timeouts.connect.count();
  request.call_timeout_ms = timeouts.call.count();
  request.context = &reply;
  request.on_authenticated = [](void* context) {
    log::target(kLogTarget)->info("authenticated to ChirpStack at {}", static_cast<Reply*>(context)->url);
  };
  request.on_token = [](void* context, const char* data, std::size_t size) {
    static_cast<Reply*>(context)->token.assign(std::string_view(data, size));
  };
  request.on_reason = [](void* context, const char* data, std::size_t size) {
    static_cast<Reply*>(context)->reason.assign(data, size);
  };

  switch ((*call)(&request)) {
    case HALVORA_NS_OK:
      if (reply.token.empty()) return fail("ChirpStack create_api_key returned an empty token");
      log::target(kLogTarget)->info(log::with_fields("created ChirpStack admin API key", {{"name", key_name}}));
      return std::move(reply.token);
    case HALVORA_NS_UNREACHABLE:
      return fail("cannot reach ChirpStack at " + url + ": " + reply.reason);
    case HALVORA_NS_LOGIN_FAILED:
      return fail("ChirpStack login failed: " + reply.reason);
    case HALVORA_NS_LOGIN_EMPTY:
      return fail("ChirpStack login returned an empty token");
    case HALVORA_NS_KEY_FAILED:
      return fail("create API key failed: " + reply.reason);
    case HALVORA_NS_KEY_EMPTY:
      return fail("ChirpStack create_api_key returned an empty token");
    default:
      return fail("the network server client failed: " + (reply.reason.empty() ? "no reason given" : reply.reason));
  }
}

}  // namespace halvora::core::chirpstack
