/*
 * Turns log-style messages and fatal exceptions into Sentry envelopes and hands them to a
 * transport function. Messages go through a bounded queue to one worker thread, while a crash is
 * sent directly on the terminating thread, past the queue. Starting parses the address, creates
 * the client, binds the message reporter and installs the terminate handler; stopping unbinds the
 * reporter and restores the handler before it lets go of the client.
 */
#include "desktop/crash_reporting.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include "base/crash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace halvora::desktop {

namespace {

constexpr std::size_t kMaxQueued = 64;  // message reports beyond this are dropped, never block
constexpr auto kCrashSendLimit = std::chrono::milliseconds(3000);

// Sixteen bytes become 32 lower-case hex digits, high half first: 0xa7 gives "a" (10) and then
// "7".
std::string new_event_id() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The terminate handler reaches the client through this pointer; the bound reporter holds only a
// weak one.
std::shared_ptr<SentryClient> g_client;
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  std::string type = "std::terminate";
  std::string value = "terminate called without an active exception";
  // Rethrowing is how the handler learns the type and text of the active exception; without one,
  // the two defaults above are reported.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      int status = 0;
      char* name = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
      type = (status == 0 && name) ? name : typeid(ex).name();
      // The demangled name is a malloc'd buffer, already copied into type by now; when demangling
      // failed it is null, which free accepts.
      std::free(name);
      value = ex.what();
    } catch (...) {
      type = "unknown exception";
      value = "uncaught exception of an unknown type";
    }
  }
  // The local copy keeps the client alive while the crash is sent. A terminate handler must not
  // return, hence the abort.
  if (auto c = g_client) c->capture_crash(type, value, kCrashSendLimit);
  std::abort();
}

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("relative URL without a base");
  d.scheme = std::string(text.substr(0, scheme_end));
  for (auto& c : d.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (d.scheme != "http" && d.scheme != "https") return fail("unsupported scheme " + d.scheme);
  auto rest = text.substr(scheme_end + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("missing public key");
  auto userinfo = authority.substr(0, at);
  auto hostport = authority.substr(at + 1);
  d.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (d.public_key.empty()) return fail("missing public key");
  if (hostport.empty()) return fail("empty host");
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    d.host = std::string(hostport.substr(0, close + 1));
    auto after = hostport.substr(close + 1);
    // A bracketed address holds colons of its own, so only what follows "]" can be a port.
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port number");
      d.port = std::string(after.substr(1));
    }
  } else {
    auto colon = hostport.rfind(':');
    d.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) d.port = std::string(hostport.substr(colon + 1));
  }
  if (d.host.empty()) return fail("empty host");
  for (char c : d.host) {
    if (c == ' ' || c == '#' || c == '?' || c == '\\' || static_cast<unsigned char>(c) < 0x21) return fail("invalid domain character");
  }
  if (!d.port.empty()) {
    // Capping the length at five digits before std::stoul keeps the conversion in range: "65536"
    // converts and is then refused, "100000" never gets that far. A bare "host:" leaves the port
    // empty and counts as none given.
    if (d.port.size() > 5) return fail("invalid port number");
    for (char c : d.port) if (c < '0' || c > '9') return fail("invalid port number");
    if (std::stoul(d.port) > 65535) return fail("invalid port number");
  }
  // Query and fragment are not part of a reporting address.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The last segment is the project and everything before it the prefix. A path of "/" alone has
  // been trimmed to nothing by now, so it ends as a missing project id.
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return fail("missing project id");
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return fail("missing project id");
  return d;
}

// With path "/x" and project "42" the URL ends in "/x/api/42/envelope/". The public key is left
// out here and travels in the auth header.
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
  return "Sentry sentry_version=7, sentry_client=halvora-desktop/" + std::string(kAppVersion) +
         ", sentry_key=" + public_key;
}

