/*
 * Installs logging before crash reporting, stopping at the first failure, and separately builds
 * the services that the application and the harness share.
 */
#include "desktop/startup.hpp"

#include "base/log.hpp"
#include "desktop/crash_reporting.hpp"

namespace halvora::desktop {

Status start_logging_and_reporting(log::Stream logs) {
  if (!log::install_console_subscriber(logs)) return fail("Unable to install global subscriber: already installed");
  auto started = start_crash_reporting();
  if (!started) return fail(started.error());
  return {};
}

std::unique_ptr<Services> start_services(std::shared_ptr<EventSink> events,
                                         std::shared_ptr<ConfirmationDialog> dialogs) {
  auto s = std::make_unique<Services>();
  s->runtime = std::make_unique<async::Runtime>();
  // A plain pointer into the same Services, so copies of the App must not use it after those are
  // destroyed.
  s->app.runtime = s->runtime.get();
  // The strand runs its work one item at a time, on the threads of the blocking pool.
  s->app.blocking_lane = std::make_shared<boost::asio::strand<boost::asio::thread_pool::executor_type>>(
      s->runtime->blocking_pool().get_executor());
  s->app.state = ServiceState::create();
  s->app.events = std::move(events);
  s->app.dialogs = std::move(dialogs);
  return s;
}

}  // namespace halvora::desktop
