// The remote Edge installation over SSH.
#include "edge/remote/remote_install.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "core/net/http_client.hpp"
#include "edge/config/edge_config.hpp"
#include "edge/accounts/admin_bootstrap.hpp"
#include "edge/accounts/network_server_key.hpp"
#include "edge/installer/env_secrets.hpp"
#include "edge/installer/install_step.hpp"
#include "edge/installer/off_thread.hpp"
#include "edge/installer/timing.hpp"
#include "edge/remote/child_process.hpp"
#include "edge/remote/release_manifest.hpp"
#include "edge/remote/remote_scripts.hpp"
#include "edge/resources/install_resources.hpp"
#include "platform/paths/data_dir.hpp"
#include "platform/process/process.hpp"

#ifndef HALVORA_EDGE_RELEASE_BASE
// The build can define another base; this is the fallback.
#define HALVORA_EDGE_RELEASE_BASE "https://releases.halvora.app/service"
#endif

namespace halvora::edge::installer {

const char* const kDefaultReleaseBase = HALVORA_EDGE_RELEASE_BASE;

namespace {

namespace fs = std::filesystem;

// 1 MiB, the most that a reachability probe accepts as a response body.
constexpr std::size_t kMaxDaemonOutput = 1 << 20;
// What the network server's tunnel reaches: the host's own loopback service (the URL names the
// server in texts; the connection goes to the tunnel's socket). The API gateway's requests name the
// gateway by its address on the host's network, where their bytes go through the tunnel.
constexpr const char* kTunnelNetworkServerUrl = "http://127.0.0.1:8080";

// Guards g_release_base, which is read and replaced through the two functions below.
std::mutex g_base_mutex;
std::string g_release_base = kDefaultReleaseBase;

// The overloads let the installation take the API token as plain text whether it arrives as a
// string or a SecretString; the one not chosen stays unused.
[[maybe_unused]] std::string text_of(const std::string& s) { return s; }
[[maybe_unused]] std::string text_of(const SecretString& s) { return std::string(s.view()); }

// The local work folder; removed with its content when the run ends.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path p) : path_(std::move(p)) {}
  // Not copyable, since each copy would delete the same folder when it goes.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    // A destructor has nobody to report to, so a failed removal is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// mkdtemp replaces the six X's in `templ` itself, so the string holds the real path afterwards.
// The folder is owned from the moment it is returned, and every later exit of the caller removes
// it.
Result<std::unique_ptr<WorkFolder>> make_work_folder() {
  auto parent = work_folder_parent();
  if (!parent) return fail("Could not create temporary install directory: " + parent.error());
  std::string templ = (*parent / (std::string(kWorkFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr)
    return fail("Could not create temporary install directory: " + os_error_text(errno));
  return std::make_unique<WorkFolder>(fs::path(templ));
}

// Creates the missing parent folders as private ones first, then puts the file in place as a
// whole, so a reader never meets a half-written one.
Status write_private_file(const fs::path& path, std::string_view bytes) {
  if (auto ec = create_private_directories(path.parent_path())) return fail(ec.message());
  auto ok = replace_file_atomically(path, bytes, ".env-");
  if (!ok) return fail(ok.error().text);
  return {};
}

// Whether a Unix-domain socket at `path` takes connections.
bool local_socket_accepts(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for the closing zero, which the zeroed address supplies. A longer
  // path counts as not accepting.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The connection is only a probe and is closed at once; a socket file without a listener refuses
  // it.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kGatewaySocket = "gateway.sock";
constexpr const char* kNetworkServerSocket = "network-server.sock";

// The folder of the tunnel's sockets: the work folder (made 0700 by mkdtemp) when the sockets' paths
// fit a socket address, else a folder of the same kind in the system's temporary folder.
Result<std::unique_ptr<WorkFolder>> make_tunnel_folder(const fs::path& work) {
  constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
  // Only the longer of the two socket names is measured, which covers the other. On Linux the
  // limit is 107 bytes, and "/network-server.sock" takes 20, so a work folder path of up to 87
  // bytes fits. A null result means that the work folder itself is used.
  if ((work / kNetworkServerSocket).string().size() <= kMaxSocketPath) return std::unique_ptr<WorkFolder>();
  std::string templ = (fs::temp_directory_path() / (std::string(kWorkFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return fail(os_error_text(errno));
  return std::make_unique<WorkFolder>(fs::path(templ));
}

// The host's API gateway and network server, reached through SSH on its loopback address: the
// service-role key and the network server's administrator password never cross the network in clear.
// The tunnel's local ends are Unix sockets in a folder that only this user can enter (ssh makes them
// 0600 besides): no other process of this computer can listen in their place, as one could on a
// loopback TCP port between its choice and ssh's bind, nor connect to them.
struct Tunnel {
  std::unique_ptr<WorkFolder> own_folder;  // declared first: removed after ssh has stopped
  BackgroundChild ssh;
  std::string gateway_socket;
  std::string network_server_socket;
};

// Starts ssh with both forwards and returns once each local socket takes connections. On a failure
// after the start, `child` is destroyed before `own`, so ssh has stopped before its socket folder
// is removed.
Result<Tunnel> open_tunnel(const std::vector<std::string>& options, const fs::path& work) {
  const std::string prefix = "Could not open the SSH tunnel to the remote Edge services: ";
  auto own = make_tunnel_folder(work);
  if (!own) return fail(prefix + own.error());
  const fs::path folder = *own ? (*own)->path() : work;
  const std::string gateway = (folder / kGatewaySocket).string();
  const std::string network_server = (folder / kNetworkServerSocket).string();
  // The forwards and settings go before `options`, whose last entry is the destination. With
  // ExitOnForwardFailure ssh ends if it cannot set up a forward, instead of staying up without it,
  // and the loop below then reports its words.
  std::vector<std::string> args = {"-N",
                                   "-L", gateway + ":127.0.0.1:8000",
                                   "-L", network_server + ":127.0.0.1:8080",
                                   "-o", "ExitOnForwardFailure=yes",
                                   "-o", "StreamLocalBindMask=0177",
                                   "-o", "StreamLocalBindUnlink=yes"};
  args.insert(args.end(), options.begin(), options.end());
  auto child = BackgroundChild::start("ssh", args);
  if (!child) return fail(prefix + child.error());
  const auto deadline = std::chrono::steady_clock::now() + kTunnelStartTimeout;
  while (!(local_socket_accepts(gateway) && local_socket_accepts(network_server))) {
    // Looked at before the deadline, so that an ssh that has ended is reported with its own error
    // text rather than as a timeout.
    if (!child->running()) {
      std::string err = resolver_words(program_words(child->error_output()));
      return fail(prefix + (err.empty() ? std::string("ssh ended") : err));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(prefix + "it did not come up within " + std::to_string(kTunnelStartTimeout.count()) + " seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Moving hands over the folder and the process; the moved-from child has no state left, so its
  // destructor does not stop ssh.
  return Tunnel{std::move(*own), std::move(*child), gateway, network_server};
}

// Waits on the executor's timer, so the coroutine is suspended and no thread sleeps.
async::Task<void> pause(std::chrono::milliseconds d) {
  async::asio::steady_timer timer(co_await async::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(async::asio::use_awaitable);
}

// Step 6: the three public services answer this computer directly (not through SSH).
async::Task<Status> check_remote_access(const std::string& gateway, const std::string& ingest,
                                        const std::string& network_server) {
  net::HttpClientOptions options;
  options.connect_timeout = scaled(kReachProbeTimeout);
  options.total_timeout = scaled(kReachProbeTimeout);
  auto client = net::HttpClient::create(options);
  if (!client) co_return fail("Could not initialize the HTTP client: " + client.error());
  // Taken once: the three services share one budget, and time spent on the first is missing for
  // the last.
  const auto started = std::chrono::steady_clock::now();
  const auto budget = scaled(kReachBudget);
  const std::pair<const char*, std::string> services[] = {
      {"PostgREST", gateway + "/rest/v1/"}, {"timescale-api", ingest + "/health"}, {"ChirpStack", network_server + "/"}};
  for (const auto& [name, url] : services) {
    while (true) {
      // Tested before each request, so a probe begun just inside the budget may still run to its
      // own timeout.
      if (std::chrono::steady_clock::now() - started > budget)
        co_return fail(std::string(name) + " is healthy on the remote host but is not reachable from this computer at " +
                       url + ". Open TCP ports 8000, 3001, and 8080 only on the trusted site network, then retry.");
      // Built anew for every try, since sending moves it away.
      net::HttpRequest request(net::Sender::Program);
      request.url = url;
      request.max_response_body = kMaxDaemonOutput;
      auto sent = (*client)->send(std::move(request));
      auto answer = co_await std::move(sent);
      // A 401 counts as reachable: the probe sends no key, and a refusal still shows that the
      // service answers. Other codes, such as 404 or 503, lead to another try.
      if (answer && ((answer->status >= 200 && answer->status <= 299) || answer->status == 401)) break;
      auto paused = pause(scaled(kReachPause));
      co_await std::move(paused);
    }
  }
  co_return Status{};
}

}  // namespace

// Returns a copy made under the lock, so a later change cannot affect a caller that is already
// using the value.
std::string release_base() {
  std::lock_guard lock(g_base_mutex);
  return g_release_base;
}

void set_release_base_for_tests(std::string base) {
  std::lock_guard lock(g_base_mutex);
  while (!base.empty() && base.back() == '/') base.pop_back();
  g_release_base = std::move(base);
}

// Separates three cases: ssh cannot be started, ssh starts but ends with an error, and scp is not
// found.
Status check_openssh() {
  auto version = run_child("ssh", {"-V"});
  if (!version)
    return fail("OpenSSH is unavailable (" + version.error() +
                "). Install or enable the OpenSSH client before using remote setup.");
  if (!version->ok()) return fail("OpenSSH could not start. Verify ssh is on PATH.");
  if (!platform::find_program("scp") && !fs::exists("/usr/bin/scp"))
    return fail("OpenSSH scp is unavailable. Install or enable the OpenSSH client before using remote setup.");
  return {};
}

// Success is judged by the keys that could be parsed, not by the exit status, so a host that
// yields at least one key is accepted. The "--" keeps a host name that begins with a dash from
// being read as an option.
Result<std::vector<HostKey>> scan_host_keys(const std::string& host) {
  const std::string prefix = "Could not read the SSH host key of " + host + ": ";
  auto run = run_child("ssh-keyscan", {"-T", std::to_string(kKeyscanTimeoutSeconds), "--", host});
  if (!run) return fail(prefix + run.error());
  auto keys = parse_keyscan_output(run->out, host);
  if (keys.empty()) {
    // ssh-keyscan writes its banner comments there too; only its complaints explain a failure.
    std::string why;
    // Collects the complaint lines; if none are left, silence is explained as a timeout.
    std::istringstream err(run->err);
    for (std::string line; std::getline(err, line);)
      if (!line.empty() && line[0] != '#') why += line + "\n";
    why = resolver_words(program_words(why, "; "));
    if (why.empty())
      why = "the host did not answer on SSH port 22 within " + std::to_string(kKeyscanTimeoutSeconds) + " seconds";
    return fail(prefix + why);
  }
  return keys;
}

Result<fs::path> known_hosts_path() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kKnownHostsFile;
}

// `options` must end with the destination: ssh takes the argument after it as the remote command.
// Output is returned only on exit status 0; otherwise the error text uses what the command wrote
// on standard error.
Result<std::string> run_remote_ssh(const std::vector<std::string>& options, const std::string& script,
                                   const std::string& action) {
  std::vector<std::string> args = options;
  args.push_back(script);
  // No time limit is passed, because the deployment script also runs through here and may take
  // long.
  auto run = run_child("ssh", args);
  if (!run) return fail("Could not " + action + " over SSH: " + run.error());
  if (!run->ok()) return fail("Could not " + action + ": " + resolver_words(program_words(run->err)));
  return std::move(run->out);
}

// Prefers the session's runtime folder, but only when it is an absolute path to an existing
// directory. Otherwise the desktop data directory is used and created if needed.
Result<fs::path> work_folder_parent() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt == '/') {
    std::error_code ec;
    if (fs::is_directory(rt, ec)) return fs::path(rt);
  }
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  if (auto ec = create_private_directories(*dir)) return fail(ec.message());
  return *dir;
}

// Clears folders that an earlier run could not remove, for example because it was killed. It
// cannot tell such a folder from one in use, so no other installation may be running with the same
// parent.
void remove_stale_work_folders(const fs::path& parent) {
  std::error_code ec;
  // An error while listing ends the scan quietly; this is cleanup and blocks nothing.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.rfind(kWorkFolderPrefix, 0) != 0) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped, as are
    // plain files and folders of other users.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // A separate error code, because a failed removal stored in `ec` would end the loop.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// Runs the steps strictly in order and stops at the first failure. The blocking work (ssh, scp,
// the manifest, the tunnel start) goes through off_thread, with references to locals that stay
// valid because this coroutine awaits each task before it moves on. The work folder and the tunnel
// are locals, so every exit cleans them up.
async::Task<Result<EdgeInstallRecord>> install_remote_edge(CheckedTarget target, fs::path known_hosts,
                                                           fs::path config_path) {
  // Used whole for ssh and without its last entry for scp.
  const auto options = ssh_option_args(target.key_path, target.destination(), known_hosts);
  // The texts are shared, not captured by value (g++ 12 copies class-type captures in coroutines
  // bytewise); every task below is made before it is awaited (g++ 12 destroys temporaries passed to
  // a coroutine inside a co_await expression twice).
  auto ssh = [&options](std::string script, std::string action) {
    auto texts = std::make_shared<std::pair<std::string, std::string>>(std::move(script), std::move(action));
    return off_thread([&options, texts] { return run_remote_ssh(options, texts->first, texts->second); });
  };

  // Step 1: the host's system and architecture.
  report_install_step(1, kRemoteInstallSteps, "Inspecting remote Linux host...");
  auto inspect_task = ssh(inspection_script(), "inspect the remote host");
  auto inspection = co_await std::move(inspect_task);
  if (!inspection) co_return fail(inspection.error());
  // The answer is remote output, so it is checked to be text before it is parsed or quoted in a
  // message.
  if (!is_valid_utf8(*inspection)) co_return fail("Remote platform response was not UTF-8.");
  auto arch = check_remote_platform(*inspection);
  if (!arch) co_return fail(arch.error());

  auto version = resources::edge_release_version();
  if (!version) co_return fail(version.error());
  const std::string bundle_name = "Halvora-Edge-" + *version + "-remote-linux-" + *arch + ".tar.gz";
  // Read once so that both URLs use the same base. For version 1.2.3 the bundle and the manifest
  // both lie under "{base}/v1.2.3/".
  const std::string base = release_base();
  const std::string bundle_url = base + "/v" + *version + "/" + bundle_name;
  const std::string manifest_url = base + "/v" + *version + "/SHA256SUMS";

  // Step 2: the bundle's digest from the release checksum manifest (unsigned, served beside it).
  report_install_step(2, kRemoteInstallSteps, "Verifying remote release bundle...");
  auto manifest_task = off_thread([&manifest_url] {
    return fetch_release_manifest(manifest_url, scaled(kManifestConnectTimeout), scaled(kManifestStallTimeout));
  });
  auto manifest = co_await std::move(manifest_task);
  if (!manifest) co_return fail(manifest.error());
  // Looked up before anything is changed on the host, so a release without an entry for this
  // architecture stops here.
  auto digest = find_bundle_digest(*manifest, bundle_name);
  if (!digest) co_return fail(digest.error());

  auto work_made = make_work_folder();
  if (!work_made) co_return fail(work_made.error());
  // Declared before the tunnel and therefore destroyed after it: ssh has stopped before the folder
  // with its sockets is removed.
  const std::unique_ptr<WorkFolder> work = std::move(*work_made);

  // Step 3: the host's earlier secrets, so that its databases, accounts and keys stay valid.
  report_install_step(3, kRemoteInstallSteps, "Preserving remote security keys...");
  auto preserve_task = ssh(preservation_script(), "read the existing remote Edge credentials");
  auto previous = co_await std::move(preserve_task);
  if (!previous) co_return fail(previous.error());
  // The size is tested before the content is looked at or written to disk.
  if (previous->size() > kRemoteEnvMaxBytes) co_return fail("Remote .env is unexpectedly large; refusing to process it.");
  if (!is_valid_utf8(*previous)) co_return fail("Remote .env is not valid UTF-8.");
  // A placeholder, since Result needs a value from the start; both branches below replace it.
  Result<EdgeEnvValues> values = fail(std::string());
  // No output at all means that the host has no earlier credentials, so new ones are generated.
  if (previous->empty()) {
    values = generate_edge_secrets();
  } else {
    // Output that does not begin with the marker is refused rather than taken for a first
    // installation; new secrets would not match the existing databases.
    if (previous->size() < kRemoteEnvMarkerSize || previous->compare(0, kRemoteEnvMarkerSize, kRemoteEnvMarker) != 0)
      co_return fail("Remote credential response did not include the expected marker.");
    // prepare_env_values() works on a folder, so the remote text is staged as a ".env" file in
    // one, without its marker.
    const fs::path existing = work->path() / "existing" / "compose";
    if (auto ok = write_private_file(existing / ".env", std::string_view(*previous).substr(kRemoteEnvMarkerSize)); !ok)
      co_return fail("Could not stage existing remote credentials: " + ok.error());
    // From here on the values come from the staged file, and `previous` must not be read again.
    secure_wipe(previous->data(), previous->size());
    values = prepare_env_values(existing);
  }
  if (!values) co_return fail(values.error());
  // The services must listen on all of the host's interfaces, because step 6 and the saved
  // configuration reach them directly over the network.
  values->edge_bind.assign("0.0.0.0");

  auto templates = resources::locate_compose_templates();
  if (!templates) co_return fail(templates.error());
  // Rendered into the work folder, so the templates stay untouched and the copy with the secrets
  // goes away with the run.
  auto rendered = render_compose_dir(*templates, work->path() / "rendered", *values);
  if (!rendered) co_return fail(rendered.error());

  // One fresh id ties together the staging, upload, cleanup and deployment of this run, so the
  // leftovers of another run are never picked up.
  const std::string staging_id = new_uuid_v4();
  const std::string staging_folder = std::string(kRemoteDataDir) + "/.staging-" + staging_id;
  auto staging = staging_script(staging_id);
  if (!staging) co_return fail(staging.error());
  // The folder must exist before the upload, as scp copies into it.
  auto stage_task = ssh(*staging, "prepare the remote staging directory");
  if (auto ok = co_await std::move(stage_task); !ok) co_return fail(ok.error());

  // Step 4: the rendered Compose folder into the staging folder.
  report_install_step(4, kRemoteInstallSteps, "Uploading remote configuration...");
  {
    // Drops the destination, the last entry of `options`: scp names the host in its target
    // argument instead, and would take a separate one for a file to copy.
    std::vector<std::string> args(options.begin(), options.end() - 1);
    args.push_back("-r");
    args.push_back(rendered->string());
    args.push_back(scp_target(target, staging_folder));
    auto upload_task = off_thread([&args] { return run_child("scp", args); });
    auto upload = co_await std::move(upload_task);
    // Brings the two kinds of failure, scp not started and scp ended with an error, to the one
    // cleanup below.
    std::optional<std::string> failed;
    if (!upload) failed = "Could not upload the remote Compose configuration: " + upload.error();
    else if (!upload->ok()) failed = "Could not upload the remote Compose configuration: " + resolver_words(program_words(upload->err));
    if (failed) {
      // The cleanup is a best effort. Its result is ignored so that the user sees why the upload
      // failed, not why the cleanup did.
      if (auto cleanup = cleanup_script(staging_id)) {
        auto cleanup_task = ssh(*cleanup, "clean up the failed remote upload");
        (void)co_await std::move(cleanup_task);
      }
      co_return fail(*failed);
    }
  }

  // Step 5: the deployment script does the host's part.
  report_install_step(5, kRemoteInstallSteps, "Installing remote Docker runtime...");
  // This computer has fetched only the manifest; the script receives the bundle's URL together
  // with the digest found there.
  auto deployment = deployment_script({staging_id, bundle_url, *digest, *version, *arch});
  if (!deployment) co_return fail(deployment.error());
  auto deploy_task = ssh(*deployment, "deploy the remote Edge Server stack");
  if (auto ok = co_await std::move(deploy_task); !ok) co_return fail(ok.error());

  // These are the addresses that get saved and returned. The plain `target.host` is kept for the
  // "remote_host" entry and the record.
  const std::string url_host = host_in_urls(target.host);
  const std::string gateway_url = "http://" + url_host + ":8000";
  const std::string ingest_url = "http://" + url_host + ":3001";
  const std::string network_server_url = "http://" + url_host + ":8080";
  auto dev_user = resources::dev_test_user_settings();
  if (!dev_user) co_return fail(dev_user.error());

  // Step 6: what this computer will use must answer it directly.
  report_install_step(6, kRemoteInstallSteps, "Checking remote service access...");
  auto access_task = check_remote_access(gateway_url, ingest_url, network_server_url);
  if (auto ok = co_await std::move(access_task); !ok) co_return fail(ok.error());

  // Opened only after the direct check, so a closed port is reported as such before any
  // administrative call is made.
  auto tunnel_task = off_thread([&options, &work] { return open_tunnel(options, work->path()); });
  auto tunnel = co_await std::move(tunnel_task);
  if (!tunnel) co_return fail(tunnel.error());
  std::optional<std::string> dev_email;
  // Without development user settings nothing is created, and the record's email stays empty.
  if (*dev_user) {
    dev_email = (*dev_user)->email;
    // The URL names the gateway, but the socket argument carries the request through the tunnel,
    // so the service-role key is not sent in clear.
    auto user_task = create_dev_test_user(gateway_url, values->service_role_key, **dev_user, tunnel->gateway_socket);
    if (auto ok = co_await std::move(user_task); !ok) co_return fail(ok.error());
  }

  // Step 7: this computer's Edge configuration points at the host.
  report_install_step(7, kRemoteInstallSteps, "Saving remote Edge connection...");
  // Holds the direct addresses, not the tunnel's sockets, which disappear when this run ends.
  const config::ConfigEntries storage = {
      {"supabase_url", gateway_url},
      {"supabase_anon_key", std::string(values->anon_key.view())},
      {"supabase_service_role_key", std::string(values->service_role_key.view())},
      {"timescale_api_url", ingest_url},
      {"timescale_api_key", std::string(values->reporting_api_key.view())}};
  // Each section is saved by its own call, so a failure further down leaves the sections before it
  // in place.
  if (auto ok = config::update_config_section(config_path, "storage", storage); !ok) co_return fail(ok.error());
  const config::ConfigEntries edge = {{"compose_dir", ""}, {"deployment_mode", "remote"}, {"remote_host", target.host}};
  if (auto ok = config::update_config_section(config_path, "edge", edge); !ok) co_return fail(ok.error());
  // Signing in with the administrator password has to go through the tunnel, so this comes before
  // the tunnel is stopped.
  auto key_task = provision_network_server_api_key(kTunnelNetworkServerUrl, values->chirpstack_admin_password,
                                                   tunnel->network_server_socket);
  const std::string api_token = text_of(co_await std::move(key_task));
  // The key was the tunnel's last use. Earlier exits do not reach this line and rely on the
  // destructor to stop ssh.
  tunnel->ssh.stop();
  // The token came through the tunnel, yet the saved address is the direct one, which the
  // application will use later.
  const config::ConfigEntries chirpstack = {
      {"api_url", network_server_url}, {"api_token", api_token}, {"application_id", kNetworkServerApplicationId}};
  if (auto ok = config::update_config_section(config_path, "chirpstack", chirpstack); !ok) co_return fail(ok.error());

  // Reported only after all three sections have been saved.
  report_install_step(8, kRemoteInstallSteps, "Remote Edge Server is ready.");
  // Carries the addresses and the anon key back to the caller; the service-role key and the API
  // token are left to the configuration file.
  EdgeInstallRecord record;
  record.gateway_url = gateway_url;
  record.anon_key = values->anon_key;
  record.ingest_url = ingest_url;
  record.network_server_url = network_server_url;
  record.remote_host = target.host;
  record.dev_test_user_email = dev_email;
  co_return record;
}

}  // namespace halvora::edge::installer
