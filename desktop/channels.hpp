// What the native side does when the page that held IPC channels goes away.
#pragma once

#include "desktop/app.hpp"

namespace halvora::desktop {

// Called by the shell after a page went away and its channels were marked gone: closes the Edge
// WebSockets whose channel belongs to that page, so they do not stay open until the Edge ends them.
void page_gone(const App& app);

}  // namespace halvora::desktop
