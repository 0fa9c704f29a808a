// Crash reports travel over the program's one HTTP client.
#include "core/net/http_client.hpp"
#include "desktop/crash_reporting.hpp"

namespace halvora::desktop {

// The returned function blocks its caller for the request. Only a 2xx status counts as delivered:
// 204 gives true, 404 or a failed request gives false.
SentryTransport default_sentry_transport() {
  return [](const HttpPost& post) {
    net::HttpRequest req(net::Sender::Program);
    req.method = "POST";
    req.url = post.url;
    for (const auto& [k, v] : post.headers) req.headers.emplace_back(k, v);
    req.body = post.body;
    req.max_response_body = 64 * 1024;
    auto r = net::http_request_blocking(std::move(req), post.timeout);
    // The ok() test must precede reading the status.
    return r.ok() && r->status >= 200 && r->status < 300;
  };
}

}  // namespace halvora::desktop
