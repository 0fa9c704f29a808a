#include "desktop/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "desktop/crash_reporting.hpp"

namespace halvora::desktop {

Status start_logging_and_reporting() {
  if (!log::install_console_subscriber()) return fail("Unable to install global subscriber: already installed");
  auto started = start_crash_reporting();
  if (!started) return fail(started.error());
  return {};
}

std::unique_ptr<Services> start_services(std::shared_ptr<EventSink> events,
                                         std::shared_ptr<ConfirmationDialog> dialogs) {
  auto s = std::make_unique<Services>();
  s->runtime = std::make_unique<async::Runtime>();
  s->app.runtime = s->runtime.get();
  s->app.state = ServiceState::create();
  s->app.events = std::move(events);
  s->app.dialogs = std::move(dialogs);
  return s;
}

void run(int argc, char** argv) {
  if (auto ok = start_logging_and_reporting(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  auto services = start_services(nullptr, nullptr);
  int code = run_shell(*services, argc, argv);
  // Nothing of ours runs at exit: running tasks end with the process.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace halvora::desktop
