// Crash reporting to a Sentry service: message events at warning level and crash events for
// uncaught exceptions and std::terminate, sent as envelopes over HTTP.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace halvora::desktop {

inline constexpr const char* kAppVersion = "5.5.2";
inline constexpr const char* kSentryEnvironment = "production";

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string host;        // as written, IPv6 in brackets
  std::string port;        // empty when absent
  std::string path;        // between host and project id, "" or "/x/y"
  std::string project_id;

  std::string envelope_url() const;
  std::string auth_header() const;  // value of X-Sentry-Auth
};

// Parses a reporting address such as "https://key@o1.ingest.example/42".
Result<Dsn> parse_dsn(std::string_view text);

struct SentryEvent {
  std::string level;         // "warning", "fatal"
  std::string message;       // message events
  std::string exception_type;   // crash events
  std::string exception_value;
};

// The envelope body: header line, item header line, event payload.
std::string build_envelope(const Dsn& dsn, const SentryEvent& event, const std::string& event_id,
                           const std::string& timestamp);

struct HttpPost {
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::milliseconds timeout{5000};
};
// Sends the request and tells whether the service accepted it (2xx).
using SentryTransport = std::function<bool(const HttpPost&)>;

class SentryClient {
 public:
  SentryClient(Dsn dsn, SentryTransport transport);
  ~SentryClient();

  // Queues a message event; never waits for the network.
  void capture_message(const std::string& text);
  // Sends a crash event and waits for it up to `limit` (the process is about to end).
  void capture_crash(const std::string& type, const std::string& value, std::chrono::milliseconds limit);
  // Waits until the queue is empty, at most `limit`. True when everything was handed over.
  bool flush(std::chrono::milliseconds limit);

 private:
  void worker();
  HttpPost make_post(const SentryEvent& e) const;

  Dsn dsn_;
  SentryTransport transport_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<SentryEvent> queue_;
  std::size_t in_flight_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Reads HALVORA_SENTRY_DSN and starts reporting when it is not blank: binds the process-wide hub and
// installs the terminate handler. An address that does not parse is returned as
// "invalid value for DSN: <reason>". `transport` defaults to the program's HTTP client.
enum class CrashReportingStart { Disabled, Enabled };
Result<CrashReportingStart> start_crash_reporting(SentryTransport transport = {});

// Unbinds the hub and ends the client, waiting for its worker (a send in progress ends within its
// time-out). Whoever started reporting and ends the process by returning from main (tests) calls it
// first: the worker must not outlive the libraries it sends with, which clean up at exit.
void stop_crash_reporting();

// The HTTP transport of the program.
SentryTransport default_sentry_transport();

}  // namespace halvora::desktop
