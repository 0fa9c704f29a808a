// What kind of Edge installation this computer has and in what state: the local stack in the Compose
// folder of the desktop data directory, a remote deployment named by "config.toml", the Cloud
// enrollment and a packaged Edge Server, condensed into one record with a sentence for the person.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/async/asio.hpp"

namespace halvora::edge::stack {

inline constexpr const char* kLocalHealthUrl = "http://127.0.0.1:3001/health";
inline constexpr std::chrono::seconds kHealthTimeout{2};

struct EdgeStackStatus {
  bool installed = false;
  bool running = false;
  bool supported = true;
  std::string compose_dir;
  bool remote_installed = false;
  std::optional<std::string> remote_host;
  bool cloud_enrollment_present = false;
  bool cloud_enrollment_unknown = false;
  bool bundle_installed = false;
  bool bundle_update_supported = false;
  std::string detail;
};

// The Compose folder of the local stack: "compose" in the desktop data directory.
Result<std::filesystem::path> edge_compose_dir();

// Everything but the health probe (files only; blocking): `running` is false and `detail` is chosen
// as if the stack were stopped. `probe_health` tells whether the probe is due (a local stack is
// installed).
struct StackInspection {
  EdgeStackStatus status;
  std::optional<std::string> config_error;
  bool probe_health = false;
};
StackInspection inspect_edge_stack();

// The sentence for the person, first rule that holds.
std::string stack_detail(const EdgeStackStatus& s, const std::optional<std::string>& config_error);

// Reads the files, probes the local ingest API's health (2 s at most) when a local stack is
// installed, and answers the record. Never fails.
async::Task<EdgeStackStatus> read_edge_stack_status();

// The JSON object, keys in this order: installed, running, supported, composeDir, remoteInstalled,
// remoteHost, cloudEnrollmentPresent, cloudEnrollmentUnknown, bundleInstalled, bundleUpdateSupported,
// detail.
nlohmann::ordered_json encode_edge_stack_status(const EdgeStackStatus& s);

}  // namespace halvora::edge::stack
