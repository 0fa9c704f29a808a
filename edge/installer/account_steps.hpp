// The account, network server key and pre-install revocation steps that the installers call, by the
// names they call them.
#pragma once

#include "edge/accounts/admin_bootstrap.hpp"
#include "edge/accounts/network_server_key.hpp"
#include "edge/cloud_transition/revocation.hpp"

namespace halvora::edge::installer {

using cloud_transition::revoke_cloud_before_install;

}  // namespace halvora::edge::installer
