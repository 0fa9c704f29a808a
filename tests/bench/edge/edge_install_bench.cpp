// The local Edge installation against its floors, in one run. Runs inside tools/with-edge-ns (the fake
// docker and systemctl, the fixture resources and the fake stack services; scripts/bench.sh starts it
// so). Rounds alternate which side goes first; the goals are decided on the median ratio.
//   edge_render: rendering the Compose folder from the fixture templates (secrets rendered into every
//     ".template" file and ".env", files staged and renamed) / the bare PBKDF2-HMAC-SHA512 runs the
//     rendering owes (one per ".template" file and one for ".env") plus `cp -r` of the folder
//                                                                                     goal <= 1.2
//   edge_upgrade: an upgrade over an installed stack with its pauses shrunk to nothing / a replay of
//     the docker and systemctl calls it made (same arguments and folders), the HTTP requests the fake
//     services logged for it, sent again by a bare Beast client on kept-alive connections, one GET of
//     the ingest API's health, and the network server's Login and CreateApiKey by a bare gRPC++ stub
//                                                                                     goal <= 1.3
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/installer/env_secrets.hpp"
#include "edge/installer/local_install.hpp"
#include "edge/timing/edge_timing.hpp"
#include "network_server_api.grpc.pb.h"
#include "tests/bench/bench_goal.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
namespace inst = halvora::edge::installer;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// --- rendering ------------------------------------------------------------------------------------

int template_files(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().ends_with(".template")) ++n;
  return n;
}

void bare_pbkdf2() {
  unsigned char salt[16] = {1}, out[64];
  const char pw[] = "0123456789abcdef0123456789abcdef";
  PKCS5_PBKDF2_HMAC(pw, 32, salt, sizeof salt, 10000, EVP_sha512(), sizeof out, out);
}

void run_and_wait(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

bool render_goal(const fs::path& templates) {
  auto values = inst::generate_edge_secrets();
  if (!values) return false;
  const fs::path work = fs::temp_directory_path() / ("edge-render-bench-" + std::to_string(::getpid()));
  const int hashes = template_files(templates) + 1;
  constexpr int kPerRound = 5;
  std::vector<double> ratios;
  const int rounds = halvora::bench::rounds(9);
  for (int r = 0; r < rounds; ++r) {
    double product = 0, floor = 0;
    auto measure_product = [&] {
      fs::remove_all(work);
      auto t = Clock::now();
      for (int i = 0; i < kPerRound; ++i) (void)inst::render_compose_dir(templates, work, *values);
      product = seconds_since(t);
    };
    auto measure_floor = [&] {
      fs::remove_all(work);
      fs::create_directories(work);
      auto t = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        for (int h = 0; h < hashes; ++h) bare_pbkdf2();
        run_and_wait({"cp", "-r", templates.string(), (work / ("copy" + std::to_string(i))).string()}, "");
      }
      floor = seconds_since(t);
    };
    if (r % 2) {
      measure_floor();
      measure_product();
    } else {
      measure_product();
      measure_floor();
    }
    ratios.push_back(product / floor);
  }
  fs::remove_all(work);
  return halvora::bench::report_goal("edge_render",
                                     "Compose folder rendering / bare PBKDF2 runs + cp -r (" + std::to_string(hashes) +
                                         " hashes)",
                                     halvora::bench::spread(ratios), 1.2);
}

// --- upgrade --------------------------------------------------------------------------------------

halvora::async::Runtime* g_rt = nullptr;

template <class T>
T run(halvora::async::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  g_rt->spawn([&]() -> halvora::async::Task<void> { p.set_value(co_await std::move(task)); });
  return f.get();
}

std::vector<nlohmann::json> read_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// One kept-alive connection per port, requests sent one after the other.
struct BareHttp {
  asio::io_context io;
  std::map<unsigned short, std::unique_ptr<beast::tcp_stream>> streams;
  beast::flat_buffer buffer;

  void send(unsigned short port, const std::string& method, const std::string& target,
            const nlohmann::json& headers, const std::string& body) {
    auto& s = streams[port];
    if (!s) {
      s = std::make_unique<beast::tcp_stream>(io);
      s->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "localhost:" + std::to_string(port));
    if (headers.is_object())
      for (const auto& [k, v] : headers.items())
        if (k != "host" && k != "content-length" && v.is_string()) req.set(k, v.get<std::string>());
    if (!body.empty()) req.body() = body;
    req.prepare_payload();
    http::write(*s, req);
    http::response<http::string_body> res;
    http::read(*s, buffer, res);
    if (!res.keep_alive()) streams.erase(port);
  }
};

