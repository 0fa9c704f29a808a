// Placeholder for the Cloud revocation that an installation runs first, until its module lands; the
// installer calls it by this name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/async/asio.hpp"

namespace halvora::edge::installer {

async::Task<Result<std::optional<std::string>>> revoke_cloud_before_install(std::filesystem::path config_path);

}  // namespace halvora::edge::installer
