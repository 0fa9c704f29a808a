// edge_fetch against two floors, all against one C++ server in a child process (so the process's CPU
// time is the clients' own): a bare Beast keep-alive TLS client on the same runtime, and curl (libcurl
// with a kept-alive connection) writing the body into memory followed by a base64 pass over it,
// which is what edge_fetch answers the page, its buffers kept from one request to the next. Blocks of
// requests alternate whether edge_fetch goes first or last; each set of blocks gives a ratio of wall
// and CPU time against each floor. Every goal is judged on the median ratio against the faster of the
// two floors at its size (the other's ratio is printed as information). Each side does all of a
// request's work inside its task and hands back only whether it succeeded. Sizes 1 KiB, 1 MiB and
// 32 MiB; the 1 KiB blocks also carry the keep-alive goals, and the server counts the TLS handshakes
// edge_fetch made.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/async/runtime.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "core/edge_link/pin_store.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/tls_bench_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace el = halvora::core::edge_link;
using Clock = std::chrono::steady_clock;

halvora::bench::TlsBenchServer* g_server = nullptr;
halvora::async::Runtime* g_rt = nullptr;

// A task on the runtime's lane, where the dispatcher runs edge_fetch, awaited from this thread.
template <class T>
T run(halvora::async::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  g_rt->spawn_on_lane([&]() -> halvora::async::Task<void> { p.set_value(co_await std::move(task)); });
  return f.get();
}

// The floor: one kept-alive Beast TLS connection on the same runtime, each request driven from this
// thread exactly as edge_fetch is (a task per request on the lane, awaited through a future).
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
    auto results = co_await resolver.async_resolve("127.0.0.1", std::to_string(g_server->port()), asio::use_awaitable);
    co_await beast::get_lowest_layer(*stream).async_connect(results, asio::use_awaitable);
    beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true));
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    host = "127.0.0.1:" + std::to_string(g_server->port());
    co_return true;
  }

  halvora::async::Task<unsigned> get(std::string target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    co_await http::async_write(*stream, req, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(el::kMaxEdgeResponseBody);
    co_await http::async_read(*stream, buffer, parser, asio::use_awaitable);
    benchmark::DoNotOptimize(parser.get().body().data());
    co_return parser.get().result_int();
  }
};
BareClient* g_bare = nullptr;

// The other floor: curl on this thread, its connection kept alive between requests, the body written
// into memory sized by the announced length, then base64 (OpenSSL) into a buffer of its own. Both
// buffers are kept from one request to the next, as a program doing this in a loop would keep them:
// fresh memory for each answer costs a page fault per page, which on virtual machines is most of
// the time a large answer takes.
class CurlFloor {
 public:
  CurlFloor() : easy_(curl_easy_init()) {
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlFloor::write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  ~CurlFloor() { curl_easy_cleanup(easy_); }
  CurlFloor(const CurlFloor&) = delete;
  CurlFloor& operator=(const CurlFloor&) = delete;

  bool get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(easy_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    const std::size_t need = (body_.size() + 2) / 3 * 4 + 1;
    if (need > text_size_) {
      text_.reset(new char[need]);
      text_size_ = need;
    }
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text_.get()),
                                  reinterpret_cast<const unsigned char*>(body_.data()), static_cast<int>(body_.size()));
    benchmark::DoNotOptimize(text_.get());
    return status == 200 && n >= 0;
  }

 private:
  static std::size_t write(char* data, std::size_t, std::size_t n, void* self_ptr) {
    auto* self = static_cast<CurlFloor*>(self_ptr);
    if (self->body_.empty()) {
      curl_off_t length = -1;
      curl_easy_getinfo(self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) self->body_.reserve(static_cast<std::size_t>(length));
    }
    self->body_.append(data, n);
    return n;
  }

  CURL* easy_;
  std::string body_;
  std::unique_ptr<char[]> text_;
  std::size_t text_size_ = 0;
};
CurlFloor* g_curl = nullptr;

// As the edge_fetch command runs: the request and then its answer built inside the task, and the
// answer dropped there too (the dispatcher hands it to the page on the same thread), just as the
// bare client's parser lives and dies inside its task.
halvora::async::Task<bool> fetch_and_answer(std::string url) {
  el::EdgeFetchRequest request{std::move(url), "GET", {}, std::nullopt};
  auto r = co_await el::edge_fetch(std::move(request));
  if (!r.ok() || r->status != 200) co_return false;
  auto answer = el::edge_fetch_response_text(std::move(r).value());  // what the command answers
  benchmark::DoNotOptimize(answer);
  co_return true;
}

