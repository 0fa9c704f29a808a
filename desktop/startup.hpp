// Start-up shared by the application and the command harness: logging, crash reporting, the async
// runtime and the managed state. The application then hands the main thread to its shell.
#pragma once

#include <functional>
#include <memory>

#include "base/log.hpp"
#include "base/result.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

struct Services {
  std::unique_ptr<async::Runtime> runtime;
  App app;
};

// Steps 1 and 2 of start-up. A failure is a message for standard error; the process must stop.
Status start_logging_and_reporting(log::Stream logs = log::Stream::Stdout);

// The runtime and one ServiceState with every slot empty, with the given event sink and dialogs.
std::unique_ptr<Services> start_services(std::shared_ptr<EventSink> events,
                                         std::shared_ptr<ConfirmationDialog> dialogs);

// The process entry's only call. Never returns.
[[noreturn]] void run(int argc, char** argv);

// Provided by the shell: owns the main thread until the application exits; returns the exit code.
// `services` hands over the services, waiting for them while they still start (the application
// starts them beside the shell's own start); the shell calls it, on the main thread, where it first
// needs them.
int run_shell(std::function<Services&()> services, int argc, char** argv);

}  // namespace halvora::desktop
