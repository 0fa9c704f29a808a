/*
 * Decides whether a quit request acts at once or first puts a question built from the running
 * commands. The shared asking_ flag is raised before the question goes out and lowered by its
 * answer, so a second request in between does nothing.
 */
#include "desktop/quit_gate.hpp"

namespace halvora::desktop {

ConfirmRequest quit_confirmation(const std::vector<std::string>& running_commands) {
  std::string what;
  for (std::size_t i = 0; i < running_commands.size(); ++i) {
    // Three phrases join as "a, b and c", two as "a and b".
    if (i > 0) what += i + 1 == running_commands.size() ? " and " : ", ";
    what += device_work_phrase(running_commands[i]);
  }
  std::string message = what.empty() ? "A device, installation or upload operation is still running."
                                      : "Halvora is still " + what + ".";
  message += running_commands.size() > 1 ? " Quitting now interrupts them" : " Quitting now interrupts it";
  message += ", which can leave the device, card or installation half-changed.";
  return {"Quit Halvora?", message, "Quit"};
}

QuitGate::QuitGate(DeviceWork work, Ask ask, std::function<void()> quit)
    : work_(std::move(work)), ask_(std::move(ask)), quit_(std::move(quit)) {}

bool QuitGate::request() {
  if (*asking_) return false;
  if (work_.running() == 0) {
    quit_();
    return true;
  }
  *asking_ = true;
  // The callback holds its own copies instead of this, so a late answer does not depend on the
  // gate still existing.
  auto asking = asking_;
  auto quit = quit_;
  ask_(quit_confirmation(work_.running_commands()), [asking, quit](bool confirmed) {
    *asking = false;
    if (confirmed) quit();
  });
  return false;
}

}  // namespace halvora::desktop
