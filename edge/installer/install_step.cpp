#include "edge/installer/install_step.hpp"

#include <unistd.h>

#include <mutex>

namespace halvora::edge::installer {

namespace {
std::mutex g_mutex;
InstallStepObserver g_observer;
}  // namespace

void report_install_step(unsigned step, unsigned total, std::string_view text) {
  const std::string line = "Edge Server install step " + std::to_string(step) + "/" + std::to_string(total) + ": " +
                           std::string(text) + "\n";
  // One write, so that lines of two threads never interleave; a closed stream drops the line.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  InstallStepObserver observer;
  {
    std::lock_guard lock(g_mutex);
    observer = g_observer;
  }
  if (observer) observer(InstallStep{step, total, std::string(text)});
}

InstallStepWatch::InstallStepWatch(InstallStepObserver observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

InstallStepWatch::~InstallStepWatch() {
  std::lock_guard lock(g_mutex);
  g_observer = nullptr;
}

}  // namespace halvora::edge::installer
