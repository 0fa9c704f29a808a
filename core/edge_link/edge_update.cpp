// The Edge update check against the download site's "latest.json".
#include "core/edge_link/edge_update.hpp"

#include <atomic>
#include <cstdlib>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/edge_link/unicode_space.hpp"
#include "core/net/http_client.hpp"
#include "platform/edge_dirs/edge_dirs.hpp"

namespace halvora::core::edge_link {

namespace {

// Reads a decimal number and gives nothing for an empty string, a non-digit or a value past 64
// bits. One leading "+" is accepted, so "+7" reads as 7, while "+" alone is refused.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 still fits (UINT64_MAX exactly), but 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Returns the trimmed text rather than the parsed version, but only if it parses. No install
// directory, an unreadable file and malformed text all give the same empty result, which the check
// does not report as an error.
std::optional<std::string> installed_version() {
  auto dir = platform::edge_install_dir();
  if (!dir) return std::nullopt;
  auto text = read_utf8_file(*dir / "VERSION", kVersionFileMaxBytes, Links::Refuse);
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_space(*text));
  if (!parse_edge_version(trimmed)) return std::nullopt;
  return trimmed;
}

std::string download_base() {
  std::string base(kDefaultEdgeDownloadBase);
  if (const char* env = std::getenv(kEdgeBaseUrlEnv)) {
    std::string_view v(env);
    // An override without one of these lower-case schemes is ignored silently and the default base
    // stays.
    if (v.rfind("https://", 0) == 0 || v.rfind("http://", 0) == 0) base = v;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::atomic<bool> update_running{false};

}  // namespace

std::optional<EdgeVersion> parse_edge_version(std::string_view text) {
  text = trim_unicode_space(text);
  EdgeVersion v;
  std::string_view core = text;
  // The first dash splits the text, so "1.2.3-rc-1" has the pre-release "rc-1". A dash with
  // nothing after it is refused.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    auto pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    v.pre = std::string(pre);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    auto piece = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = parse_number(piece);
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  return v;
}

bool edge_update_available(const EdgeVersion& installed, const EdgeVersion& latest) {
  auto a = std::tie(latest.major, latest.minor, latest.patch);
  auto b = std::tie(installed.major, installed.minor, installed.patch);
  if (a != b) return a > b;
  // Pre-release labels are not compared: 1.2.0-rc1 to 1.2.0 is an update, 1.2.0-rc1 to 1.2.0-rc2
  // is not.
  return !latest.pre && installed.pre;
}

nlohmann::ordered_json edge_update_check_json(const EdgeUpdateCheck& c) {
  using J = nlohmann::ordered_json;
  J j;
  // Absent values are written as null, so all four keys are present whatever the outcome.
  j["installed"] = c.installed ? J(*c.installed) : J(nullptr);
  j["latest"] = c.latest ? J(*c.latest) : J(nullptr);
  j["updateAvailable"] = c.update_available;
  j["error"] = c.error ? J(*c.error) : J(nullptr);
  return j;
}

async::Task<EdgeUpdateCheck> check_latest_edge_version() {
  EdgeUpdateCheck out;
  // Read before any network step, so each early return below still reports the installed version
  // along with its error.
  out.installed = installed_version();
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEdgeUpdateCheckTimeout);
  options.total_timeout = options.connect_timeout;
  auto client = net::HttpClient::create(options);
  if (!client) {
    out.error = "Cannot start the download check";
    co_return out;
  }
  net::HttpRequest request(net::Sender::Program);
  request.url = download_base() + "/latest.json";
  request.max_response_body = kLatestJsonMaxBytes;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    switch (response.error().kind) {
      case net::HttpErrorKind::BodyRead: out.error = "The download site answer is not valid"; break;
      case net::HttpErrorKind::BodyTooLarge: out.error = "The download site answer is too large"; break;
      default: out.error = "Cannot reach the download site. Check the internet connection."; break;
    }
    co_return out;
  }
  if (response->status < 200 || response->status > 299) {
    out.error = "The download site answered " + std::to_string(response->status);
    co_return out;
  }
  auto json = parse_json_bounded(response->body, {.max_bytes = kLatestJsonMaxBytes});
  // The order matters: the key is looked up only in an object that has it, and the string test
  // keeps the later get from throwing.
  if (!json || !json->is_object() || !json->contains("version") || !(*json)["version"].is_string()) {
    out.error = "The download site answer is not valid";
    co_return out;
  }
  auto latest_text = (*json)["version"].get<std::string>();
  auto latest = parse_edge_version(latest_text);
  if (!latest) {
    out.error = "The download site lists an invalid version";
    co_return out;
  }
  out.latest = latest_text;
  // Without a readable installed version the latest one is still reported, but update_available
  // stays false.
  if (out.installed) {
    auto installed = parse_edge_version(*out.installed);
    out.update_available = installed && edge_update_available(*installed, *latest);
  }
  co_return out;
}

std::string edge_update_run_refusal() {
  bool expected = false;
  // A caller that finds the flag set leaves it alone, since it belongs to the caller that set it.
  if (!update_running.compare_exchange_strong(expected, true)) return "An Edge Server update is already running.";
  std::string text = "Only an Edge Server computer can update itself here";
  update_running.store(false, std::memory_order_release);
  return text;
}

}  // namespace halvora::core::edge_link
