// Test side of the fake local Edge stack (tools/with-edge-ns runs the binary): writes the rendered
// .env the fakes check the service-role key and the network server login against, scripts the fakes,
// reads their request log and the account services' state.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"

namespace halvora::test {

namespace fs = std::filesystem;
using nlohmann::json;

// EVP_EncodeBlock writes four characters for every started group of three bytes plus a terminating
// NUL, hence the size. For 32 bytes that is 4 * 11 + 1 = 45, cut to 44 by the resize; the URL form
// then drops one "=" and has 43.
inline std::string b64(const std::string& bytes, bool url) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (url) {
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// Builds a signed JWT by hand. The role is pasted into the JSON without escaping, so it must be a
// plain word without quotes or backslashes.
inline std::string hs256_token(const std::string& secret, const std::string& role) {
  std::string head = b64(R"({"typ":"JWT","alg":"HS256"})", true);
  std::string claims = b64(R"({"role":")" + role + R"(","iss":"supabase","iat":1,"exp":2000000000})", true);
  std::string input = head + "." + claims;
  unsigned char mac[32];
  unsigned len = 0;
  // The signature covers the encoded text "head.claims", not the raw JSON, so exactly the string
  // that is returned in front of it must be signed.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64(std::string(reinterpret_cast<char*>(mac), len), true);
}

// The network server's password hash as the stack's .env carries it.
inline std::string pbkdf2_hash_b64(const std::string& password) {
  // The salt is random, so two calls with one password give different strings; a checker has to
  // recompute the hash from the salt and iteration count carried in the text.
  std::string salt(16, '\0'), hash(64, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), 16, 10000, EVP_sha512(), 64,
                    reinterpret_cast<unsigned char*>(hash.data()));
  // The salt and hash fields inside the string use the standard alphabet without padding, whereas
  // the outer encoding keeps its padding.
  auto nopad = [](std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  // Encoding the finished text once more leaves no "$" in the value that goes into the .env.
  return b64("$pbkdf2-sha512$i=10000,l=64$" + nopad(b64(salt, false)) + "$" + nopad(b64(hash, false)), false);
}

// Gives each test an empty script, reset account services, a freshly rendered compose directory
// and an empty log. Besides EDGE_NS_DIR, the environment must supply XDG_DATA_HOME,
// EDGE_STACK_SCRIPT and EDGE_STACK_LOG. Derived fixtures that override SetUp must call this one
// first.
class EdgeStackFixture : public ::testing::Test {
 public:
  // Signs service_key() and is also written as JWT_SECRET, so the token and the secret in the .env
  // fit each other.
  static constexpr const char* kJwtSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  static constexpr const char* kNetworkServerPassword = "8fb9df71699dbb0dd3e2b3f9bc905916";

  static fs::path ns_dir() {
    const char* d = std::getenv("EDGE_NS_DIR");
    return d ? fs::path(d) : fs::path();
  }
  static fs::path compose_dir() {
    return fs::path(std::getenv("XDG_DATA_HOME")) / "app.halvora.desktop" / "compose";
  }
  static std::string service_key() { return hs256_token(kJwtSecret, "service_role"); }

  void SetUp() override {
    // Returns before remove_all() below, which would otherwise delete the compose directory of
    // whatever profile XDG_DATA_HOME names.
    if (ns_dir().empty()) GTEST_SKIP() << "run inside tools/with-edge-ns";
    script(json::object());
    control("POST", "/_sim/reset");
    fs::remove_all(compose_dir());
    fs::create_directories(compose_dir());
    write_env({});
    std::ofstream(compose_dir() / "docker-compose.yml") << "services: {}\n";
    // Last, so that whatever the preparation above caused to be logged does not count in a test.
    clear_log();
  }

  // The rendered .env, with extra lines appended.
  static void write_env(const std::vector<std::string>& extra) {
    // Opening truncates the file, so each call renders the .env anew and extra lines from an
    // earlier call are gone.
    std::ofstream f(compose_dir() / ".env");
    f << "JWT_SECRET=" << kJwtSecret << "\n"
      << "SERVICE_ROLE_KEY=" << service_key() << "\n"
      << "CHIRPSTACK_ADMIN_PASSWORD=" << kNetworkServerPassword << "\n"
      << "CHIRPSTACK_ADMIN_HASH_B64=" << pbkdf2_hash_b64(kNetworkServerPassword) << "\n";
    for (const auto& line : extra) f << line << "\n";
  }

  // Replaces the whole script. The temporary stream closes at the end of the statement, so the
  // file is complete when this returns.
  static void script(const json& s) { std::ofstream(std::getenv("EDGE_STACK_SCRIPT")) << s.dump(); }

  // Sends a request to the stack's port 8000 and parses the answer. A failed request and an empty
  // body both come back as JSON null, so a caller cannot tell them apart; the HTTP status is not
  // looked at.
  static json control(const std::string& method, const std::string& path) {
    net::HttpRequest req(net::Sender::Program);
    req.method = method;
    req.url = "http://127.0.0.1:8000" + path;
    if (method != "GET") req.body = "";
    auto r = net::http_request_blocking(std::move(req), std::chrono::seconds(10));
    if (!r) return nullptr;
    return json::parse(r->body.empty() ? "null" : r->body);
  }
  static json state() { return control("GET", "/_sim/state"); }

  static void clear_log() { std::ofstream(std::getenv("EDGE_STACK_LOG"), std::ios::trunc); }
  // Logged requests of one service, oldest first.
  static std::vector<json> log(const std::string& service) {
    std::vector<json> out;
    std::ifstream f(std::getenv("EDGE_STACK_LOG"));
    std::string line;
    while (std::getline(f, line)) {
      // With exceptions turned off, a line that is not complete JSON comes back as discarded and
      // is skipped, so reading while a fake is still writing does not end the test.
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("service", "") == service) out.push_back(j);
    }
    return out;
  }
  static std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

}  // namespace halvora::test
