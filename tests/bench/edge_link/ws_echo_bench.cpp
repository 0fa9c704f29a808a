// Echo round trips through the native WebSocket channel against a bare Beast WebSocket client, both
// to one C++ echo server in a child process, which serves both connections on one thread. The channel is driven as the program drives it: the
// page's edge_ws_open and edge_ws_send go through the dispatcher on the main thread, and each
// message comes back through the shell's channel sink to the GLib main loop, which builds the
// page's delivery script. The two clients take turns going first; the goal is on the median ratio
// of adjacent round trips, in one line per run.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/edge_link/pin_store.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/shell/page_channels.hpp"
#include "desktop/startup.hpp"
#include "sim/edge/fake_edge_process.hpp"
#include "tests/bench/support/tls_bench_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace desktop = halvora::desktop;
using desktop::Json;
using Clock = std::chrono::steady_clock;

// The peer: the C++ echo server, or with --python-peer the fake Edge's echo endpoint (which adds a
// few hundred microseconds of its own to both sides).
std::uint16_t g_port = 0;

class NoDialog : public desktop::ConfirmationDialog {
 public:
  bool ask(const desktop::ConfirmRequest&) override { return false; }
};
class NoEvents : public desktop::EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
};

class Answer : public desktop::Responder {
 public:
  std::optional<std::pair<bool, Json>> value;  // set on any thread; read on the main thread after the loop
  std::atomic<bool> done{false};

 protected:
  void deliver(bool ok, Json v) override {
    value.emplace(ok, std::move(v));
    done = true;
    // Answered on the main thread, as the page's synchronous commands are, nothing needs waking: the
    // shell's page responder hands the answer over there directly too.
    if (!g_main_context_is_owner(nullptr)) g_main_context_wakeup(nullptr);
  }
};

// What reaches the page: counted on the main loop's thread, as the shell's delivery would run there.
struct Page {
  std::size_t texts = 0;
  bool open = false;
  std::size_t script_bytes = 0;
};
Page g_page;

