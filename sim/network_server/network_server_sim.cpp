// The network server's login and API key calls for tests, served with gRPC++ on loopback behind the
// front of sim/edge_stack/network_server.py. The login is checked against the password hash of the
// stack's rendered ".env" with our own PBKDF2 check, so a wrong password or hash shows. Behaviour
// comes from the "network_server" entry of the stack's script, read again on every call.
//
//   halvora-sim-network-server --script FILE [--env-file FILE] [--log FILE]
//
// Listens on a free loopback port and prints "ready port=N" once it does.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "network_server_api.grpc.pb.h"

namespace {

using nlohmann::json;

// Answers two gRPC calls, Login and CreateApiKey, from a script file that is read again on each
// call. A scripted status wins; otherwise Login checks the password against the stored hash and
// issues a token, and CreateApiKey accepts only a token issued that way in this process. Each
// outcome is appended to the log when a log path is set. The globals are filled from the command
// line before the server starts, and the mutable ones are then used under one mutex.
std::string g_script_path;
std::string g_env_file;
std::string g_log_path;
// Both handlers hold this for their whole call. The helpers touch the shared state without
// locking, so they must be called with it held, and must not take it themselves.
std::mutex g_mu;
std::string g_last_script;            // counters restart when the script changes
std::map<std::string, int> g_counts;  // calls answered by a scripted entry so far
std::set<std::string> g_jwts;
int g_keys = 0;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

json script_entry() {
  std::string text = read_file(g_script_path);
  // Compares the whole text, so any edit restarts the counters, while rewriting the same content
  // does not.
  if (text != g_last_script) {
    g_last_script = text;
    g_counts.clear();
  }
  try {
    // A missing or empty script file counts as an empty object. Broken JSON, or an entry that is
    // not an object, ends in the empty result below, so the handlers fall back to their defaults.
    json all = json::parse(text.empty() ? "{}" : text);
    if (all.is_object() && all.contains("network_server") && all["network_server"].is_object())
      return all["network_server"];
  } catch (const json::exception&) {
  }
  return json::object();
}

void log_call(const json& entry) {
  // Without a log path, calls are simply not recorded.
  if (g_log_path.empty()) return;
  std::ofstream f(g_log_path, std::ios::app);
  f << entry.dump() << "\n";
}

// n counts bytes, so the text is 2n characters long.
std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string b64decode(std::string in) {
  while (in.size() % 4) in += '=';
  // Four characters decode to three bytes; the extra three are slack that the resize below
  // removes.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (!in.empty() && in[in.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. "TQ" is padded to
  // "TQ==", decodes to three bytes, and loses two, leaving "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string env_value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line, found;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    // Splits at the first '=' only, so "K=a=b" gives "a=b" and base64 padding in a value survives.
    // When a key is repeated, the last line wins; an absent key gives an empty string.
    if (eq != std::string::npos && line.substr(0, eq) == key) found = line.substr(eq + 1);
  }
  return found;
}

// "$pbkdf2-sha512$i=N,l=L$SALT$HASH" (base64 without padding), itself base64 in the .env.
bool password_matches(const std::string& env_path, const std::string& password, std::string& why) {
  std::string env = read_file(env_path);
  if (env.empty()) {
    why = "no .env at " + env_path;
    return false;
  }
  std::string phc = b64decode(env_value(env, "CHIRPSTACK_ADMIN_HASH_B64"));
  unsigned iterations = 0, length = 0;
  char salt_b64[256] = {0}, hash_b64[256] = {0};
  // The widths of 255 leave room for the terminating zero in the 256-byte arrays. All four fields
  // must be read, so an absent or undecodable setting also ends here.
  if (std::sscanf(phc.c_str(), "$pbkdf2-sha512$i=%u,l=%u$%255[^$]$%255s", &iterations, &length, salt_b64,
                  hash_b64) != 4) {
    why = "unreadable hash";
    return false;
  }
  std::string salt = b64decode(salt_b64), want = b64decode(hash_b64);
  // The derived key takes its length from the hash text, and the comparison below covers length as
  // well as content.
  std::string got(length, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha512(), static_cast<int>(length),
                    reinterpret_cast<unsigned char*>(got.data()));
  if (got != want) why = "password does not match the hash";
  return got == want;
}

