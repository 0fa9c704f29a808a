// A streamed GET for large files (the gateway image): the body goes chunk by chunk to the caller
// and is never held whole, redirects are followed to https only, and a connection that sends
// nothing for the stall time is cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "core/net/http_client.hpp"

namespace halvora::net {

inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDownloadStallTimeout{60'000};
inline constexpr unsigned kDownloadMaxRedirects = 10;

struct DownloadOptions {
  // Every download says whom it is made for (see HttpRequest).
  explicit DownloadOptions(Sender for_whom) : sender(for_whom) {}

  Sender sender;
  std::chrono::milliseconds connect_timeout = kDownloadConnectTimeout;  // resolve + TCP + TLS, per hop
  std::chrono::milliseconds stall_timeout = kDownloadStallTimeout;      // longest wait for any byte
  unsigned max_redirects = kDownloadMaxRedirects;
  // The stall time the error text names, when tests shrink stall_timeout (0: stall_timeout itself).
  std::chrono::milliseconds stall_timeout_named{0};
  HeaderList headers;
};

struct DownloadHead {
  unsigned status = 0;
  std::string reason;
  std::optional<std::uint64_t> content_length;
  std::string url;  // after redirects
};

// Called once with the final answer's head; an error ends the download with that text (kind
// Refused). Then called for each piece of the body as it arrives; an error ends it the same way.
using DownloadHeadHandler = std::function<Status(const DownloadHead&)>;
using DownloadChunkHandler = std::function<Status(std::span<const char>)>;

enum class DownloadErrorKind {
  InvalidRequest,  // bad or non-https URL, or a redirect to one
  Connect,         // resolve, TCP, TLS
  Stall,           // nothing arrived for stall_timeout (also while connecting: connect_timeout)
  Transfer,        // the exchange broke
  Refused,         // a handler said stop
  SessionElsewhere,  // the session guard kept the request (its headers) from this server: nothing was sent
};

struct DownloadError {
  DownloadErrorKind kind;
  std::string message;  // an address it names carries no token or key the program knows
};

// Runs on the calling thread (a blocking-pool thread) with a private event loop. Only https URLs are
// fetched; the system's certificate authorities decide (SSL_CERT_FILE points tests at theirs).
Result<DownloadHead, DownloadError> download_blocking(const std::string& url, const DownloadHeadHandler& on_head,
                                                      const DownloadChunkHandler& on_chunk,
                                                      const DownloadOptions& options);

// The absolute URL a Location value names, seen from `base`; nothing when it cannot be formed.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

}  // namespace halvora::net
