// Finding and loading the network server client module. create_admin_api_key loads it once per
// process; tests load modules of their own paths through load_client_module.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "core/chirpstack/client_module.h"

namespace halvora::core::chirpstack {

// The one place the module is taken from: HALVORA_NETWORK_SERVER_MODULE_DIR beside the running
// executable's folder (lib/halvora/ of the same prefix, in the build tree as installed). Never the
// current folder or a search path, where another program could plant a library. Empty when the
// executable's path cannot be read.
std::filesystem::path client_module_path();

// Loads `file` and looks up its entry. Errors: "cannot load the network server client {file}: {reason}".
// A module that was loaded stays loaded for the life of the process.
Result<halvora_ns_create_admin_api_key_v1_fn> load_client_module(const std::filesystem::path& file);

}  // namespace halvora::core::chirpstack
