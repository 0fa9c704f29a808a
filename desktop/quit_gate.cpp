#include "desktop/quit_gate.hpp"

namespace halvora::desktop {

ConfirmRequest quit_confirmation() {
  return {"Quit Halvora?",
          "A device, installation or upload operation is still running. Quitting now interrupts it, which can "
          "leave the device, card or installation half-changed.",
          "Quit"};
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
  auto asking = asking_;
  auto quit = quit_;
  ask_(quit_confirmation(), [asking, quit](bool confirmed) {
    *asking = false;
    if (confirmed) quit();
  });
  return false;
}

}  // namespace halvora::desktop
