// The Edge stack on a Linux host over SSH: the OpenSSH checks, the host-key scan, and the
// installation in eight reported steps (inspect, verify the release, keep the host's secrets, upload
// the rendered configuration, deploy, check access from here, save the connection, done).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "edge/installer/local_install.hpp"
#include "edge/remote/ssh_target.hpp"

namespace halvora::edge::installer {

inline constexpr unsigned kRemoteInstallSteps = 8;
inline constexpr std::size_t kRemoteEnvMaxBytes = 131'072;
inline constexpr const char* kWorkFolderPrefix = "halvora-edge-remote-install-";
// Reachability of the remote services from this computer: one budget for the three, a pause after
// each failed probe, a bound per probe.
inline constexpr std::chrono::seconds kReachBudget{180};
inline constexpr std::chrono::seconds kReachPause{3};
inline constexpr std::chrono::seconds kReachProbeTimeout{5};
// How long the SSH tunnel to the host's loopback services may take to come up.
inline constexpr std::chrono::seconds kTunnelStartTimeout{30};

// The maker's release server (an https base whose path is "/service"): a build setting.
extern const char* const kDefaultReleaseBase;
// The release base in use: the build setting, unless the command harness set another.
std::string release_base();
void set_release_base_for_tests(std::string base);

// "ssh -V" runs and "scp" is found; the OpenSSH texts otherwise.
Status check_openssh();

// The host's keys as "ssh-keyscan -T 15" reads them; "Could not read the SSH host key of {}: {}".
Result<std::vector<HostKey>> scan_host_keys(const std::string& host);

// The application's known-hosts file: "ssh-known-hosts" in the desktop data directory.
Result<std::filesystem::path> known_hosts_path();

// Runs "ssh" with the options and the script as its last argument: the standard output, or
// "Could not {action} over SSH: {}" / "Could not {action}: {standard error}".
Result<std::string> run_remote_ssh(const std::vector<std::string>& options, const std::string& script,
                                   const std::string& action);

// Where the local work folder goes: $XDG_RUNTIME_DIR when it is a folder, else the data directory.
Result<std::filesystem::path> work_folder_parent();
// Removes work folders that a killed run left in `parent` (they hold secrets). Failures are ignored.
void remove_stale_work_folders(const std::filesystem::path& parent);

// The installation proper, for a checked target whose host key is pinned in `known_hosts`.
async::Task<Result<EdgeInstallRecord>> install_remote_edge(CheckedTarget target, std::filesystem::path known_hosts,
                                                           std::filesystem::path config_path);

}  // namespace halvora::edge::installer