bool fetch_one(const std::string& url) { return run(fetch_and_answer(url)); }

struct Usage {
  double cpu = 0;           // seconds, user and system
  double switches = 0;      // context switches, voluntary and not
};

Usage usage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

struct Block {
  double wall = 0;
  double cpu = 0;
  double switches = 0;
  bool ok = true;
};

template <class F>
Block block(int requests, F one) {
  Block b;
  const auto u0 = usage();
  const auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) b.ok = one() && b.ok;
  b.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto u1 = usage();
  b.cpu = u1.cpu - u0.cpu;
  b.switches = (u1.switches - u0.switches) / requests;
  return b;
}

struct Ratios {
  std::vector<double> wall, cpu, curl_wall, curl_cpu_ratio;
  double bare_switches = 0, ours_switches = 0;  // per request, summed over blocks
  double bare_cpu = 0, ours_cpu = 0;            // seconds, summed over blocks
  double curl_cpu = 0, curl_wall_sum = 0, ours_wall_sum = 0, bare_wall_sum = 0;
  int requests = 0;
};
std::map<std::int64_t, Ratios> g_ratios;

void BM_EdgeFetchVersusBare(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int requests = static_cast<int>(state.range(1));
  const std::string path = "/bytes/" + std::to_string(size);
  const std::string url = g_server->base() + path;
  auto bare_one = [&] { return run(g_bare->get(path)) == 200; };
  auto ours_one = [&] { return fetch_one(url); };
  // curl's request runs on the lane too, so that it pays the same hand-off to the runtime and back as
  // edge_fetch and the Beast client (which a command always makes); the request itself blocks the lane.
  auto curl_one = [&] { return run([](const std::string& u) -> halvora::async::Task<bool> { co_return g_curl->get(u); }(url)); };
  if (!bare_one() || !ours_one() || !curl_one()) {  // warm all up
    state.SkipWithError("a request failed");
    return;
  }
  auto& ratios = g_ratios[state.range(0)];
  ratios.requests = requests;
  bool ours_first = false;
  for (auto _ : state) {
    Block bare, ours, curl;
    if (ours_first) {
      ours = block(requests, ours_one);
      bare = block(requests, bare_one);
      curl = block(requests, curl_one);
    } else {
      curl = block(requests, curl_one);
      bare = block(requests, bare_one);
      ours = block(requests, ours_one);
    }
    ours_first = !ours_first;
    if (!bare.ok || !ours.ok || !curl.ok) {
      state.SkipWithError("a request failed");
      return;
    }
    ratios.wall.push_back(ours.wall / bare.wall);
    ratios.curl_wall.push_back(ours.wall / curl.wall);
    if (curl.cpu > 0) ratios.curl_cpu_ratio.push_back(ours.cpu / curl.cpu);
    ratios.curl_cpu += curl.cpu;
    ratios.curl_wall_sum += curl.wall;
    ratios.bare_wall_sum += bare.wall;
    ratios.ours_wall_sum += ours.wall;
    ratios.bare_switches += bare.switches;
    ratios.bare_cpu += bare.cpu;
    ratios.ours_cpu += ours.cpu;
    ratios.ours_switches += ours.switches;
    if (bare.cpu > 0) ratios.cpu.push_back(ours.cpu / bare.cpu);
  }
}
BENCHMARK(BM_EdgeFetchVersusBare)->Args({1024, 10})->Iterations(301)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeFetchVersusBare)->Args({1 << 20, 2})->Iterations(61)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeFetchVersusBare)->Args({32 << 20, 1})->Iterations(21)->Unit(benchmark::kMillisecond);

bool goal(const std::string& name, std::vector<double> v, double limit, const std::string& what) {
  if (v.empty()) {
    std::printf("%s: no measurements\nGOAL %s: ratio 0.00 (goal <= %.2f) NOT met\n", what.c_str(), name.c_str(), limit);
    return false;
  }
  const auto s = halvora::bench::spread(std::move(v));
  std::printf("%s: min %.2f median %.2f max %.2f\n", what.c_str(), s.min, s.median, s.max);
  const bool met = s.median <= limit;
  std::printf("GOAL %s: ratio %.2f (goal <= %.2f) %s\n", name.c_str(), s.median, limit, met ? "met" : "NOT met");
  return met;
}

