// The Edge stack status against its floor, and the Edge daemon status against its own, in one run.
// Runs inside tools/with-edge-ns (the fake ingest API answers /health on 3001; scripts/bench.sh starts
// it so). Blocks alternate which side goes first; the goals are decided on the median ratio.
//   edge_stack_status: one status (config.toml read and parsed, Cloud enrollment, Compose files, bundle
//     markers, GET /health) / a bare whole read of config.toml plus one keep-alive GET of the same
//     /health with Beast on the same runtime                                          goal <= 1.3
//   edge_daemon_status: one daemon status (autostart entries, the executable, a /proc scan by exact exe
//     path, the marker) / a bare /proc scan reading every exe link                    goal <= 1.5
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/async/runtime.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/stack/stack_status.hpp"
#include "tests/bench/bench_goal.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

halvora::async::Runtime* g_rt = nullptr;
std::filesystem::path g_config;

template <class T>
T run(halvora::async::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  g_rt->spawn([&]() -> halvora::async::Task<void> { p.set_value(co_await std::move(task)); });
  return f.get();
}

// The floor's HTTP side: one kept-alive plain connection to the same /health.
struct BareHealth {
  std::unique_ptr<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  halvora::async::Task<bool> get() {
    auto ex = co_await asio::this_coro::executor;
    if (!stream) {
      stream = std::make_unique<beast::tcp_stream>(ex);
      co_await stream->async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 3001),
                                     asio::use_awaitable);
    }
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, "127.0.0.1:3001");
    co_await http::async_write(*stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(*stream, buffer, res, asio::use_awaitable);
    co_return res.result_int() == 200;
  }
};
BareHealth* g_bare = nullptr;

bool floor_stack() {
  std::ifstream f(g_config, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  benchmark::DoNotOptimize(text);
  return run(g_bare->get());
}

bool ours_stack() { return run(halvora::edge::stack::read_edge_stack_status()).running; }

bool floor_daemon() {
  std::size_t links = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char buf[4096];
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    if (::readlink(link.c_str(), buf, sizeof buf) > 0) ++links;
  }
  ::closedir(d);
  return links > 0;
}

bool ours_daemon() { return halvora::edge::daemon::read_edge_daemon_status().supported; }

template <class F>
double block(int n, F one, bool& ok) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ok = one() && ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<double> g_stack_ratios, g_daemon_ratios;

template <class Floor, class Ours>
void paired(benchmark::State& state, int per_block, Floor floor, Ours ours, std::vector<double>& ratios) {
  bool ok = floor() && ours();  // warm both up
  bool ours_first = false;
  for (auto _ : state) {
    double f = 0, o = 0;
    if (ours_first) {
      o = block(per_block, ours, ok);
      f = block(per_block, floor, ok);
    } else {
      f = block(per_block, floor, ok);
      o = block(per_block, ours, ok);
    }
    ours_first = !ours_first;
    if (!ok) {
      state.SkipWithError("a status or a request failed");
      return;
    }
    ratios.push_back(o / f);
  }
}

void BM_EdgeStackStatusVersusFloor(benchmark::State& state) { paired(state, 20, floor_stack, ours_stack, g_stack_ratios); }
void BM_EdgeDaemonStatusVersusProcScan(benchmark::State& state) {
  paired(state, 5, floor_daemon, ours_daemon, g_daemon_ratios);
}
BENCHMARK(BM_EdgeStackStatusVersusFloor)->Iterations(halvora::bench::rounds(31))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeDaemonStatusVersusProcScan)->Iterations(halvora::bench::rounds(31))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("EDGE_NS_DIR") == nullptr) {
    std::fprintf(stderr, "edge_stack_bench: run it inside tools/with-edge-ns (scripts/bench.sh does)\n");
    return 2;
  }
  // An installed local stack with a configuration, so the status reads everything and probes /health.
  auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "app.halvora.desktop";
  std::filesystem::create_directories(data / "compose");
  std::ofstream(data / "compose" / "docker-compose.yml") << "services: {}\n";
  std::ofstream(data / "compose" / ".env") << "ANON_KEY=x\n";
  g_config = data / "config.toml";
  std::ofstream(g_config) << halvora::edge::daemon::kDaemonConfigTemplate
                          << "\n[edge]\ncompose_dir = \"" << (data / "compose").string()
                          << "\"\ndeployment_mode = \"local\"\nremote_host = \"\"\n";
  halvora::async::Runtime rt(2, 2);
  g_rt = &rt;
  BareHealth bare;
  g_bare = &bare;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  using halvora::bench::report_goal;
  using halvora::bench::spread;
  bool all = report_goal("edge_stack_status", "edge_stack_status / config.toml read + GET /health, per block of 20",
                         spread(g_stack_ratios), 1.3);
  all = report_goal("edge_daemon_status", "edge daemon status / bare /proc exe-link scan, per block of 5",
                    spread(g_daemon_ratios), 1.5) && all;
  return all ? 0 : 1;
}
