// A remote Edge redeployment against a shell replay of the same work, in one run. Runs inside
// tools/with-ssh-host (scripts/bench.sh starts it so): one first deployment trusts the host; then
// each round runs one redeployment through the command harness and one replay (remote_replay.py):
// the same ssh, ssh-keyscan and scp calls with the same scripts, and the HTTP calls made with curl.
// Order alternates; the goal is decided on the median ratio.
//   edge_remote_redeploy: halvora-invoke install_remote_edge_stack / the replay       goal <= 1.2
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/bench/bench_goal.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_invoke;
std::string g_answers;
std::string g_replay;
std::vector<double> g_ratios;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool redeploy() {
  const std::string cmd = quote(g_invoke) + " --answers=" + quote(g_answers) + " --edge-release-base=" +
                          quote(env("SSH_HOST_RELEASE_BASE")) + " install_remote_edge_stack > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool replay() { return std::system(("bash " + quote(g_replay) + " > /dev/null 2>&1").c_str()) == 0; }

double timed(bool (*f)(), bool& ok) {
  const auto t0 = Clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_RemoteRedeployVersusReplay(benchmark::State& state) {
  bool ok = true;
  bool ours_first = false;
  for (auto _ : state) {
    double o = 0, f = 0;
    if (ours_first) {
      o = timed(redeploy, ok);
      f = timed(replay, ok);
    } else {
      f = timed(replay, ok);
      o = timed(redeploy, ok);
    }
    ours_first = !ours_first;
    if (!ok) {
      state.SkipWithError("a redeployment or its replay failed");
      return;
    }
    g_ratios.push_back(o / f);
  }
}
BENCHMARK(BM_RemoteRedeployVersusReplay)->Iterations(halvora::bench::rounds(5))->Unit(benchmark::kMillisecond);

std::size_t lines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = env("SSH_HOST_DIR");
  if (dir.empty()) {
    std::fprintf(stderr, "edge_remote_bench: run it inside tools/with-ssh-host (scripts/bench.sh does)\n");
    return 2;
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  g_invoke = (self.parent_path().parent_path() / "bin" / "halvora-invoke").string();
  const fs::path source = fs::path(HALVORA_SOURCE_DIR);
  const fs::path work = fs::path(env("EDGE_NS_DIR")) / "remote-bench";
  fs::create_directories(work);
  g_answers = (work / "answers.json").string();
  const std::string host = env("SSH_HOST_ADDR");
  const std::string key = env("SSH_HOST_KEY");

  // The first deployment trusts the host key; later runs answer only the deployment question.
  std::ofstream(g_answers) << "[\"" << host << "\",\"root\",\"" << key << "\",true,true]\n";
  if (!redeploy()) {
    std::fprintf(stderr, "edge_remote_bench: the first deployment failed\n");
    return 1;
  }
  std::ofstream(g_answers) << "[\"" << host << "\",\"root\",\"" << key << "\",true]\n";
  const std::string client_log = dir + "/client.log";
  const std::size_t before = lines(client_log);
  if (!redeploy()) {
    std::fprintf(stderr, "edge_remote_bench: the redeployment to record failed\n");
    return 1;
  }
  const fs::path compose = work / "compose";
  fs::copy(fs::path(dir) / "home/.local/share/halvora-edge/compose", compose, fs::copy_options::recursive);
  g_replay = (work / "replay.sh").string();
  const std::string gen = "/usr/bin/python3 " + quote((source / "tests/bench/edge/remote_replay.py").string()) +
                          " --log " + quote(client_log) + " --skip " + std::to_string(before) + " --compose " +
                          quote(compose.string()) + " --release-base " + quote(env("SSH_HOST_RELEASE_BASE")) +
                          " --version " + quote(env("SSH_HOST_VERSION")) + " --host " + quote(host) + " --out " +
                          quote(g_replay);
  if (std::system(gen.c_str()) != 0 || !replay()) {
    std::fprintf(stderr, "edge_remote_bench: the replay could not be made or failed\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return halvora::bench::report_goal("edge_remote_redeploy",
                                     "remote redeployment / shell replay of its ssh, scp and HTTP calls",
                                     halvora::bench::spread(g_ratios), 1.2)
             ? 0
             : 1;
}
