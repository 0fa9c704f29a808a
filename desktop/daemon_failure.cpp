// The Edge daemon's failures as data beside their words.
#include "desktop/daemon_failure.hpp"

#include "edge/daemon/daemon.hpp"

namespace halvora::desktop {

// Asks daemon_program_bundled again for each failure instead of storing the answer in the problem;
// the other members come straight from it.
Json daemon_failure_json(const core::edge_link::DaemonProblem& problem) {
  Json out = Json::object();
  out["message"] = problem.message;
  // The page gets the kind by name, so changing a name changes what it matches on.
  out["daemon"] = std::string(core::edge_link::daemon_problem_name(problem.kind));
  if (problem.settings_file) out["settingsFile"] = problem.settings_file->string();
  if (!problem.address.empty()) out["address"] = problem.address;
  out["daemonInstallable"] = edge::daemon::daemon_program_bundled();
  return out;
}

}  // namespace halvora::desktop
