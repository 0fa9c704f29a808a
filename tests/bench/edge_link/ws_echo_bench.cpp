// Echo round trips through the native WebSocket channel (edge_ws_send, the socket task, the event
// sink) against a bare Beast WebSocket client to the same fake Edge, in one run. Reports the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <algorithm>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/async/runtime.hpp"
#include "core/edge_link/edge_ws.hpp"
#include "sim/edge/fake_edge_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace el = halvora::core::edge_link;
using Clock = std::chrono::steady_clock;

struct Texts {
  std::mutex m;
  std::condition_variable cv;
  std::size_t texts = 0;
  bool open = false;
  bool push(const nlohmann::ordered_json& e) {
    std::lock_guard lk(m);
    if (e["type"] == "text") ++texts;
    if (e["type"] == "open") open = true;
    cv.notify_all();
    return true;
  }
};

void BM_WsEchoChannelVersusBareBeast(benchmark::State& state) {
  halvora::sim::FakeEdgeProcess edge;
  const auto data = std::filesystem::temp_directory_path() / ("ws-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data / "app.halvora.desktop");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::ofstream(data / "app.halvora.desktop" / "edge-certificate-pins.json")
      << R"({"version":1,"pins":{")" << edge.base() << R"(":")" << edge.fingerprint() << R"("}})";

  halvora::async::Runtime runtime;
  auto texts = std::make_shared<Texts>();
  auto id = el::edge_ws_open(runtime, "wss://127.0.0.1:" + std::to_string(edge.port()) + "/ws/echo", {}, 1,
                             [texts](const nlohmann::ordered_json& e) { return texts->push(e); });
  if (!id) {
    state.SkipWithError(id.error().c_str());
    return;
  }
  {
    std::unique_lock lk(texts->m);
    texts->cv.wait_for(lk, std::chrono::seconds(5), [&] { return texts->open; });
  }

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> bare(ioc, ctx);
  asio::ip::tcp::resolver resolver(ioc);
  asio::connect(beast::get_lowest_layer(bare), resolver.resolve("127.0.0.1", std::to_string(edge.port())));
  bare.next_layer().handshake(asio::ssl::stream_base::client);
  bare.handshake("127.0.0.1:" + std::to_string(edge.port()), "/ws/echo");
  bare.text(true);
  beast::flat_buffer buffer;

  // Medians: the Python peer's scheduling adds outliers to both sides that means would magnify.
  // The two clients take turns going first, so that neither always finds the machine as the other
  // left it (threads just woken, caches warm).
  std::vector<double> channel, direct, hops;
  std::size_t expected = 0;
  using us = std::chrono::duration<double, std::micro>;
  auto channel_trip = [&]() -> bool {
    auto t0 = Clock::now();
    if (!el::edge_ws_send(*id, std::string("ping"), std::nullopt)) return false;
    ++expected;
    {
      std::unique_lock lk(texts->m);
      texts->cv.wait(lk, [&] { return texts->texts >= expected; });
    }
    channel.push_back(us(Clock::now() - t0).count());
    return true;
  };
  auto bare_trip = [&] {
    auto t0 = Clock::now();
    bare.write(asio::buffer(std::string_view("ping")));
    bare.read(buffer);
    buffer.consume(buffer.size());
    direct.push_back(us(Clock::now() - t0).count());
  };
  bool channel_first = true;
  for (auto _ : state) {
    if (!channel_first) bare_trip();
    if (!channel_trip()) {
      state.SkipWithError("edge_ws_send failed");
      break;
    }
    if (channel_first) bare_trip();
    channel_first = !channel_first;
    // The floor of any native channel: a hand-off to the runtime's threads and one back.
    auto t2 = Clock::now();
    {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      asio::post(runtime.executor(), [&] {
        std::lock_guard lk(m);
        done = true;
        cv.notify_all();
      });
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return done; });
    }
    hops.push_back(us(Clock::now() - t2).count());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  if (!channel.empty()) {
    const double c = median(channel), d = median(direct);
    state.counters["channel_median_us"] = c;
    state.counters["bare_beast_median_us"] = d;
    state.counters["ratio"] = c / d;
    state.counters["thread_handoff_median_us"] = median(hops);
  }
  (void)el::edge_ws_close(*id, 1000, "");
  beast::error_code ec;
  bare.close(beast::websocket::close_code::normal, ec);
  runtime.shutdown();
  std::filesystem::remove_all(data);
}
BENCHMARK(BM_WsEchoChannelVersusBareBeast)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