std::string size_name(std::int64_t size) {
  return size >= (1 << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  halvora::bench::TlsBenchServer server;  // forks: before any thread exists
  const auto dir = std::filesystem::temp_directory_path() / ("edge-fetch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  if (!el::save_edge_pin(el::edge_pins_path().value(), server.base(), server.fingerprint()).ok()) return 2;
  halvora::async::Runtime rt(2, 1);
  g_server = &server;
  g_rt = &rt;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CurlFloor curl;
  g_curl = &curl;
  BareClient bare;
  run(bare.connect());
  g_bare = &bare;
  run(bare.get("/bytes/0"));  // answered only once the server is through the handshake
  if (!curl.get(server.base() + "/bytes/0")) return 2;  // the floors' handshakes are not edge_fetch's
  const long bare_handshakes = server.handshakes();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  g_curl = nullptr;

  // Each goal is judged against the faster of the two floors at that size: the bare Beast client
  // (same runtime, same TLS library) or curl + base64 (the tool a person would reach for). The other
  // floor's ratio is printed beside it, as information.
  bool all = true;
  auto curl_faster = [](const Ratios& r) { return r.curl_wall_sum < r.bare_wall_sum; };
  std::printf("\nRatios edge_fetch / bare Beast client per pair of blocks (order alternating):\n");
  for (auto& [size, r] : g_ratios) {
    const auto what = "edge_fetch " + size_name(size) + " wall against the Beast client, " +
                      std::to_string(r.wall.size()) + " pairs of " + std::to_string(r.requests) + " requests";
    const double pairs = static_cast<double>(r.wall.size());
    std::printf("per request: client CPU bare %.1f us, edge_fetch %.1f us; context switches bare %.1f, edge_fetch %.1f\n",
                r.bare_cpu / pairs / r.requests * 1e6, r.ours_cpu / pairs / r.requests * 1e6, r.bare_switches / pairs,
                r.ours_switches / pairs);
    if (size == 1024 && !curl_faster(r)) {
      all = goal("edge_fetch " + size_name(size), r.wall, 1.20, what) && all;
    } else {
      const auto s = halvora::bench::spread(r.wall);
      std::printf("%s: min %.2f median %.2f max %.2f (information: curl + base64 is the faster floor)\n", what.c_str(),
                  s.min, s.median, s.max);
    }
  }
  std::printf("\nRatios edge_fetch / (curl + base64) per set of blocks:\n");
  for (const auto& [size, limit] :
       {std::pair<std::int64_t, double>{1024, 1.20}, {1 << 20, 1.30}, {32 << 20, 1.50}}) {
    auto it = g_ratios.find(size);
    if (it == g_ratios.end()) continue;
    const auto& r = it->second;
    const double per = static_cast<double>(r.curl_wall.size()) * r.requests;
    std::printf("per request: wall curl + base64 %.0f us, edge_fetch %.0f us; CPU curl + base64 %.0f us\n",
                r.curl_wall_sum / per * 1e6, r.ours_wall_sum / per * 1e6, r.curl_cpu / per * 1e6);
    const auto what = "edge_fetch " + size_name(size) + " wall against curl + base64, " +
                      std::to_string(r.curl_wall.size()) + " sets of " + std::to_string(r.requests) + " requests";
    if (size == 1024 && !curl_faster(r)) {
      const auto s = halvora::bench::spread(r.curl_wall);
      std::printf("%s: min %.2f median %.2f max %.2f (information: the Beast client is the faster floor)\n",
                  what.c_str(), s.min, s.median, s.max);
      continue;
    }
    all = goal(size == 1024 ? "edge_fetch 1 KiB" : "edge_fetch " + size_name(size) + " vs curl + base64", r.curl_wall,
               limit, what) &&
          all;
  }
  // Kept-alive small requests: against the faster floor at 1 KiB, CPU and wall.
  if (auto it = g_ratios.find(1024); it != g_ratios.end()) {
    const bool curl = curl_faster(it->second);
    const std::string floor = curl ? " (floor: curl + base64)" : " (floor: the Beast client)";
    all = goal("keep-alive 1 KiB CPU", curl ? it->second.curl_cpu_ratio : it->second.cpu, 1.15,
               "keep-alive 1 KiB client CPU per block" + floor) &&
          all;
    all = goal("keep-alive 1 KiB wall", curl ? it->second.curl_wall : it->second.wall, 1.10,
               "keep-alive 1 KiB wall per block" + floor) &&
          all;
  }
  // Every edge_fetch went over the one connection its client opened at the first request.
  const long ours = server.handshakes() - bare_handshakes;
  all = goal("keep-alive handshakes", {static_cast<double>(ours)}, 1.0,
             "TLS handshakes of edge_fetch seen by the server (" + std::to_string(ours) + ")") && all;
  return all ? 0 : 1;
}
