// The local Edge installation against its floors, in one run. Runs inside tools/with-edge-ns (the fake
// docker and systemctl, the fixture resources and the fake stack services; scripts/bench.sh starts it
// so). Rounds alternate which side goes first; the goals are decided on the median ratio.
//   edge_render: rendering the Compose folder from the fixture templates (secrets rendered into every
//     ".template" file and ".env", files staged and renamed) / the same files written in process by the
//     shortest code that does it: the one PBKDF2-HMAC-SHA512 of the administrator's hash, the
//     placeholders replaced, each file written to a staging file, synced, renamed into place and its
//     folder synced                                                                   goal <= 1.2
//   edge_upgrade: an upgrade over an installed stack with its pauses shrunk to nothing / a replay of
//     the docker and systemctl calls it made (same arguments and folders), the HTTP requests the fake
//     services logged for it, sent again by a bare Beast client on kept-alive connections, one GET of
//     the ingest API's health, and the network server's Login and CreateApiKey by a bare gRPC++ stub
//     (in a floor process of its own, bare_network_server)
//                                                                                     goal <= 1.3
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/installer/env_secrets.hpp"
#include "edge/installer/local_install.hpp"
#include "edge/timing/edge_timing.hpp"
#include "tests/bench/bench_goal.hpp"
#include "tests/bench/support/line_session.hpp"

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

// The floor of one rendering. It does what the rendering must do to leave the same folder behind, and
// nothing else: the ".env"'s administrator hash (one PBKDF2-HMAC-SHA512 of 10,000 rounds over a new
// salt, in the same PHC text and base64), every file read and, for a ".template" file, its "{{KEY}}"
// placeholders replaced; each file written the way a crash cannot leave it half written (a staging
// file synced, renamed over the target, the folder synced), with its final mode (".env" 0600).
class BareRender {
 public:
  explicit BareRender(const inst::EdgeEnvValues& values) {
    for (const auto key : inst::kEnvKeys) values_.emplace(std::string(key), std::string(values.find(key)->view()));
    password_ = values.chirpstack_admin_password.view();
  }

  bool render(const fs::path& templates, const fs::path& target) {
    values_[inst::kAdminHashKey] = admin_hash();
    return copy(templates, target, 0700);
  }

