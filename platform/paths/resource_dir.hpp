// Where the application's own resource files are installed: beside the executable in the usual
// Linux layout (<prefix>/bin/halvora-desktop with <prefix>/share/app.halvora.desktop), else the
// executable's own folder (a build tree).
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace halvora::platform {

// Fails only when the running executable cannot be located.
Result<std::filesystem::path> resource_dir();

}  // namespace halvora::platform
