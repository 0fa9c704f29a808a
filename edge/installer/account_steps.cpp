#include "edge/installer/account_steps.hpp"

namespace halvora::edge::installer {

async::Task<Result<std::optional<std::string>>> revoke_cloud_before_install(std::filesystem::path) {
  co_return std::optional<std::string>();
}

}  // namespace halvora::edge::installer
