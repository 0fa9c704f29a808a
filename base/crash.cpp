/*
 * Holds at most one message callback behind a mutex and hands each reported text to it, or drops
 * the text when none is bound.
 */
#include "base/crash.hpp"

#include <memory>
#include <mutex>

namespace halvora::crash {

namespace {
std::mutex g_mutex;
std::shared_ptr<MessageReporter> g_reporter;
}  // namespace

void bind_reporter(MessageReporter reporter) {
  std::lock_guard lk(g_mutex);
  g_reporter = std::make_shared<MessageReporter>(std::move(reporter));
}

void unbind_reporter() {
  std::lock_guard lk(g_mutex);
  g_reporter.reset();
}

bool reporting_enabled() {
  std::lock_guard lk(g_mutex);
  return g_reporter != nullptr;
}

void report_message(const std::string& text) {
  // This copy keeps the callback alive through a concurrent unbind, and calling it outside the
  // lock lets it use the hub itself without deadlock.
  std::shared_ptr<MessageReporter> r;
  {
    std::lock_guard lk(g_mutex);
    r = g_reporter;
  }
  if (r) (*r)(text);
}

}  // namespace halvora::crash
