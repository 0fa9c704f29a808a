// Entry of the desktop application: everything happens in run().
#include <cstdio>
#include <cstdlib>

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
  auto services = start_services(nullptr, nullptr);
  int code = run_shell(*services, argc, argv);
  // Nothing of ours runs at exit: running tasks end with the process.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace halvora::desktop

int main(int argc, char** argv) { halvora::desktop::run(argc, argv); }
