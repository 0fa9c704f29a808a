// 200 sequential edge_fetch GETs against the fake Edge, measured against the floor of the same
// requests on a bare Beast keep-alive TLS client in the same run. Prints the ratio and the number of
// TLS handshakes the fake Edge saw; exits non-zero above 1.2x or with more than one handshake.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/edge_link/base64.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "core/edge_link/pin_store.hpp"
#include "sim/edge/fake_edge_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace el = halvora::core::edge_link;

constexpr int kRequests = 200;

halvora::sim::FakeEdgeProcess* g_edge = nullptr;
halvora::async::Runtime* g_rt = nullptr;

template <class T>
T run(halvora::async::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  g_rt->spawn([&]() -> halvora::async::Task<void> { p.set_value(co_await std::move(task)); });
  return f.get();
}

int handshakes_seen() {
  auto r = run(el::edge_fetch(el::EdgeFetchRequest{g_edge->base() + "/stats", "GET", {}, std::nullopt}));
  if (!r.ok()) return -1;
  return nlohmann::json::parse(el::base64_decode(r->body_base64).value())["handshakes"].get<int>();
}

int g_fetch_handshakes = 0;

void BM_EdgeFetch(benchmark::State& state) {
  const int before = handshakes_seen();
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto r = run(el::edge_fetch(el::EdgeFetchRequest{g_edge->base() + "/edge-info.json", "GET", {}, std::nullopt}));
      if (!r.ok() || r->status != 200) state.SkipWithError("edge_fetch failed");
    }
  }
  g_fetch_handshakes += handshakes_seen() - before;
}

// The floor: one kept-alive Beast TLS connection on the same runtime, each request driven from this
// thread exactly as edge_fetch is (a task per request, awaited through a future).
struct BareClient {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
  beast::flat_buffer buffer;
  std::string host;

  halvora::async::Task<bool> connect() {
    auto ex = co_await asio::this_coro::executor;
    ctx.set_verify_mode(asio::ssl::verify_none);
    stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(asio::make_strand(ex), ctx);
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve("127.0.0.1", std::to_string(g_edge->port()), asio::use_awaitable);
    co_await beast::get_lowest_layer(*stream).async_connect(results, asio::use_awaitable);
    beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true));
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    host = "127.0.0.1:" + std::to_string(g_edge->port());
    co_return true;
  }

  halvora::async::Task<unsigned> get() {
    http::request<http::empty_body> req{http::verb::get, "/edge-info.json", 11};
    req.set(http::field::host, host);
    co_await http::async_write(*stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(*stream, buffer, res, asio::use_awaitable);
    benchmark::DoNotOptimize(res.body().data());
    co_return res.result_int();
  }
};

void BM_BareBeastKeepAlive(benchmark::State& state) {
  BareClient client;
  run(client.connect());
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i)
      if (run(client.get()) != 200) state.SkipWithError("bare request failed");
  }
}

// The comparison itself: the two clients take turns, request by request, so that both see the same
// machine; the medians of the single-request times are compared (robust against a busy machine).
std::vector<double> g_bare_us, g_fetch_us;

void BM_Interleaved(benchmark::State& state) {
  BareClient bare;
  run(bare.connect());
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto t0 = Clock::now();
      if (run(bare.get()) != 200) state.SkipWithError("bare request failed");
      auto t1 = Clock::now();
      auto r = run(el::edge_fetch(el::EdgeFetchRequest{g_edge->base() + "/edge-info.json", "GET", {}, std::nullopt}));
      auto t2 = Clock::now();
      if (!r.ok() || r->status != 200) state.SkipWithError("edge_fetch failed");
      g_bare_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      g_fetch_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Repetitions, and the fastest of them compared: the floor of each is what the machine allows when
// nothing else disturbs it.
BENCHMARK(BM_BareBeastKeepAlive)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(BM_EdgeFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->Iterations(5);

class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const auto name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      if (!seconds.count(name) || t < seconds[name]) seconds[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path() / ("edge-fetch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  halvora::sim::FakeEdgeProcess edge;
  halvora::async::Runtime rt(2, 1);
  g_edge = &edge;
  g_rt = &rt;
  if (!el::save_edge_pin(el::edge_pins_path().value(), edge.base(), edge.fingerprint()).ok()) return 2;

  benchmark::Initialize(&argc, argv);
  const int first = handshakes_seen();  // the cached client's one connection, opened here
  Capture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);

  const double bare_floor = reporter.seconds["BM_BareBeastKeepAlive"];
  const double fetch_floor = reporter.seconds["BM_EdgeFetch"];
  const double bare = median(g_bare_us);
  const double ours = median(g_fetch_us);
  const double ratio = bare > 0 ? ours / bare : 0;
  std::cout << "fastest repetition of 200 requests: bare " << bare_floor << " ms, edge_fetch " << fetch_floor
            << " ms (" << (bare_floor > 0 ? fetch_floor / bare_floor : 0) << "x)\n"
            << "interleaved median per request: bare " << bare << " us, edge_fetch " << ours << " us\n";
  // edge_fetch's client makes its one handshake before the measured runs and none during them.
  std::cout << "edge_fetch / bare Beast keep-alive: " << ratio << "x (target <= 1.2x); edge_fetch TLS handshakes: "
            << (first > 0 ? 1 : 0) + g_fetch_handshakes << "\n";
  return (ratio > 0 && ratio <= 1.2 && first > 0 && g_fetch_handshakes == 0) ? 0 : 1;
}
