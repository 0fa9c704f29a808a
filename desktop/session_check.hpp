// The commands' check, before they ask the person anything, that the signed-in session may go where
// the storage target sends it (core/edge_link/session_destination).
#pragma once

#include <optional>
#include <string>

#include "core/async/asio.hpp"
#include "core/edge_link/session_destination.hpp"
#include "desktop/service_state.hpp"

namespace halvora::desktop {

// Nothing when `token` may go where the storage target sends it (or nothing is chosen: the command's
// own checks say so), else the refusal's words; the refusal reaches the page as data (see dispatcher).
async::Task<std::optional<std::string>> session_refused(ServiceState state, std::string token,
                                                        core::edge_link::SessionUse use);

// The same for a controller link over Bluetooth, which carries the token only to the cloud (its proof
// and claim): nothing unless the storage target names the cloud.
async::Task<std::optional<std::string>> cloud_session_refused(ServiceState state, std::string token);

// The same for a commission's link token, which the Edge daemon at `daemon_base_url` hands to the Edge
// on its own computer.
async::Task<std::optional<std::string>> commission_session_refused(ServiceState state, std::string token,
                                                                   std::string daemon_base_url);

}  // namespace halvora::desktop
