// The Edge stack on this computer: installation or upgrade in nine reported steps, and the stop and
// start of its Compose project. The desktop commands wrap them with the lock, the confirmation, the
// daemon restart and the status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/async/asio.hpp"
#include "edge/accounts/network_server_key.hpp"

namespace halvora::edge::installer {

inline constexpr unsigned kLocalInstallSteps = 9;
inline constexpr const char* kLocalGatewayUrl = "http://localhost:8000";
inline constexpr const char* kLocalIngestUrl = "http://localhost:3001";
inline constexpr const char* kLocalNetworkServerUrl = "http://localhost:8080";
inline constexpr const char* kRedisContainer = "halvora-redis";
inline constexpr const char* kNotInstalled = "The local Edge stack is not installed";
inline constexpr const char* kRequiredImages[] = {
    "halvora-edge/halvora-edge-init:local", "halvora-edge/timescale-api:local", "halvora-edge/halvora-bacnet:local",
    "halvora-edge/halvora-modbus:local", "halvora-edge/halvora-lora:local"};

struct EdgeInstallRecord {
  std::string gateway_url;
  SecretString anon_key;
  std::string ingest_url;
  std::string network_server_url;
  std::string compose_dir;
  std::optional<std::string> remote_host;
  std::optional<std::string> dev_test_user_email;
};

// Brings up the stack (local install folder "compose"), accounts and the configuration's addresses
// and keys. Each failure ends it with its sentence; what was done stays, and the next run reuses it.
async::Task<Result<EdgeInstallRecord>> install_local_edge(std::filesystem::path config_path);

// "docker compose -p halvora-edge stop" when the engine runs (nothing to stop otherwise).
async::Task<Status> stop_local_edge_stack();
// Starts the engine when needed, then "docker compose -p halvora-edge start".
async::Task<Status> start_local_edge_stack();

}  // namespace halvora::edge::installer
