// Network server API key provisioning with its retries.
#include "edge/accounts/network_server_key.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/async/own_thread.hpp"
#include "core/chirpstack/chirpstack.hpp"
#include "edge/timing/edge_timing.hpp"

namespace halvora::edge::installer {

namespace {

// A set variable that is UTF-8 and not blank, trimmed; otherwise nothing.
std::optional<std::string> setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  // Trimming applies to the password variable too, so spaces around it do not reach the login.
  std::string trimmed = trim_ascii_space(v);
  // A variable holding only spaces counts as unset, so the caller's fallback still applies.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

async::Task<std::string> provision_network_server_api_key(std::string url, SecretString stack_admin_password,
                                                          std::string unix_socket) {
  // Login and password are overridden independently: with only the password variable set, the
  // login stays "admin".
  const std::string login = setting(kNetworkServerLoginEnv).value_or("admin");
  SecretString password = stack_admin_password;
  if (auto p = setting(kNetworkServerPasswordEnv)) {
    password.assign(*p);
    secure_wipe(p->data(), p->size());
  }

  std::string last_error;
  // The pause comes before each attempt but the first, so 12 attempts have 11 pauses, 55 s
  // unscaled, and nothing is waited for after the last failure. The first success returns at once;
  // any error leads to another try, whatever its cause.
  for (unsigned attempt = 0; attempt < kNetworkServerKeyAttempts; ++attempt) {
    if (attempt > 0) {
      async::asio::steady_timer pause(co_await async::asio::this_coro::executor, timing::scaled(kNetworkServerKeyPause));
      co_await pause.async_wait(async::asio::use_awaitable);
    }
    // The key creation is a plain call without co_await, so it runs on a thread of its own instead
    // of holding up the executor. The lambda may capture by reference because the coroutine frame
    // keeps url, login and password alive while it is suspended here.
    auto key = co_await async::on_own_thread([&] {
      return core::chirpstack::create_admin_api_key(url, login, password, kNetworkServerKeyName, {}, unix_socket);
    });
    if (key) {
      print_line("ChirpStack API key created and saved for Inspect.");
      co_return std::string(key->view());
    }
    // Each failure replaces the one before, so the notice names only the last.
    last_error = std::move(key).error();
  }
  print_line("ChirpStack API key bootstrap skipped: " + last_error +
             ". Set HALVORA_CHIRPSTACK_ADMIN_EMAIL / HALVORA_CHIRPSTACK_ADMIN_PASSWORD or use Setup → ChirpStack → "
             "Create API key from admin login.");
  co_return std::string();
}

}  // namespace halvora::edge::installer
