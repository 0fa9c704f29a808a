// The shell of a build without a window: the program runs its set-up (tray, BLE service) and waits
// for a signal.
#include <csignal>
#include <cstdlib>

#include "base/log.hpp"
#include "desktop/app_events.hpp"
#include "desktop/setup.hpp"
#include "desktop/shell_control.hpp"
#include "desktop/startup.hpp"

namespace halvora::desktop {

int run_shell(std::function<Services&()> take_services, int argc, char** argv) {
  Services& services = take_services();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  log::target("halvora_desktop_lib")->warn("running without a window (headless build); stop with Ctrl+C");
  services.app.events = std::make_shared<AppEventHub>(services.app.events);
  auto shell = std::make_shared<HeadlessShellControl>([](int code) { std::_Exit(code); });
  const std::vector<std::string> args(argv, argv + argc);
  auto running = setup_app(services.app, shell, args, false, application_setup_options());
  int sig = 0;
  sigwait(&set, &sig);
  running.shutdown();
  return 0;
}

}  // namespace halvora::desktop
