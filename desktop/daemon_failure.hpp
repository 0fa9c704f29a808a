// A command's failure when the Edge daemon stood in the way: the failure's text, and beside it what
// was missing, where a person sets it and whether this installation could install a daemon here,
// so that the page words it without reading the text.
#pragma once

#include "core/edge_link/daemon_api.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

// {"message", "daemon": the problem's name, "settingsFile": path (absent when none is known or the
// environment gave the daemon), "address": text (absent when none was given), "daemonInstallable"}.
Json daemon_failure_json(const core::edge_link::DaemonProblem& problem);

}  // namespace halvora::desktop
