/*
 * Account steps that finish at once and ignore their arguments: the two status steps answer
 * success, the key step an empty string, and the revocation step an empty optional.
 */
#include "edge/installer/account_steps.hpp"

namespace halvora::edge::installer {

async::Task<Status> bootstrap_edge_admin(std::string, SecretString, std::filesystem::path) { co_return Status{}; }
async::Task<Status> create_dev_test_user(std::string, SecretString, resources::DevTestUser) { co_return Status{}; }
async::Task<std::string> provision_network_server_api_key(std::string, SecretString) { co_return std::string(); }
async::Task<Result<std::optional<std::string>>> revoke_cloud_before_install(std::filesystem::path) {
  co_return std::optional<std::string>();
}

}  // namespace halvora::edge::installer