std::string build_envelope(const Dsn& dsn, const SentryEvent& e, const std::string& event_id,
                           const std::string& timestamp) {
  nlohmann::ordered_json event;
  event["event_id"] = event_id;
  event["timestamp"] = timestamp;
  event["platform"] = "native";
  event["level"] = e.level;
  event["logger"] = "halvora_desktop_lib";
  event["release"] = kAppVersion;
  event["environment"] = kSentryEnvironment;
  // Empty fields decide the kind of event: a message event has no exception type and a crash event
  // no message, so each leaves out the other's block.
  if (!e.message.empty()) event["message"] = {{"formatted", e.message}};
  if (!e.exception_type.empty()) {
    event["exception"] = {{"values",
                           nlohmann::ordered_json::array({{{"type", e.exception_type},
                                                           {"value", e.exception_value},
                                                           {"mechanism", {{"type", "terminate"}, {"handled", false}}}}})}};
  }
  event["sdk"] = {{"name", "halvora.desktop.sentry"}, {"version", kAppVersion}};
  event["contexts"] = {{"os", {{"name", "Linux"}}}};
  std::string payload = event.dump();

  nlohmann::ordered_json header;
  header["event_id"] = event_id;
  header["sent_at"] = timestamp;
  nlohmann::ordered_json item;
  item["type"] = "event";
  // Counts the bytes of the serialized payload, so the same string must be written below, without
  // dumping the event again.
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  (void)dsn;
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// The worker starts inside the initializer list. It is safe to do so only while thread_ stays the
// last member declared, since the mutex, queue and flags are then built before it runs.
SentryClient::SentryClient(Dsn dsn, SentryTransport transport)
    : dsn_(std::move(dsn)), transport_(std::move(transport)), thread_([this] { worker(); }) {}

// Events still queued are dropped, because the worker checks stop_ before the queue; only a send
// already running is waited for. Call flush first when they matter.
SentryClient::~SentryClient() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

HttpPost SentryClient::make_post(const SentryEvent& e) const {
  HttpPost post;
  post.url = dsn_.envelope_url();
  post.headers["Content-Type"] = "application/x-sentry-envelope";
  post.headers["X-Sentry-Auth"] = dsn_.auth_header();
  post.body = build_envelope(dsn_, e, new_event_id(), utc_now());
  return post;
}

void SentryClient::capture_message(const std::string& text) {
  {
    std::lock_guard lk(m_);
    if (stop_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back(SentryEvent{"warning", text, {}, {}});
  }
  // The worker and flush wait on the same condition variable, so waking a single waiter could
  // reach the wrong one.
  cv_.notify_all();
}

void SentryClient::capture_crash(const std::string& type, const std::string& value, std::chrono::milliseconds limit) {
  auto post = make_post(SentryEvent{"fatal", {}, type, value});
  // The limit is enforced through the request's time-out, so it holds only as far as the transport
  // honours it.
  post.timeout = limit;
  try {
    if (transport_) transport_(post);
  } catch (...) {
    // The process is ending anyway; nothing more can be done.
  }
}

bool SentryClient::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  // An empty queue is not enough, as the worker may still be sending the event it took. A failed
  // send counts as finished too, so true does not mean the service accepted everything.
  return cv_.wait_for(lk, limit, [this] { return queue_.empty() && in_flight_ == 0; });
}

void SentryClient::worker() {
  for (;;) {
    SentryEvent e;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      e = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so flush cannot see an empty queue and a zero count
      // while this event is unsent. The lock is then released, which keeps capture_message from
      // waiting on the network.
      ++in_flight_;
    }
    bool ok = false;
    // Building the post is inside the try as well: the JSON dump throws on text that is not valid
    // UTF-8, and an exception leaving the thread would end the process. A failed event is logged
    // and not retried.
    try {
      ok = transport_ && transport_(make_post(e));
    } catch (...) {
      ok = false;
    }
    if (!ok) log::target("halvora_desktop_lib")->debug("crash report was not accepted");
    {
      std::lock_guard lk(m_);
      --in_flight_;
    }
    cv_.notify_all();
  }
}

Result<CrashReportingStart> start_crash_reporting(SentryTransport transport) {
  auto lg = log::target("halvora_desktop_lib");
  const char* raw = std::getenv("HALVORA_SENTRY_DSN");
  if (raw == nullptr || trim_ascii_space(raw).empty()) {
    lg->info("HALVORA_SENTRY_DSN not set; Sentry reporting is disabled");
    return CrashReportingStart::Disabled;
  }
  // The trimmed form only decides whether reporting is on; the value is used as read.
  auto dsn = parse_dsn(raw);
  if (!dsn) return fail("invalid value for DSN: " + dsn.error());
  if (!transport) transport = default_sentry_transport();
  g_client = std::make_shared<SentryClient>(std::move(*dsn), std::move(transport));
  // A shared pointer in the reporter would keep the client alive after stop_crash_reporting resets
  // g_client, and the worker would not be joined there.
  std::weak_ptr<SentryClient> weak = g_client;
  crash::bind_reporter([weak](const std::string& text) {
    if (auto c = weak.lock()) c->capture_message(text);
  });
  auto previous = std::set_terminate(on_terminate);
  // On a repeated start the handler found is on_terminate itself; saving it would lose the one to
  // restore later.
  if (previous != on_terminate) g_previous_terminate = previous;
  lg->info(log::with_fields("Sentry reporting enabled", {{"environment", kSentryEnvironment}}));
  return CrashReportingStart::Enabled;
}

void stop_crash_reporting() {
  // Unbinding first stops new messages from reaching a client about to end. The handler is
  // restored only when a client exists, so a stop without a start leaves the process's handler
  // alone.
  crash::unbind_reporter();
  if (g_client) {
    std::set_terminate(g_previous_terminate);
    g_previous_terminate = nullptr;
  }
  g_client.reset();  // joins the worker, which may be inside the transport
}

}  // namespace halvora::desktop
