/*
 * Installs or upgrades the local Edge stack in one coroutine, from the Docker checks to the
 * written configuration, and stops or starts a stack that is already installed. One set of
 * environment values runs through the installation: it is settled early, rendered into the Compose
 * folder, then used for the accounts, the configuration and the returned record. The order follows
 * from need: images must exist before compose up, and services must answer before accounts are set
 * up through them. A failed step ends the run with its sentence and undoes nothing. Stop and start
 * share one lookup that demands a rendered folder, then run Compose on it.
 */
#include "edge/installer/local_install.hpp"

#include <sys/stat.h>

#include <variant>

#include "base/files.hpp"
#include "core/async/timeout.hpp"
#include "core/net/http_client.hpp"
#include "edge/config/edge_config.hpp"
#include "edge/accounts/admin_bootstrap.hpp"
#include "edge/accounts/network_server_key.hpp"
#include "edge/installer/docker_engine.hpp"
#include "edge/installer/env_secrets.hpp"
#include "edge/installer/install_step.hpp"
#include "edge/resources/install_resources.hpp"
#include "edge/stack/stack_status.hpp"

namespace halvora::edge::installer {

namespace {

// Runs inside the existing container. The append-only folder is deleted only when its manifest
// exists and the server reports aof_enabled:0; with the append-only file switched on, grep finds
// nothing and the && chain stops before rm. redis-cli is used where valkey-cli is absent. The
// closing true gives status 0 even when there was nothing to repair.
constexpr const char* kRedisRepairScript =
    "if [ -f /data/appendonlydir/appendonly.aof.manifest ]; then c=valkey-cli; command -v $c >/dev/null || "
    "c=redis-cli; $c info persistence | grep -q aof_enabled:0 && rm -rf /data/appendonlydir; fi; true";

struct HealthTarget {
  const char* name;
  const char* url;
};
// Probed in this order: a target gets its first request only after those before it have answered.
constexpr HealthTarget kHealthTargets[] = {{"PostgREST", "http://localhost:8000/rest/v1/"},
                                           {"timescale-api", "http://localhost:3001/health"},
                                           {"ChirpStack", "http://localhost:8080/"}};

struct WorkspaceBuild {
  const char* tag;
  const char* file;  // relative to the workspace
};
// The tags must agree with kRequiredImages, in any order: load_images builds from this table but
// checks against that list, so a required tag that is neither built here nor already present ends
// the installation after the builds.
constexpr WorkspaceBuild kWorkspaceBuilds[] = {
    {"halvora-edge/timescale-api:local", "packages/halvora-service/halvora-timescale-api/Dockerfile"},
    {"halvora-edge/halvora-edge-init:local", "infrastructure/compose/images/init/Dockerfile"},
    {"halvora-edge/halvora-bacnet:local", "packages/halvora-service/Dockerfile.bacnet"},
    {"halvora-edge/halvora-modbus:local", "packages/halvora-service/Dockerfile.modbus"},
    {"halvora-edge/halvora-lora:local", "packages/halvora-service/Dockerfile.lora"}};

// Binds the total, so step(5, ...) is reported as 5/9. Adding or removing a step means changing
// kLocalInstallSteps too.
void step(unsigned n, const char* text) { report_install_step(n, kLocalInstallSteps, text); }

// stat follows symbolic links, so a link to a regular file counts; a missing path, a folder or a
// failed stat gives false.
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

async::Task<Status> load_images(const std::string& cli) {
  auto source = resources::locate_edge_images();
  if (!source) co_return fail(source.error());
  if (const auto* archive = std::get_if<resources::ImageArchive>(&*source)) {
    auto task1 = run_docker_command(cli, docker_args("load", "-i", archive->path.string()), std::nullopt,
                                              kDockerLongTimeout);
    auto loaded = co_await std::move(task1);
    // Two layers of failure, as with the other docker commands here: an error in the Result means
    // the command gave no outcome, while success() being false means docker ran and reported a
    // failure, whose error output goes into the message.
    if (!loaded) co_return fail("Failed to load image from " + archive->path.string() + ": " + loaded.error());
    if (!loaded->success()) co_return fail("docker load failed: " + output_text(loaded->err));
  } else {
    // Refers into source, which lives in the coroutine frame and so outlasts the awaits in the
    // loop.
    const auto& workspace = std::get<resources::ImageWorkspace>(*source).path;
    for (const auto& b : kWorkspaceBuilds) {
      auto task2 = docker_build_image(cli, workspace, b.tag, workspace / b.file);
      if (auto ok = co_await std::move(task2); !ok) co_return ok;
    }
  }
  // Done after both ways of getting images: an archive can load without error and still lack a
  // tag, and this names the tag before compose up would stumble over it.
  for (const char* tag : kRequiredImages) {
    auto task3 = run_docker_command(cli, docker_args("image", "inspect", tag));
    auto inspected = co_await std::move(task3);
    if (!inspected) co_return fail(std::string("Failed to inspect ") + tag + ": " + inspected.error());
    if (!inspected->success())
      co_return fail(std::string("Required Edge image ") + tag + " is unavailable: " + output_text(inspected->err));
  }
  co_return Status{};
}

async::Task<Status> wait_for_health() {
  net::HttpClientOptions options;
  options.connect_timeout = kHealthProbeTimeout;
  options.total_timeout = kHealthProbeTimeout;
  auto client = net::HttpClient::create(options);
  if (!client) co_return fail("HTTP client error: " + client.error());
  // One clock for all targets, not one each: if the first uses all but five seconds of the budget,
  // the other two share those five.
  const auto since = std::chrono::steady_clock::now();
  for (const auto& target : kHealthTargets) {
    while (true) {
      // Tested before each probe, so a probe begun just inside the budget still runs to its end
      // and its answer counts.
      if (std::chrono::steady_clock::now() - since > scaled(kHealthBudget))
        co_return fail(std::string(target.name) + " did not become healthy within " +
                       std::to_string(kHealthBudget.count()) + "s");
      net::HttpRequest request(net::Sender::Program);
      request.url = target.url;
      request.max_response_body = 1 << 20;
      auto sent = (*client)->send(std::move(request));
      auto answer = co_await std::move(sent);
      // 401 counts as healthy because the probe sends no key, and a refusal still proves that the
      // service answers. Other statuses, such as 503, are retried after the pause just like a
      // failed connection.
      if (answer && ((answer->status >= 200 && answer->status < 300) || answer->status == 401)) break;
      auto task5 = async::sleep_for(scaled(kHealthPause));
      co_await std::move(task5);
    }
  }
  co_return Status{};
}

}  // namespace

async::Task<Result<EdgeInstallRecord>> install_local_edge(std::filesystem::path config_path) {
  if (auto ok = resources::refuse_if_bundle_installed(); !ok) co_return fail(ok.error());

  step(1, "Checking Docker and Compose...");
  auto located = co_await locate_docker_cli();
  if (!located) co_return fail(located.error());
  const std::string cli = *located;

  step(2, "Starting Docker runtime...");
  auto task6 = ensure_docker_engine(cli);
  if (auto ok = co_await std::move(task6); !ok) co_return fail(ok.error());
  auto task7 = refuse_if_bundle_compose_project(cli);
  if (auto ok = co_await std::move(task7); !ok) co_return fail(ok.error());

  // Steps 3 and 4 are reported together; the work for both follows, with the keys in
  // prepare_env_values and the service files in render_compose_dir.
  step(3, "Preparing security keys...");
  step(4, "Preparing services...");
  auto templates = resources::locate_compose_templates();
  if (!templates) co_return fail(templates.error());
  auto base = resources::local_edge_data_dir();
  if (!base) co_return fail("Failed to create data dir: " + base.error());
  if (auto ec = create_private_directories(*base); ec) co_return fail("Failed to create data dir: " + ec.message());
  // Must come before rendering, which writes the .env in this same folder. Reading it first lets
  // an upgrade keep the database password and keys that the existing data and accounts were set up
  // with.
  auto values = prepare_env_values(*base / "compose");
  if (!values) co_return fail(values.error());
  auto compose = render_compose_dir(*templates, *base, *values);
  if (!compose) co_return fail(compose.error());

  step(5, "Loading Edge Server images...");
  auto task8 = load_images(cli);
  if (auto ok = co_await std::move(task8); !ok) co_return fail(ok.error());

  step(6, "Starting services...");
  // Its outcome does not matter: before the first start there is no such container.
  auto task9 = run_docker_command(cli, docker_args("exec", kRedisContainer, "sh", "-c", kRedisRepairScript));
  (void)co_await std::move(task9);
  // With -d the command returns without staying attached to the containers, hence the separate
  // wait in step 7. Containers of this project whose service has left the Compose file are
  // removed.
  auto task10 = run_docker_command(cli, docker_args("compose", "-p", kComposeProject, "up", "-d", "--remove-orphans"),
                                        *compose, kDockerLongTimeout);
  auto up = co_await std::move(task10);
  if (!up) co_return fail("Failed to run docker compose up: " + up.error());
  if (!up->success()) co_return fail("docker compose up failed: " + output_text(up->err));

  step(7, "Waiting for services to start...");
  if (auto ok = co_await wait_for_health(); !ok) co_return fail(ok.error());

  step(8, "Finalizing account setup...");
  auto task11 = bootstrap_edge_admin(kLocalGatewayUrl, values->service_role_key, *compose);
  if (auto ok = co_await std::move(task11); !ok)
    co_return fail(ok.error());
  auto test_user = resources::dev_test_user_settings();
  if (!test_user) co_return fail(test_user.error());
  std::optional<std::string> test_user_email;
  // The Result holds an optional: an error ends the installation, while an empty optional just
  // means that no test user is wanted.
  if (*test_user) {
    // Copied before the settings are moved into the call below; the record needs the address
    // afterwards.
    test_user_email = (*test_user)->email;
    auto task12 = create_dev_test_user(kLocalGatewayUrl, values->service_role_key, std::move(**test_user));
    if (auto ok = co_await std::move(task12); !ok)
      co_return fail(ok.error());
  }

  step(9, "Updating configuration...");
  const std::string anon(values->anon_key.view());
  const std::string service(values->service_role_key.view());
  const std::string reporting(values->reporting_api_key.view());
  auto storage = config::update_config_section(config_path, "storage",
                                               {{"supabase_url", kLocalGatewayUrl},
                                                {"supabase_anon_key", anon},
                                                {"supabase_service_role_key", service},
                                                {"timescale_api_url", kLocalIngestUrl},
                                                {"timescale_api_key", reporting}});
  if (!storage) co_return fail(storage.error());
  // The empty remote_host overwrites one left by an earlier remote setup, so it cannot stand
  // beside the local mode.
  auto edge = config::update_config_section(
      config_path, "edge", {{"compose_dir", compose->string()}, {"deployment_mode", "local"}, {"remote_host", ""}});
  if (!edge) co_return fail(edge.error());
  // Answers a plain string rather than a Result, so there is no error branch here and the returned
  // text is stored as api_token as it is.
  auto task13 = provision_network_server_api_key(kLocalNetworkServerUrl, values->chirpstack_admin_password);
  const std::string api_token = co_await std::move(task13);
  auto chirpstack = config::update_config_section(config_path, "chirpstack",
                                                  {{"api_url", kLocalNetworkServerUrl},
                                                   {"api_token", api_token},
                                                   {"application_id", kNetworkServerApplicationId}});
  if (!chirpstack) co_return fail(chirpstack.error());

  // remote_host stays unset for a local installation, and the service role key is not handed out
  // in the record.
  EdgeInstallRecord record;
  record.gateway_url = kLocalGatewayUrl;
  record.anon_key = values->anon_key;
  record.ingest_url = kLocalIngestUrl;
  record.network_server_url = kLocalNetworkServerUrl;
  record.compose_dir = compose->string();
  record.dev_test_user_email = std::move(test_user_email);
  co_return record;
}

namespace {

// The Compose folder when the stack is installed there.
Result<std::filesystem::path> installed_compose_dir() {
  auto dir = stack::edge_compose_dir();
  if (!dir) return fail(dir.error());
  // Both files are required, since Compose needs its definition and the values that go with it; a
  // half-filled folder counts as not installed.
  if (!regular_file(*dir / "docker-compose.yml") || !regular_file(*dir / ".env")) return fail(kNotInstalled);
  if (auto ok = resources::refuse_if_bundle_installed(); !ok) return fail(ok.error());
  return *dir;
}

}  // namespace

async::Task<Status> stop_local_edge_stack() {
  auto dir = installed_compose_dir();
  if (!dir) co_return fail(dir.error());
  auto cli = co_await locate_docker_cli();
  if (!cli) co_return fail(cli.error());
  // Only asks whether the engine is ready and never starts it, unlike start_local_edge_stack:
  // starting Docker just to stop containers would be pointless.
  auto task14 = docker_engine_ready(*cli);
  if (!co_await std::move(task14)) co_return Status{};  // nothing runs that could be stopped
  auto task15 = refuse_if_bundle_compose_project(*cli);
  if (auto ok = co_await std::move(task15); !ok) co_return ok;
  // Compose's stop keeps the containers, which is what lets start_local_edge_stack bring the same
  // ones back.
  auto task16 = run_docker_command(*cli, docker_args("compose", "-p", kComposeProject, "stop"), *dir, kDockerLongTimeout);
  auto stopped = co_await std::move(task16);
  if (!stopped) co_return fail("Failed to run docker compose stop: " + stopped.error());
  if (!stopped->success()) co_return fail("docker compose stop failed: " + output_text(stopped->err));
  co_return Status{};
}

async::Task<Status> start_local_edge_stack() {
  auto dir = installed_compose_dir();
  if (!dir) co_return fail(dir.error());
  auto cli = co_await locate_docker_cli();
  if (!cli) co_return fail(cli.error());
  auto task17 = ensure_docker_engine(*cli);
  if (auto ok = co_await std::move(task17); !ok) co_return ok;
  auto task18 = refuse_if_bundle_compose_project(*cli);
  if (auto ok = co_await std::move(task18); !ok) co_return ok;
  // Compose's start only wakes containers that already exist; creating them is left to the up in
  // install_local_edge, so changed templates or images take effect through an installation, not
  // here.
  auto task19 = run_docker_command(*cli, docker_args("compose", "-p", kComposeProject, "start"), *dir, kDockerLongTimeout);
  auto started = co_await std::move(task19);
  if (!started) co_return fail("Failed to run docker compose start: " + started.error());
  if (!started->success()) co_return fail("docker compose start failed: " + output_text(started->err));
  co_return Status{};
}

}  // namespace halvora::edge::installer
