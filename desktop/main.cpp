// Entry of the desktop application: everything happens in run().
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "desktop/setup.hpp"
#include "desktop/startup.hpp"

namespace halvora::desktop {

void run(int argc, char** argv) {
  // Before anything can start a thread: the environment is only safe to change while nobody reads it.
  set_edge_resources_env();
  if (auto ok = start_logging_and_reporting(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  // The runtime's threads start beside the display's and the session's start-up of the shell, which
  // needs them only once it builds the window.
  auto starting = std::async(std::launch::async, [] { return start_services(nullptr, nullptr); });
  std::unique_ptr<Services> services;
  int code = run_shell(
      [&]() -> Services& {
        if (!services) services = starting.get();
        return *services;
      },
      argc, argv);
  // Nothing of ours runs at exit: running tasks end with the process.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace halvora::desktop

int main(int argc, char** argv) { halvora::desktop::run(argc, argv); }
