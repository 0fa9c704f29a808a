// What a request to quit does while a command that changes a device, uploads or installs is running:
// the person is asked first. The shell supplies the dialog and the quitting.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/device_work.hpp"

namespace halvora::desktop {

// The question asked before quitting while device work runs; it names the running commands' work.
ConfirmRequest quit_confirmation(const std::vector<std::string>& running_commands = {});

// Decides what a request to quit (closing the window "main", the tray's "Quit Halvora") does: with
// no device work running it quits at once; otherwise it asks, and quits only when the person
// confirms. One question at a time: a request while it is open asks nothing more. Used on one
// thread (the main loop's); `ask` must not wait for the answer but hand it to its callback later.
class QuitGate {
 public:
  using Ask = std::function<void(const ConfirmRequest&, std::function<void(bool)> on_answer)>;

  QuitGate(DeviceWork work, Ask ask, std::function<void()> quit);

  // True when it quit at once.
  bool request();
  bool asking() const { return *asking_; }

 private:
  DeviceWork work_;
  Ask ask_;
  std::function<void()> quit_;
  std::shared_ptr<bool> asking_ = std::make_shared<bool>(false);
};

}  // namespace halvora::desktop
