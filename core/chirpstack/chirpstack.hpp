// The LoRaWAN network server's API as the Edge installers use it: log in as its administrator and
// create an administrator API key, over plain HTTP/2 (gRPC).
#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::core::chirpstack {

inline constexpr std::chrono::milliseconds kConnectTimeout{8'000};
inline constexpr std::chrono::milliseconds kCallTimeout{15'000};

struct ChirpstackTimeouts {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds call = kCallTimeout;  // each of the two calls
};

// One connection, one login, one key creation. Blocks (up to the connect time-out plus two call
// time-outs). Errors: "invalid ChirpStack URL {url}: {reason}", "cannot reach ChirpStack at {url}:
// {reason}", "ChirpStack login failed: {message}", "ChirpStack login returned an empty token", "create
// API key failed: {message}", "ChirpStack create_api_key returned an empty token". With
// `unix_socket` set, the connection goes to that Unix-domain socket (the local end of an SSH tunnel to
// the server named by `url`) instead of the URL's host and port.
Result<SecretString> create_admin_api_key(const std::string& url, const std::string& login,
                                          const SecretString& password, const std::string& key_name,
                                          ChirpstackTimeouts timeouts = {}, const std::string& unix_socket = {});

}  // namespace halvora::core::chirpstack
