// The network server's administrator API key for the Edge configuration: logs in as the network
// server's administrator and creates a key, retrying while the freshly started server is not ready.
#pragma once

#include <chrono>
#include <string>

#include "base/secret.hpp"
#include "core/async/asio.hpp"

namespace halvora::edge::installer {

inline constexpr const char* kNetworkServerKeyName = "halvora-edge";
inline constexpr const char* kNetworkServerApplicationId = "9750b9a0-0000-4000-a000-000000000002";
inline constexpr const char* kNetworkServerLoginEnv = "HALVORA_CHIRPSTACK_ADMIN_EMAIL";
inline constexpr const char* kNetworkServerPasswordEnv = "HALVORA_CHIRPSTACK_ADMIN_PASSWORD";
inline constexpr unsigned kNetworkServerKeyAttempts = 12;
inline constexpr std::chrono::seconds kNetworkServerKeyPause{5};

// Up to 12 attempts, 5 s apart (scaled in tests); prints "ChirpStack API key created and saved for
// Inspect." or the "ChirpStack API key bootstrap skipped: ..." notice on standard error. The key (as
// text: it goes into the Edge configuration file), or an empty text when none was obtained: never an
// error, the installation goes on without a key. With `unix_socket` set, the server is reached through
// that socket (an SSH tunnel's local end); `url` still names it in the texts.
async::Task<std::string> provision_network_server_api_key(std::string url, SecretString stack_admin_password,
                                                          std::string unix_socket = {});

}  // namespace halvora::edge::installer
