// Hands work to the GTK main loop from any thread; GTK and WebKit objects live on that thread only.
#pragma once

#include <functional>

namespace halvora::desktop::shell {

// Runs `fn` on the main loop's thread: now when called there, else as soon as the loop gets to it.
void run_on_main(std::function<void()> fn);

// True on the thread that owns the main loop.
bool on_main_thread();

}  // namespace halvora::desktop::shell
