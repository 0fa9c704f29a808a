// The progress of an Edge installation: one line "Edge Server install step {n}/{total}: {text}" on
// standard error per step, and the same step handed to whoever watches (the application sends it to
// the web interface as "edge-install-step").
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvora::edge::installer {

struct InstallStep {
  unsigned step = 0;
  unsigned total = 0;
  std::string text;
};

using InstallStepObserver = std::function<void(const InstallStep&)>;

void report_install_step(unsigned step, unsigned total, std::string_view text);

// Hands every reported step to `observer` while the watch lives (one watch at a time: the Edge-stack
// lock keeps installations apart).
class InstallStepWatch {
 public:
  explicit InstallStepWatch(InstallStepObserver observer);
  ~InstallStepWatch();
  InstallStepWatch(const InstallStepWatch&) = delete;
  InstallStepWatch& operator=(const InstallStepWatch&) = delete;
};

}  // namespace halvora::edge::installer
