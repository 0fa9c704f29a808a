// Handlers of the commands that are built, by area. The dispatcher's table binds them to names.
#pragma once

#include "desktop/dispatcher.hpp"

namespace halvora::desktop::commands {

// Application shell
Reply read_edge_config(const Invocation& inv);
Reply discover_edge_servers(const Invocation& inv);
Reply lan_ipv4_addresses(const Invocation& inv);

// BLE foundation
async::Task<Reply> ble_reset_adapter(Invocation inv);

}  // namespace halvora::desktop::commands
