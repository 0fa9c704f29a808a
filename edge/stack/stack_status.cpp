/*
 * Builds the record of this computer's Edge installation in two steps. inspect_edge_stack fills it
 * from the configuration file and the Compose folder; read_edge_stack_status then asks the local
 * health address if a local stack is installed, and chooses the sentence again. An unreadable
 * configuration stops neither step: its error travels beside the record, and stack_detail puts it
 * before every other sentence.
 */
#include "edge/stack/stack_status.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "core/net/http_client.hpp"
#include "edge/config/edge_config.hpp"
#include "edge/daemon/daemon.hpp"
#include "platform/edge_dirs/edge_dirs.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::edge::stack {

namespace {

bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Another failure, such as a denied permission, is not "missing": read_configuration then goes on
// to the read and reports an error instead of taking the computer for unconfigured.
bool missing(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The configuration part of the record: deployment mode, remote host, Cloud enrollment.
std::optional<std::string> read_configuration(EdgeStackStatus& s) {
  auto path = daemon::daemon_config_path();
  if (!path) return std::string("Cannot locate the Edge configuration directory");
  if (missing(*path)) return std::nullopt;
  auto text = read_utf8_file(*path, config::kConfigMaxBytes, Links::Refuse);
  if (!text) return "Cannot read the Edge configuration at " + path->string() + ": " + text.error();
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return "Cannot parse the Edge configuration at " + path->string() + ": " + std::string(e.description()) +
           " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  }
  auto enrollment = config::read_cloud_enrollment(*path);
  if (!enrollment) return "Cannot read Cloud enrollment from " + path->string() + ": " + enrollment.error();
  s.cloud_enrollment_present = enrollment->credential_present;
  if (const toml::table* edge = root["edge"].as_table()) {
    const toml::node* mode = edge->get("deployment_mode");
    // The host is kept whenever the mode is text, but a remote installation needs the mode
    // "remote" as well. With mode "local" and host "edge1", remote_host is "edge1" and
    // remote_installed stays false.
    if (mode != nullptr && mode->is_string()) {
      const toml::node* host = edge->get("remote_host");
      if (host != nullptr && host->is_string() && !host->as_string()->get().empty())
        s.remote_host = host->as_string()->get();
      s.remote_installed = mode->as_string()->get() == "remote" && s.remote_host.has_value();
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> edge_compose_dir() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "compose";
}

// Several states can hold at once, so the order decides: a packaged Edge Server hides a running
// local stack.
std::string stack_detail(const EdgeStackStatus& s, const std::optional<std::string>& config_error) {
  if (config_error) return *config_error + ". Repair or remove that file first";
  if (s.bundle_installed) return "This computer already runs Edge Server";
  if (s.remote_installed) return "Remote Edge is configured on " + s.remote_host.value_or("");
  if (s.running) return "Local database, API, Modbus, and LoRa services are running";
  if (!s.installed) return "Install the local database, API, Modbus, and LoRa stack";
  return "Local Edge services are installed but stopped";
}

StackInspection inspect_edge_stack() {
  StackInspection out;
  EdgeStackStatus& s = out.status;
  out.config_error = read_configuration(s);
  // The unknown flag marks the false in cloud_enrollment_present as no answer. With
  // remote_installed false, a local stack can still be found and probed despite the error.
  if (out.config_error) {
    s.cloud_enrollment_present = false;
    s.remote_installed = false;
    s.remote_host.reset();
    s.cloud_enrollment_unknown = true;
  }
  s.supported = true;
  s.bundle_installed = platform::edge_bundle_installed();
  s.bundle_update_supported = false;
  auto compose = edge_compose_dir();
  // Without a data directory this error becomes the sentence, even over a configuration error, and
  // probe_health stays false, so no probe follows.
  if (!compose) {
    s.detail = compose.error();
    return out;
  }
  s.compose_dir = compose->string();
  // Both files are needed, and a remote deployment rules out a local stack even when they are
  // there.
  s.installed = !s.remote_installed && regular_file(*compose / "docker-compose.yml") && regular_file(*compose / ".env");
  out.probe_health = s.installed;
  s.detail = stack_detail(s, out.config_error);
  return out;
}

async::Task<EdgeStackStatus> read_edge_stack_status() {
  StackInspection found = inspect_edge_stack();
  if (!found.probe_health) co_return found.status;
  net::HttpClientOptions options;
  options.connect_timeout = kHealthTimeout;
  options.total_timeout = kHealthTimeout;
  // One client for the process: its pooled connection makes repeated status requests cheap.
  static const auto shared = net::HttpClient::create(options);
  // Without a client, on a failed request or on an answer such as 503, running stays false and the
  // stack is told as stopped.
  if (shared) {
    auto& client = shared;
    net::HttpRequest request(net::Sender::Program);
    request.url = kLocalHealthUrl;
    request.max_response_body = 64 * 1024;
    auto answer = co_await (*client)->send(std::move(request));
    found.status.running = answer && answer->status >= 200 && answer->status <= 299;
  }
  // The earlier sentence was chosen while running was false, so a successful probe would otherwise
  // still read as stopped.
  found.status.detail = stack_detail(found.status, found.config_error);
  co_return found.status;
}

nlohmann::ordered_json encode_edge_stack_status(const EdgeStackStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["supported"] = s.supported;
  j["composeDir"] = s.compose_dir;
  j["remoteInstalled"] = s.remote_installed;
  // The key is written even without a host, with null as its value.
  j["remoteHost"] = s.remote_host ? nlohmann::ordered_json(*s.remote_host) : nlohmann::ordered_json(nullptr);
  j["cloudEnrollmentPresent"] = s.cloud_enrollment_present;
  j["cloudEnrollmentUnknown"] = s.cloud_enrollment_unknown;
  j["bundleInstalled"] = s.bundle_installed;
  j["bundleUpdateSupported"] = s.bundle_update_supported;
  j["detail"] = s.detail;
  return j;
}

}  // namespace halvora::edge::stack
