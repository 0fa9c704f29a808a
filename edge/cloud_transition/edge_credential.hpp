// The Cloud installation credential of an enrolled Edge: the JSON file the enrollment left, with the
// bearer token this computer presents to the cloud, and its checks.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::edge::cloud_transition {

inline constexpr std::size_t kCredentialFileMax = 1 << 20;

struct EdgeCredentialFile {
  unsigned version = 0;
  std::string credential_id;
  std::string installation_id;
  std::string org_id;
  std::optional<std::string> site_id;
  std::vector<std::string> device_ids;
  SecretString token;
  std::chrono::system_clock::time_point expires_at;
};

// Reads and parses the file: "failed to access edge credential file {path}: {error}", "invalid edge
// credential JSON in {path}: {error}". The rules are not checked here.
Result<EdgeCredentialFile> read_edge_credential(const std::filesystem::path& path);

// The rules in order: "unsupported edge credential file version {}", "invalid edge credential: {}"
// ("{member} must not be empty", "device_ids must not be empty", "device_ids must not contain empty
// values", "duplicate device id '{}'"), "edge credential expired at {UTC time}" (from that instant on).
Status check_edge_credential(const EdgeCredentialFile& credential, std::chrono::system_clock::time_point now);

// read_edge_credential, then check_edge_credential against the clock.
Result<EdgeCredentialFile> load_edge_credential(const std::filesystem::path& path);

// An RFC 3339 date-time ("2027-01-31T12:00:00Z", "...+02:00", fractions of a second), or nothing.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// "2027-01-31 12:00:00 UTC" (fractions of a second when there are any).
std::string format_utc(std::chrono::system_clock::time_point t);

}  // namespace halvora::edge::cloud_transition