void bare_grpc(const std::string& password) {
  auto channel = grpc::CreateChannel("localhost:8080", grpc::InsecureChannelCredentials());
  auto stub = api::InternalService::NewStub(channel);
  api::LoginRequest login;
  login.set_email("admin");
  login.set_password(password);
  api::LoginResponse jwt;
  grpc::ClientContext c1;
  if (!stub->Login(&c1, login, &jwt).ok()) return;
  api::CreateApiKeyRequest create;
  create.mutable_api_key()->set_name("halvora-edge");
  create.mutable_api_key()->set_is_admin(true);
  api::CreateApiKeyResponse key;
  grpc::ClientContext c2;
  c2.AddMetadata("authorization", "Bearer " + jwt.jwt());
  (void)stub->CreateApiKey(&c2, create, &key);
}

bool upgrade_goal() {
  const char* docker_log = std::getenv("DOCKER_SIM_LOG");
  const char* stack_log = std::getenv("EDGE_STACK_LOG");
  if (docker_log == nullptr || stack_log == nullptr) {
    std::printf("edge_upgrade: skipped, not inside tools/with-edge-ns\n");
    return false;
  }
  halvora::async::Runtime rt(2, 8);
  g_rt = &rt;
  // No pause happens over a stack that is up; the budgets stay long enough for a loaded machine.
  halvora::edge::timing::set_edge_time_scale(0.01);
  auto config = halvora::edge::daemon::stage_daemon_config();
  if (!config) return false;
  auto first = run(inst::install_local_edge(*config));
  if (!first) {
    std::printf("edge_upgrade: the first installation failed: %s\n", first.error().c_str());
    return false;
  }
  const fs::path compose = first->compose_dir;
  const auto password = read_env(compose / ".env")["CHIRPSTACK_ADMIN_PASSWORD"];

  std::vector<double> ratios;
  const int rounds = halvora::bench::rounds(7);
  std::vector<nlohmann::json> docker_calls, http_calls;
  for (int r = 0; r < rounds + 1; ++r) {
    double product = 0, floor = 0;
    auto measure_product = [&] {
      const auto d0 = read_lines(docker_log).size();
      const auto h0 = read_lines(stack_log).size();
      auto t = Clock::now();
      auto done = run(inst::install_local_edge(*config));
      product = seconds_since(t);
      if (!done) std::printf("edge_upgrade: an upgrade failed: %s\n", done.error().c_str());
      auto d = read_lines(docker_log);
      auto h = read_lines(stack_log);
      docker_calls.assign(d.begin() + static_cast<long>(d0), d.end());
      http_calls.clear();
      for (auto it = h.begin() + static_cast<long>(h0); it != h.end(); ++it)
        if (it->contains("method")) http_calls.push_back(*it);
    };
    auto measure_floor = [&] {
      auto t = Clock::now();
      BareHttp bare;
      for (const auto& c : docker_calls) {
        std::vector<std::string> argv = {c["prog"].get<std::string>()};
        for (const auto& a : c["argv"]) argv.push_back(a.get<std::string>());
        run_and_wait(argv, c["cwd"].get<std::string>());
      }
      bare.send(3001, "GET", "/health", nullptr, "");
      for (const auto& c : http_calls) {
        const unsigned short port = c.value("service", "") == "network_server" ? 8080 : 8000;
        std::string target = c.value("path", "/");
        if (!c.value("query", "").empty()) target += "?" + c.value("query", "");
        const auto& body = c.contains("body") ? c["body"] : nlohmann::json("");
        bare.send(port, c.value("method", "GET"), target, c.value("headers", nlohmann::json::object()),
                  body.is_string() ? body.get<std::string>() : (body.is_null() ? "" : body.dump()));
      }
      bare_grpc(password);
      floor = seconds_since(t);
    };
    // The first product run records the calls the floor replays.
    if (r == 0) {
      measure_product();
      continue;
    }
    if (r % 2) {
      measure_floor();
      measure_product();
    } else {
      measure_product();
      measure_floor();
    }
    ratios.push_back(product / floor);
  }
  std::printf("edge_upgrade: %zu docker and systemctl calls, %zu HTTP requests replayed\n", docker_calls.size(),
              http_calls.size());
  rt.shutdown();
  return halvora::bench::report_goal("edge_upgrade", "upgrade without pauses / replay of its calls",
                                     halvora::bench::spread(ratios), 1.3);
}

}  // namespace

int main() {
  const fs::path templates = fs::path(HALVORA_SOURCE_DIR_PATH) / "sim" / "docker" / "resources" / "compose";
  bool ok = render_goal(templates);
  ok = upgrade_goal() && ok;
  return ok ? 0 : 1;
}
