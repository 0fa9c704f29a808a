/*
 * Derives the resource folder from the link to the running executable: /usr/bin/x gives
 * /usr/share/app.halvora.desktop when that is a directory, and /usr/bin otherwise.
 */
#include "platform/paths/resource_dir.hpp"

#include <system_error>

#include "platform/paths/data_dir.hpp"

namespace halvora::platform {

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail("Cannot locate the running executable: " + ec.message());
  const auto bin = exe.parent_path();
  const auto installed = bin.parent_path() / "share" / kBundleIdentifier;
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return bin;
}

}  // namespace halvora::platform
