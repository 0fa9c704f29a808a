// A commission call as a command makes it (the daemon's kept client looked up, the request record
// written, the POST on its kept-alive connection, the answer read as the controller's record) against
// a bare Beast POST of the same body and headers on a kept-alive connection of its own, both on the
// same runtime and against one plain HTTP server in a
// child process that answers 202 with the daemon's record. Blocks alternate which client goes
// first; the goal is decided on the median ratio of wall time.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/async/runtime.hpp"
#include "core/edge_link/daemon_commission.hpp"
#include "tests/bench/bench_goal.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace el = halvora::core::edge_link;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-daemon-token";
constexpr const char* kAnswer =
    R"({"serial_number":4043309057,"dev_eui":"0a1b2c3d40000001","application_id":"app-edge-1",)"
    R"("device_profile_id":"profile-class-c","join_eui":"0a1b2c3d00000000","chirpstack_provisioned":true,)"
    R"("keys_already_present":false,"keys_created":false,"keys_rotated":true,"linked_user_id":null})";

// A keep-alive HTTP/1.1 server answering every request with 202 and the record, in a child
// process. It serves every connection on its one thread (asynchronous Beast): with a thread per
// connection, each call also paid for a thread's start in the server and for where the scheduler put
// it, which is not the client's work and changed from call to call.
class DaemonServer {
 public:
  DaemonServer() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    const int parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      asio::co_spawn(io, accept_all(acceptor), asio::detached);
      io.run();
      ::_exit(0);
    }
  }
  ~DaemonServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  unsigned short port() const { return port_; }

 private:
  static asio::awaitable<void> accept_all(asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, tuple);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::accepted, 11};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = kAnswer;
      res.prepare_payload();
      auto [wec, m] = co_await http::async_write(socket, res, tuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

DaemonServer* g_server = nullptr;
halvora::async::Runtime* g_rt = nullptr;

template <class T>
T run(halvora::async::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  g_rt->spawn([&]() -> halvora::async::Task<void> { p.set_value(co_await std::move(task)); });
  return f.get();
}

el::DaemonCommissionRequest request() {
  return {4043309057u, "0a1b2c3d40000001", halvora::SecretString("00112233445566778899aabbccddeeff"), "F1000001", true,
          el::ControllerCommission{"HalVora Qel Controller (Class C)"}};
}

// What a command does for its commission call.
bool commission_once() {
  el::DaemonEndpoint endpoint{"http://127.0.0.1:" + std::to_string(g_server->port()), halvora::SecretString(kToken)};
  auto client = el::daemon_client_for(endpoint);
  if (!client) return false;
  auto answer = run(el::post_commission_request(*client, endpoint, request()));
  if (!answer) return false;
  auto body = el::controller_commission_outcome(*answer);
  benchmark::DoNotOptimize(body);
  return body.ok();
}

// The floor: the same POST on a kept-alive connection (opened by the first call), the answer read
// whole.
std::unique_ptr<beast::tcp_stream> g_bare;

halvora::async::Task<bool> bare_post(std::string body) {
  auto ex = co_await asio::this_coro::executor;
  if (!g_bare) {
    auto stream = std::make_unique<beast::tcp_stream>(asio::make_strand(ex));
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve("127.0.0.1", std::to_string(g_server->port()), asio::use_awaitable);
    co_await stream->async_connect(results, asio::use_awaitable);
    stream->socket().set_option(asio::ip::tcp::no_delay(true));
    g_bare = std::move(stream);
  }
  http::request<http::string_body> req{http::verb::post, "/api/v1/devices/commission", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(g_server->port()));
  req.set(http::field::authorization, std::string("Bearer ") + kToken);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  co_await http::async_write(*g_bare, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  co_await http::async_read(*g_bare, buffer, res, asio::use_awaitable);
  benchmark::DoNotOptimize(res.body().data());
  if (!res.keep_alive()) g_bare.reset();
  co_return res.result_int() == 202;
}

bool bare_once() {
  const auto body = el::commission_request_json(request());
  return run(bare_post(std::string(body.view())));
}

template <class F>
double block(int calls, F one, bool& ok) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) ok = one() && ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<double> g_ratios;

void BM_CommissionVersusBarePost(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  if (!commission_once() || !bare_once()) {
    state.SkipWithError("a call failed");
    return;
  }
  bool ours_first = false;
  for (auto _ : state) {
    bool ok = true;
    double bare = 0, ours = 0;
    if (ours_first) {
      ours = block(calls, commission_once, ok);
      bare = block(calls, bare_once, ok);
    } else {
      bare = block(calls, bare_once, ok);
      ours = block(calls, commission_once, ok);
    }
    ours_first = !ours_first;
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
    g_ratios.push_back(ours / bare);
  }
}
BENCHMARK(BM_CommissionVersusBarePost)->Arg(20)->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  DaemonServer server;  // forks: before any thread exists
  halvora::async::Runtime rt(2, 1);
  g_server = &server;
  g_rt = &rt;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_bare.reset();  // its strand is the runtime's
  const bool met = halvora::bench::report_goal("daemon_commission_call", "commission call / bare POST",
                                               halvora::bench::spread(g_ratios), 1.2);
  return met ? 0 : 1;
}
