// The shell of a build without a window: the program starts its services and waits for a signal.
#include <csignal>

#include "base/log.hpp"
#include "desktop/startup.hpp"

namespace halvora::desktop {

int run_shell(Services&, int, char**) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  log::target("halvora_desktop_lib")->warn("running without a window (headless build); stop with Ctrl+C");
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace halvora::desktop
