// Steps that the Edge stack commands share: the background daemon's restart after a change of the
// stack, and the status answer read again after the work.
#pragma once

#include <optional>
#include <string>

#include "desktop/app.hpp"

namespace halvora::desktop::commands {

// Sets the background Edge daemon up again; its failure as a text.
async::Task<Status> restart_edge_daemon(const App& app);

// The status after a completed operation; a note and a daemon failure are added to its detail. (By
// value: a coroutine keeps no reference to its caller's temporaries.)
async::Task<Json> status_after(std::optional<std::string> note, Status daemon);

}  // namespace halvora::desktop::commands
