// Placeholder for the administrator, organization, test user, network server key and pre-install
// revocation steps until their module lands; the installer calls them by these names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/async/asio.hpp"
#include "edge/resources/install_resources.hpp"

namespace halvora::edge::installer {

async::Task<Status> bootstrap_edge_admin(std::string gateway_url, SecretString service_role_key,
                                         std::filesystem::path credentials_dir);
async::Task<Status> create_dev_test_user(std::string gateway_url, SecretString service_role_key,
                                         resources::DevTestUser user);
async::Task<std::string> provision_network_server_api_key(std::string api_url, SecretString admin_password);
async::Task<Result<std::optional<std::string>>> revoke_cloud_before_install(std::filesystem::path config_path);

}  // namespace halvora::edge::installer
