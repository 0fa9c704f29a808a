// The remote host as SSH reaches it: the checks of what the person typed, the OpenSSH options of
// every ssh and scp run, and the pinning of the host's key in the application's own known-hosts
// file (trust on first contact after the person compared the fingerprints; never a changed key).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvora::edge::installer {

inline constexpr const char* kInvalidSshHost = "SSH host must be a DNS name or IP address without options or whitespace.";
// "host:2222", "[fe80::1]:2222": the prompts have no port, and the host-key scan and every ssh and scp
// run use port 22.
inline constexpr const char* kSshHostWithPort =
    "SSH host must not include a port: enter the host name or IP address alone. Remote setup connects to SSH "
    "port 22 of the host.";
inline constexpr const char* kInvalidSshUser = "SSH user contains unsupported characters.";
inline constexpr const char* kKnownHostsFile = "ssh-known-hosts";
inline constexpr int kKeyscanTimeoutSeconds = 15;

// What the prompts return.
struct RemoteEdgeTarget {
  std::string host;  // trimmed
  std::string user;  // trimmed
  std::filesystem::path key_path;
};

// The target after its checks: the host for SSH (brackets removed), the user, the canonical key.
struct CheckedTarget {
  std::string host;
  std::string user;
  std::filesystem::path key_path;
  std::string destination() const { return user + "@" + host; }
};

// Host, user, then key, in this order; the first failure's text. Starts no process.
Result<CheckedTarget> check_remote_target(const RemoteEdgeTarget& target);
Result<std::string> check_ssh_host(std::string_view host);
Result<std::string> check_ssh_user(std::string_view user);

// "-i", key, the host-key options naming `known_hosts`, BatchMode, ConnectTimeout, ServerAlive*,
// then the destination (always last).
std::vector<std::string> ssh_option_args(const std::filesystem::path& key_path, const std::string& destination,
                                         const std::filesystem::path& known_hosts);

// "{user}@{host}:{folder}/", the host in brackets when it holds ":".
std::string scp_target(const CheckedTarget& t, std::string_view remote_folder);
// The host as URLs write it: "[{}]" when it holds ":".
std::string host_in_urls(std::string_view host);

// One host key: its type ("ssh-ed25519") and its base64 blob.
struct HostKey {
  std::string type;
  std::string blob;
  bool operator==(const HostKey&) const = default;
};

// The keys that "ssh-keyscan" printed for `host` (comment lines and other hosts' lines skipped).
std::vector<HostKey> parse_keyscan_output(std::string_view text, std::string_view host);
// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l shows it; empty for a
// blob that is not base64.
std::string host_key_fingerprint(const HostKey& key);
// "ED25519" from "ssh-ed25519", as ssh-keygen -l names the kinds.
std::string host_key_kind(std::string_view type);

// The keys stored for `host` in the known-hosts file (none when the file is missing).
Result<std::vector<HostKey>> stored_host_keys(const std::filesystem::path& file, std::string_view host);

enum class HostKeyMatch { Unknown, Trusted, Changed };
// Unknown: nothing stored for the host. Trusted: every stored key type that the host offers is the
// stored key, and at least one is offered. Changed: otherwise.
HostKeyMatch match_host_keys(const std::vector<HostKey>& stored, const std::vector<HostKey>& offered);

// Adds the keys for `host` to the file (created 0600, kept 0600), through a staging file and a rename.
Status store_host_keys(const std::filesystem::path& file, std::string_view host, const std::vector<HostKey>& keys);

// "The SSH host key of {host} has changed since it was trusted. Nothing was sent. If the host was
// reinstalled, remove its line from {file} and retry."
std::string host_key_changed_text(std::string_view host, const std::filesystem::path& file);

}  // namespace halvora::edge::installer