 private:
  std::string admin_hash() const {
    unsigned char salt[16], hash[64];
    RAND_bytes(salt, sizeof salt);
    PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt, sizeof salt,
                      inst::kAdminHashIterations, EVP_sha512(), sizeof hash, hash);
    const std::string phc = "$pbkdf2-sha512$i=10000,l=64$" + b64(salt, sizeof salt, false) + "$" +
                            b64(hash, sizeof hash, false);
    return b64(reinterpret_cast<const unsigned char*>(phc.data()), phc.size(), true);
  }

  static std::string b64(const unsigned char* p, std::size_t n, bool padded) {
    std::string out(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    while (!padded && !out.empty() && out.back() == '=') out.pop_back();
    return out;
  }

  std::string fill(const std::string& text) const {
    std::string out;
    out.reserve(text.size() + 2048);
    std::size_t pos = 0;
    for (;;) {
      const auto open = text.find("{{", pos);
      const auto close = open == std::string::npos ? open : text.find("}}", open + 2);
      if (close == std::string::npos) break;
      const auto it = values_.find(text.substr(open + 2, close - open - 2));
      if (it == values_.end()) {
        out.append(text, pos, open + 2 - pos);
        pos = open + 2;
        continue;
      }
      out.append(text, pos, open - pos).append(it->second);
      pos = close + 2;
    }
    return out.append(text, pos);
  }

  static bool read_all(const fs::path& file, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    out.resize(ok ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t got = 0;
    while (ok && got < out.size()) {
      const auto n = ::read(fd, out.data() + got, out.size() - got);
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
  }

  static bool write_synced(const fs::path& dir, const std::string& name, const std::string& bytes, mode_t mode) {
    const fs::path staging = dir / ("." + name + ".staging");
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(staging.c_str(), (dir / name).c_str()) == 0;
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && d >= 0 && ::fsync(d) == 0;
    if (d >= 0) ::close(d);
    return ok;
  }

  bool copy(const fs::path& from, const fs::path& to, mode_t dir_mode) {
    if (::mkdir(to.c_str(), dir_mode) != 0 && errno != EEXIST) return false;
    std::string bytes;
    for (const auto& e : fs::directory_iterator(from)) {
      const auto name = e.path().filename().string();
      if (e.is_directory()) {
        if (!copy(e.path(), to / name, 0755)) return false;
        continue;
      }
      struct stat st {};
      if (::stat(e.path().c_str(), &st) != 0 || !read_all(e.path(), bytes)) return false;
      constexpr std::string_view kSuffix = ".template";
      const bool is_template = name.size() > kSuffix.size() && name.ends_with(kSuffix);
      const auto out_name = is_template ? name.substr(0, name.size() - kSuffix.size()) : name;
      const mode_t mode = out_name == ".env" ? 0600 : (st.st_mode & 0777);
      if (!write_synced(to, out_name, is_template ? fill(bytes) : bytes, mode)) return false;
    }
    return true;
  }

  std::map<std::string, std::string, std::less<>> values_;
  std::string password_;
};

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
  const fs::path ours_dir = work / "ours", floor_dir = work / "floor";
  BareRender bare(*values);
  constexpr int kPerRound = 5;
  std::vector<double> ratios;
  bool ok = true;
  const int rounds = halvora::bench::rounds(9);
  for (int r = 0; r < rounds && ok; ++r) {
    double product = 0, floor = 0;
    // Each side renders into a folder of its own that it starts empty, and renders over its own
    // output after the first time, as a later installation does.
    auto measure_product = [&] {
      fs::remove_all(ours_dir);
      fs::create_directories(ours_dir);
      auto t = Clock::now();
      for (int i = 0; i < kPerRound; ++i) ok = inst::render_compose_dir(templates, ours_dir, *values).ok() && ok;
      product = seconds_since(t);
    };
    auto measure_floor = [&] {
      fs::remove_all(floor_dir);
      fs::create_directories(floor_dir);
      auto t = Clock::now();
      for (int i = 0; i < kPerRound; ++i) ok = bare.render(templates, floor_dir / "compose") && ok;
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
  // Both sides must have left the same files behind.
  if (ok)
    for (const auto& e : fs::recursive_directory_iterator(ours_dir / "compose")) {
      const auto twin = floor_dir / "compose" / fs::relative(e.path(), ours_dir / "compose");
      if (!fs::exists(twin) || (e.is_regular_file() && fs::file_size(e.path()) != fs::file_size(twin)) ||
          fs::status(e.path()).permissions() != fs::status(twin).permissions()) {
        std::printf("edge_render: the floor's %s differs from the rendering's\n", twin.string().c_str());
        ok = false;
      }
    }
  fs::remove_all(work);
  if (!ok) {
    std::printf("edge_render: a rendering failed\nGOAL edge_render: ratio 0.00 (goal <= 1.20) NOT met\n");
    return false;
  }
  return halvora::bench::report_goal("edge_render",
                                     "Compose folder rendering / one PBKDF2 and the same synced file writes in process",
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

// The network server's Login and CreateApiKey by a bare gRPC++ stub, in a floor process of its own
// (bare_network_server): one line to it and its answer.
void bare_grpc(halvora::bench::Session& floor_grpc, const std::string& password) {
  std::string answer;
  floor_grpc.ask(password, answer);
  if (answer != "ok\n") std::printf("edge_upgrade: the floor's network server calls failed\n");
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
  halvora::bench::Session floor_grpc({BARE_NETWORK_SERVER_BIN}, {});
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
      bare_grpc(floor_grpc, password);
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
