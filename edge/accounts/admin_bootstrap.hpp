// The Edge stack's first accounts, created through its API gateway with the service-role key: the
// administrator (authentication account, `users` profile, the "Halvora Edge" organization and its
// membership) and the optional development test user. Both are safe to run again: what exists is
// found and reused.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/async/asio.hpp"
#include "core/net/http_client.hpp"
#include "edge/resources/install_resources.hpp"

namespace halvora::edge::installer {

inline constexpr std::chrono::seconds kAccountRequestTimeout{10};
inline constexpr const char* kAdminDisplayName = "Administrator";
inline constexpr const char* kDevDisplayName = "Development User";
inline constexpr const char* kAdminOrganizationName = "Halvora Edge";
inline constexpr int kUserListPageSize = 200;
// A user list that has not ended after this many full pages is taken for a fault of the service.
inline constexpr int kUserListMaxPages = 100;

// The client of the account operations: each request bounded by 10 s (scaled in tests). With
// `unix_socket` set, its requests go through that socket (an SSH tunnel's local end) and only to the
// server `base_url` names (the host's own address of the gateway, where the tunnel's bytes arrive).
Result<std::shared_ptr<net::HttpClient>> account_http_client(std::string unix_socket = {}, std::string base_url = {});

// The account of `email` (letter case aside) in the authentication service's user list, read page by
// page (200 a page), or nothing. "Failed to list users: {}", "Failed to list users ({status}):
// {body}", "Failed to parse user list: {}".
async::Task<Result<std::optional<nlohmann::json>>> find_auth_user_by_email(net::HttpClient& client,
                                                                           const std::string& base_url,
                                                                           const SecretString& service_role_key,
                                                                           const std::string& email);

// The text "id" of a user record, else "GoTrue user record has no id".
Result<std::string> auth_user_id(const nlohmann::json& user);

struct RestRequest {
  std::string method;
  std::string url;
  std::optional<std::string> prefer;
  std::optional<nlohmann::ordered_json> body;
};

// Sends one REST request with the key headers and Content-Type; the answer's JSON (null for an empty
// body). "Failed to {action}: {}", "Failed to parse response to {action}: {}", "Failed to {action}
// ({status}): {body}".
async::Task<Result<nlohmann::json>> send_rest_request(net::HttpClient& client, RestRequest request,
                                                      const SecretString& service_role_key,
                                                      const std::string& action);

// Creates or finds the administrator and its organization. A new administrator password is written to
// "admin-credentials.json" in `credentials_dir` before the account is created; a stored one is reused.
async::Task<Status> bootstrap_edge_admin(std::string base_url, SecretString service_role_key,
                                         std::filesystem::path credentials_dir);

// Creates or finds the development test user and gives it the non-administrator profile. With
// `unix_socket` set, every request goes through that socket (an SSH tunnel's local end); `base_url`
// still names the gateway where the tunnel's bytes arrive (the remote host's address of it), by which
// the session guard judges the requests, and the client sends to no other server.
async::Task<Status> create_dev_test_user(std::string base_url, SecretString service_role_key,
                                         resources::DevTestUser user, std::string unix_socket = {});

}  // namespace halvora::edge::installer
