/*
 * Finds the docker command line, gets its engine running, and runs checks and image builds through
 * it. Every docker and systemctl call passes through run_docker_command, which hands the blocking
 * child process to off_thread and bounds its time. The path that locate_docker_cli answers is the
 * `cli` argument of the other steps, so it comes first; ensure_docker_engine then waits until the
 * engine answers, which a build needs. Failures come back as texts for the person, and no state is
 * kept between calls.
 */
#include "edge/installer/docker_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/async/timeout.hpp"
#include "edge/installer/off_thread.hpp"
#include "edge/resources/install_resources.hpp"
#include "platform/edge_dirs/edge_dirs.hpp"

namespace halvora::edge::installer {

namespace {

const std::vector<std::filesystem::path> kDockerFallbacks = {"/usr/bin/docker", "/usr/local/bin/docker"};
const std::vector<std::filesystem::path> kSystemctlFallbacks = {"/usr/bin/systemctl", "/bin/systemctl"};

constexpr const char* kNoDockerCli =
    "Docker CLI not found. Install Docker Engine with its Compose plugin (the docker-ce and docker-compose-plugin "
    "packages, or docker.io and docker-compose from your distribution), start it, and retry: ";
constexpr const char* kNoCompose =
    "Docker Compose v2 is unavailable. Install or update the Docker Compose plugin (docker-compose-plugin) and verify "
    "`docker compose version` in a terminal.";
constexpr const char* kEngineNotRunning =
    "Docker Engine is not running. Install Docker Engine, or start its service (systemctl start docker), then retry.";
constexpr const char* kEngineNotReady =
    "Docker Engine did not become ready within two minutes. Check the Docker service (systemctl status docker) or "
    "Docker Desktop, start it, and retry.";
constexpr const char* kBundleRefusal = "This computer already runs Edge Server. Use Update instead.";

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry the execute bit too and would pass access alone.
bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty value gives one empty entry.
// What an empty entry means is left to the caller.
std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const auto end = value.find(':', pos);
    out.emplace_back(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// Whether `inner` is `outer` or lies inside it, comparing path components.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Normalises the text without touching the disk: "/opt/edge/../x" counts as "/opt/x", but links
  // are not resolved. Whole components are compared, so "/opt/edge2" is not inside "/opt/edge".
  const auto a = inner.lexically_normal();
  const auto b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

// Answers all of the trimmed text, further lines included, or the fallback when there was only
// white space.
std::string first_line_or(const std::string& text, const std::string& fallback) {
  auto t = trim_ascii_space(text);
  return t.empty() ? fallback : t;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::vector<std::filesystem::path>& fallbacks) {
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : split_path(path)) {
      // An empty entry would mean the working folder: never a place to take a program from.
      if (dir.empty()) continue;
      auto candidate = std::filesystem::path(dir) / name;
      if (executable_file(candidate)) return candidate;
    }
  }
  // Reached when PATH is unset or has no match.
  for (const auto& f : fallbacks)
    if (executable_file(f)) return f;
  return std::nullopt;
}

// "/usr/bin:/bin:/usr/bin" becomes "/usr/bin:/bin". The order stays, because it decides which of
// two programs with the same name is found.
std::string docker_child_path() {
  const char* value = std::getenv("PATH");
  std::vector<std::string> kept;
  for (auto& entry : split_path(value ? value : "")) {
    bool seen = false;
    for (const auto& k : kept) seen = seen || k == entry;
    if (!seen) kept.push_back(std::move(entry));
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ':';
    out += kept[i];
  }
  return out;
}

std::string output_text(const std::string& bytes) { return program_words(bytes); }

async::Task<DockerRun> run_docker_command(std::string cli, std::vector<std::string> args,
                                          std::optional<std::filesystem::path> cwd, std::chrono::seconds limit) {
  platform::ProgramRun run;
  // Copied, not moved: the timeout text below still needs the program's file name.
  run.program = cli;
  run.args = std::move(args);
  run.cwd = std::move(cwd);
  run.env_set.emplace_back("PATH", docker_child_path());
  // Tests shrink the limits, but a program still needs the time to start.
  run.timeout = std::max<std::chrono::milliseconds>(scaled(limit), kDockerMinimumLimit);
  auto task1 = off_thread([run = std::move(run)] { return platform::run_program(run); });
  auto result = co_await std::move(task1);
  // A non-zero exit status is not an error here. It comes back as an outcome, so callers test both
  // the result and success().
  if (result) co_return std::move(*result);
  if (result.error().kind == platform::ProgramRunError::Kind::Timeout)
    co_return fail(std::filesystem::path(cli).filename().string() + " did not finish within " +
                   std::to_string(limit.count()) + " seconds and was stopped");
  co_return fail(result.error().text);
}

async::Task<Result<std::string>> locate_docker_cli() {
  auto cli = find_program("docker", kDockerFallbacks);
  if (!cli) co_return fail(std::string(kNoDockerCli) + kDockerInstallGuide);
  // Compose v2 is a plug-in reached through `docker compose`, so a docker without it fails this
  // command. The engine need not run for it.
  auto task2 = run_docker_command(cli->string(), docker_args("compose", "version"));
  auto version = co_await std::move(task2);
  if (!version || !version->success()) co_return fail(kNoCompose);
  co_return cli->string();
}

// The server version can only come from the engine itself, so this tests more than the presence of
// the command line.
async::Task<bool> docker_engine_ready(std::string cli) {
  auto task3 = run_docker_command(std::move(cli), docker_args("info", "--format", "{{.ServerVersion}}"), std::nullopt,
                                          kEngineCheckTimeout);
  auto info = co_await std::move(task3);
  co_return info && info->success();
}

async::Task<Status> ensure_docker_engine(std::string cli) {
  auto task4 = docker_engine_ready(cli);
  if (co_await std::move(task4)) co_return Status{};
  auto systemctl = find_program("systemctl", kSystemctlFallbacks);
  if (!systemctl) co_return fail(kEngineNotRunning);
  // Docker Desktop for Linux runs as a user service; Docker Engine as the system's "docker" service,
  // which systemd starts only when this account may (never with a password prompt).
  auto task5 = run_docker_command(systemctl->string(),
                                          docker_args("--user", "show", "--property=LoadState", "--value", "docker-desktop"));
  auto unit = co_await std::move(task5);
  // `systemctl show` also exits with 0 for a unit that it does not know and prints "not-found", so
  // the text has to be compared. If the query itself fails, the system service is tried.
  const bool desktop = unit && unit->success() && trim_ascii_space(unit->out) == "loaded";
  std::vector<std::string> start = desktop ? std::vector<std::string>{"--user", "start", "docker-desktop"}
                                           : std::vector<std::string>{"--no-ask-password", "start", "docker"};
  auto task6 = run_docker_command(systemctl->string(), std::move(start), std::nullopt, kEngineStartBudget);
  auto started = co_await std::move(task6);
  if (!started) co_return fail("Could not start Docker: " + started.error());
  if (!started->success())
    co_return fail("Could not start Docker: " +
                   first_line_or(output_text(started->err), "systemctl exited with status " +
                                                                std::to_string(started->exit_code)));
  // The clock starts after systemctl has returned, so the wait has a full budget of its own on top
  // of the start command's.
  const auto since = std::chrono::steady_clock::now();
  while (true) {
    // The limit is tested between checks, not during one, so the wait can overrun by one check and
    // one pause.
    if (std::chrono::steady_clock::now() - since >= scaled(kEngineStartBudget)) co_return fail(kEngineNotReady);
    auto task7 = docker_engine_ready(cli);
    if (co_await std::move(task7)) co_return Status{};
    auto task8 = async::sleep_for(scaled(kEngineCheckPause));
    co_await std::move(task8);
  }
}

async::Task<Status> refuse_if_bundle_compose_project(std::string cli) {
  if (auto ok = resources::refuse_if_bundle_installed(); !ok) co_return ok;
  const auto candidates = platform::edge_install_dir_candidates();
  // With --all the listing includes stopped projects, so a packaged stack that is down is found as
  // well.
  auto task9 = run_docker_command(std::move(cli), docker_args("compose", "ls", "--all", "--format", "json"));
  auto listing = co_await std::move(task9);
  if (!listing || !listing->success()) co_return Status{};
  // With `false` the parser answers a discarded value instead of throwing. A listing that fails or
  // is not an array refuses nothing; the answer then rests on the first check alone.
  auto projects = nlohmann::json::parse(listing->out, nullptr, false);
  if (projects.is_discarded() || !projects.is_array()) co_return Status{};
  for (const auto& p : projects) {
    if (!p.is_object()) continue;
    auto name = p.find("Name");
    auto files = p.find("ConfigFiles");
    if (name == p.end() || !name->is_string() || *name != kComposeProject) continue;
    if (files == p.end() || !files->is_string()) continue;
    // A project with several Compose files lists them separated by commas: "/a/x.yml,/b/y.yml" is
    // tested as two paths, and one inside a candidate folder is enough to refuse. A trailing comma
    // gives an empty piece, which is skipped.
    const auto text = files->get<std::string>();
    std::size_t pos = 0;
    while (pos <= text.size()) {
      const auto end = text.find(',', pos);
      const auto piece = trim_ascii_space(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      for (const auto& dir : candidates)
        if (!piece.empty() && within(piece, dir)) co_return fail(kBundleRefusal);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  co_return Status{};
}

async::Task<Status> docker_build_image(std::string cli, std::filesystem::path cwd, std::string tag,
                                       std::optional<std::filesystem::path> build_file) {
  std::vector<std::string> args = {"build", "-t", tag};
  if (build_file) {
    args.push_back("-f");
    args.push_back(build_file->string());
  }
  // The build context is the working folder, so `cwd` decides which files the build can copy.
  args.push_back(".");
  auto task10 = run_docker_command(std::move(cli), std::move(args), cwd, kDockerLongTimeout);
  auto built = co_await std::move(task10);
  // Two failures are told apart: the command could not run to its end, or docker ran and reported
  // a failed build, whose error output is then passed on.
  if (!built) co_return fail("Failed to build " + tag + ": " + built.error());
  if (!built->success()) co_return fail("docker build " + tag + " failed: " + output_text(built->err));
  co_return Status{};
}

}  // namespace halvora::edge::installer