// A scripted answer {"code", "message", "times"} for this call, or nothing.
bool scripted_status(const json& entry, const std::string& name, grpc::Status& out) {
  if (!entry.contains(name) || !entry[name].is_object()) return false;
  const json& s = entry[name];
  int times = s.value("times", -1);
  // Without "times" the entry applies to every call. With "times" 2, the first two calls see
  // counts 0 and 1 and get the scripted status; the third sees 2 and takes the normal path.
  if (times >= 0 && g_counts[name] >= times) return false;
  ++g_counts[name];
  // The default code 14 is gRPC's UNAVAILABLE.
  out = grpc::Status(static_cast<grpc::StatusCode>(s.value("code", 14)), s.value("message", std::string("scripted")));
  return true;
}

class InternalService final : public api::InternalService::Service {
  grpc::Status Login(grpc::ServerContext*, const api::LoginRequest* req, api::LoginResponse* resp) override {
    std::lock_guard lock(g_mu);
    json entry = script_entry();
    json log = {{"service", "network_server"}, {"call", "Login"}, {"email", req->email()}};
    grpc::Status status;
    if (scripted_status(entry, "login", status)) {
      log["status"] = status.error_code();
      log_call(log);
      return status;
    }
    std::string why;
    // The script can point to another .env for each call; the command line's path is the fallback.
    std::string env_path = entry.value("env_file", g_env_file);
    bool ok = req->email() == entry.value("admin_email", std::string("admin")) &&
              password_matches(env_path, req->password(), why);
    // With a wrong email the password check is skipped and leaves no reason, so it is set here.
    // The reason goes to the log only; the client gets the same message in both cases.
    if (req->email() != entry.value("admin_email", std::string("admin"))) why = "unknown user";
    log["password_ok"] = ok;
    if (!ok) {
      log["status"] = grpc::StatusCode::UNAUTHENTICATED;
      log["why"] = why;
      log_call(log);
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid username or password");
    }
    std::string jwt = "sim-jwt-" + random_hex(12);
    g_jwts.insert(jwt);
    // With "empty_jwt" the call still succeeds but the response carries no token. The log below
    // records what the response holds, not what was generated.
    if (!entry.value("empty_jwt", false)) resp->set_jwt(jwt);
    log["status"] = 0;
    log["jwt"] = resp->jwt();
    log_call(log);
    return grpc::Status::OK;
  }

  grpc::Status CreateApiKey(grpc::ServerContext* ctx, const api::CreateApiKeyRequest* req,
                            api::CreateApiKeyResponse* resp) override {
    std::lock_guard lock(g_mu);
    json entry = script_entry();
    std::string auth;
    auto it = ctx->client_metadata().find("authorization");
    // The metadata value is not zero-terminated, so it is copied with its explicit size.
    if (it != ctx->client_metadata().end()) auth.assign(it->second.data(), it->second.size());
    json log = {{"service", "network_server"},
                {"call", "CreateApiKey"},
                {"authorization", auth},
                {"name", req->api_key().name()},
                {"is_admin", req->api_key().is_admin()}};
    grpc::Status status;
    if (scripted_status(entry, "create", status)) {
      log["status"] = status.error_code();
      log_call(log);
      return status;
    }
    // The prefix is seven characters long, so substr(7) leaves the bare token. The prefix test
    // runs first and guarantees that the text is long enough for it.
    if (auth.rfind("Bearer ", 0) != 0 || !g_jwts.count(auth.substr(7))) {
      log["status"] = grpc::StatusCode::UNAUTHENTICATED;
      log_call(log);
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization token is missing or invalid");
    }
    std::string token = "sim-api-key-" + std::to_string(++g_keys) + "-" + random_hex(8);
    // Six random bytes give the twelve digits that complete the last group of the UUID form.
    resp->set_id("00000000-0000-4000-8000-" + random_hex(6));
    if (!entry.value("empty_token", false)) resp->set_token(token);
    log["status"] = 0;
    log["token"] = resp->token();
    log_call(log);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Options are read as name and value pairs.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--script") g_script_path = argv[i + 1];
    else if (a == "--env-file") g_env_file = argv[i + 1];
    else if (a == "--log") g_log_path = argv[i + 1];
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  InternalService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port. The builder stores the chosen number in port during
  // BuildAndStart, and it stays 0 if binding fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  // endl flushes, which matters because output to a pipe is buffered and the starter would
  // otherwise not see the line.
  std::cout << "ready port=" << port << std::endl;
  // Ends with the front: standard input closes when the process that started it is gone.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  // Calls still running get one second to finish before they are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
