// The container engine as the Edge stack needs it: the "docker" command line with its Compose
// plug-in, the engine's service (started through systemd when it is down), the check that the
// project is not a packaged Edge Server's, and image builds. Every engine command is started
// directly, with a de-duplicated PATH, and is bounded: a command still running at its limit is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "edge/installer/timing.hpp"
#include "platform/process/run_program.hpp"

namespace halvora::edge::installer {

inline constexpr const char* kComposeProject = "halvora-edge";
inline constexpr const char* kDockerInstallGuide = "https://docs.docker.com/engine/install/";

// The result of one engine command: its exit status and both output streams, or why it could not
// run to its end ("docker did not finish within N seconds and was stopped").
using DockerRun = Result<platform::ProgramOutcome, std::string>;

// The program in the first $PATH folder (split at ":", empty entries skipped) that holds it as an
// executable regular file, else the first such fallback path.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::vector<std::filesystem::path>& fallbacks);

// $PATH without repeated entries (first occurrence kept), for the engine's child processes.
std::string docker_child_path();

// Runs the command line with these arguments in `cwd` (else ours), bounded by `limit` (scaled for
// tests; the text names the nominal time).
async::Task<DockerRun> run_docker_command(std::string cli, std::vector<std::string> args,
                                          std::optional<std::filesystem::path> cwd = std::nullopt,
                                          std::chrono::seconds limit = kDockerQuickTimeout);

// An argument list. (Brace lists inside co_await expressions trip g++ 12, so calls build them here.)
template <class... T>
std::vector<std::string> docker_args(T&&... items) {
  std::vector<std::string> v;
  v.reserve(sizeof...(items));
  (v.emplace_back(std::forward<T>(items)), ...);
  return v;
}

// A program's output as an error text carries it (program_words: invalid UTF-8 replaced, line ends,
// blank and repeated lines left out).
std::string output_text(const std::string& bytes);

// The command line's path, checked to have Compose v2; else what to install.
async::Task<Result<std::string>> locate_docker_cli();

// "docker info" answers: the engine runs.
async::Task<bool> docker_engine_ready(std::string cli);

// Starts the engine's service when it does not answer ("systemctl --user start docker-desktop" when
// that user unit exists, else "systemctl --no-ask-password start docker") and waits up to two minutes.
async::Task<Status> ensure_docker_engine(std::string cli);

// Refuses a packaged Edge Server, and a running "halvora-edge" project whose Compose file lies in a
// packaged Edge Server's folder.
async::Task<Status> refuse_if_bundle_compose_project(std::string cli);

// "docker build -t TAG [-f FILE] ." in `cwd`.
async::Task<Status> docker_build_image(std::string cli, std::filesystem::path cwd, std::string tag,
                                       std::optional<std::filesystem::path> build_file);

}  // namespace halvora::edge::installer