std::pair<bool, Json> invoke(desktop::App& app, const std::string& name, Json args) {
  auto answer = std::make_shared<Answer>();
  desktop::dispatch(desktop::Invocation{name, std::move(args), answer, &app});
  while (!answer->done) g_main_context_iteration(nullptr, TRUE);
  return *answer->value;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<double> g_ratios;
std::vector<double> g_channel_us, g_bare_us;

void BM_WsEchoChannelVersusBareBeast(benchmark::State& state) {
  auto services = desktop::start_services(std::make_shared<NoEvents>(), std::make_shared<NoDialog>());
  desktop::App& app = services->app;
  app.channels = std::make_shared<desktop::shell::PageChannelSink>(
      [] { return std::uint64_t{1}; },
      [](const Json& msg) {
        // The shell builds this script and hands it to the web view.
        g_page.script_bytes += desktop::shell::page_delivery_script(msg).size();
        const auto& type = msg["message"]["type"];
        if (type == "text") ++g_page.texts;
        if (type == "open") g_page.open = true;
      });
  const std::uint64_t channel = (std::uint64_t{1} << 32) | 1;
  const std::string port = std::to_string(g_port);
  Json args;
  args["url"] = "wss://127.0.0.1:" + port + "/ws/echo";
  args["protocols"] = Json::array();
  args["onEvent"] = Json{{"__channel", channel}};
  auto [ok, id] = invoke(app, "edge_ws_open", args);
  if (!ok) {
    state.SkipWithError(id.dump().c_str());
    return;
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!g_page.open && Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  if (!g_page.open) {
    state.SkipWithError("the channel did not open");
    return;
  }

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> bare(ioc, ctx);
  asio::ip::tcp::resolver resolver(ioc);
  asio::connect(beast::get_lowest_layer(bare), resolver.resolve("127.0.0.1", port));
  beast::get_lowest_layer(bare).set_option(asio::ip::tcp::no_delay(true));
  bare.next_layer().handshake(asio::ssl::stream_base::client);
  bare.handshake("127.0.0.1:" + port, "/ws/echo");
  bare.text(true);
  beast::flat_buffer buffer;

  Json send_args;
  send_args["id"] = id;
  send_args["text"] = "ping";
  std::size_t expected = g_page.texts;
  using us = std::chrono::duration<double, std::micro>;
  auto channel_trip = [&]() -> double {
    const auto t0 = Clock::now();
    // The page's call: a synchronous command, answered on the main thread before it returns.
    auto answer = std::make_shared<Answer>();
    desktop::dispatch(desktop::Invocation{"edge_ws_send", send_args, answer, &app});
    if (!answer->done || !answer->value->first) return -1;
    ++expected;
    while (g_page.texts < expected) g_main_context_iteration(nullptr, TRUE);
    return us(Clock::now() - t0).count();
  };
  auto bare_trip = [&]() -> double {
    const auto t0 = Clock::now();
    bare.write(asio::buffer(std::string_view("ping")));
    bare.read(buffer);
    buffer.consume(buffer.size());
    return us(Clock::now() - t0).count();
  };
  bool channel_first = true;
  for (auto _ : state) {
    double c, b;
    if (channel_first) {
      c = channel_trip();
      b = bare_trip();
    } else {
      b = bare_trip();
      c = channel_trip();
    }
    channel_first = !channel_first;
    if (c < 0) {
      state.SkipWithError("edge_ws_send failed");
      break;
    }
    g_channel_us.push_back(c);
    g_bare_us.push_back(b);
    g_ratios.push_back(c / b);
  }
  if (!g_channel_us.empty()) {
    state.counters["channel_median_us"] = median(g_channel_us);
    state.counters["bare_beast_median_us"] = median(g_bare_us);
  }
  Json close_args;
  close_args["id"] = id;
  invoke(app, "edge_ws_close", close_args);
  beast::error_code ec;
  bare.close(beast::websocket::close_code::normal, ec);
  services->runtime->shutdown();
}
BENCHMARK(BM_WsEchoChannelVersusBareBeast)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  halvora::bench::TlsBenchServer server;  // forks: before any thread exists
  std::unique_ptr<halvora::sim::FakeEdgeProcess> python;
  std::string base = server.base(), fingerprint = server.fingerprint();
  g_port = server.port();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--python-peer") {
      python = std::make_unique<halvora::sim::FakeEdgeProcess>();
      base = python->base();
      fingerprint = python->fingerprint();
      g_port = python->port();
      std::copy(argv + i + 1, argv + argc + 1, argv + i);
      --argc;
      break;
    }
  const auto dir = std::filesystem::temp_directory_path() / ("ws-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  namespace el = halvora::core::edge_link;
  if (!el::save_edge_pin(el::edge_pins_path().value(), base, fingerprint).ok()) return 2;
  g_main_context_acquire(nullptr);  // this thread is the main loop's, as in the application

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  if (g_ratios.empty()) {
    std::printf("GOAL edge_ws echo: ratio 0.00 (goal <= 1.50) NOT met\n");
    return 1;
  }
  auto sorted = g_ratios;
  std::sort(sorted.begin(), sorted.end());
  const double m = median(g_ratios);
  std::printf("\nround trip: channel median %.1f us, bare Beast median %.1f us\n", median(g_channel_us),
              median(g_bare_us));
  std::printf("edge_ws echo / bare Beast per pair of round trips (%zu pairs, order alternating): min %.2f median %.2f max %.2f\n",
              sorted.size(), sorted.front(), m, sorted.back());
  const bool met = m <= 1.5;
  std::printf("GOAL edge_ws echo: ratio %.2f (goal <= 1.50) %s\n", m, met ? "met" : "NOT met");
  return met ? 0 : 1;
}
