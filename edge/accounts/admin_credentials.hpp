// How to sign in to the Edge installed on this computer: the administrator's name and address and,
// while the initial password must still be changed, that password.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/async/asio.hpp"

namespace halvora::edge::installer {

// {"username":"admin","email":...,"password":text or null,"mustChange":bool}. Asks the stack's
// authentication service (service-role key of the Compose folder's .env) whether the administrator
// must still change the password; once not, deletes "admin-credentials.json" from the Compose folder.
async::Task<Result<nlohmann::ordered_json>> edge_default_admin_credentials();

}  // namespace halvora::edge::installer
