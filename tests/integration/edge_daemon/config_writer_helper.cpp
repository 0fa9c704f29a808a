// Writes the Edge configuration the way the program does, for the crash and race tests:
//   config_writer_helper update PATH staged|renamed|none   update [storage]; SIGKILL itself at that step
//   config_writer_helper stage GO_FILE                      waits for GO_FILE, then stages config.toml
//                                                           in $XDG_DATA_HOME/app.halvora.desktop
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/state_file.hpp"
#include "edge/config/edge_config.hpp"
#include "edge/daemon/daemon.hpp"

namespace {

halvora::state_file_detail::SaveStage g_kill_at;

void kill_here(halvora::state_file_detail::SaveStage stage) {
  if (stage == g_kill_at) ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "update") == 0) {
    const std::string point = argv[3];
    if (point != "none") {
      g_kill_at = point == "staged" ? halvora::state_file_detail::SaveStage::Staged
                                    : halvora::state_file_detail::SaveStage::Renamed;
      halvora::state_file_detail::set_save_hook(kill_here);
    }
    auto r = halvora::edge::config::update_config_section(
        argv[2], "storage", {{"supabase_service_role_key", "new-service-role-key"}, {"timescale_api_key", "new-token"}});
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "stage") == 0) {
    while (!std::filesystem::exists(argv[2])) std::this_thread::yield();
    auto r = halvora::edge::daemon::stage_daemon_config();
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
  }
  std::fprintf(stderr, "usage: config_writer_helper update PATH staged|renamed|none | stage GO_FILE\n");
  return 2;
}
