// What the native side does when a page goes away: what fed that page alone ends.
#pragma once

#include "desktop/app.hpp"

namespace halvora::desktop {

// Called by the shell after a page went away and its channels were marked gone: closes the Edge
// WebSockets whose channel belongs to that page, so they do not stay open until the Edge ends them,
// and stops the Bluetooth live view, which only a page shows. Commands run on.
void page_gone(const App& app);

}  // namespace halvora::desktop
