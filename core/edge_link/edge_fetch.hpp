// One HTTP exchange of the web interface with a pinned Edge, carried natively.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/edge_link/url.hpp"

namespace halvora::core::edge_link {

inline constexpr std::size_t kMaxRequestBodyBase64 = 22'369'625;  // 16 MiB of bytes, encoded
inline constexpr std::size_t kMaxEdgeResponseBody = std::size_t{64} << 20;
inline constexpr std::string_view kTrustChangedText = "edge-trust:changed";

struct EdgeFetchRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body_base64;
};

struct EdgeFetchResponse {
  unsigned status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body_base64;
};

struct PinnedEdgeUrl {
  Url url;
  std::string fingerprint;
  std::string origin;  // the origin text whose pin it is (for wss: that of the https origin)
};

// A URL of the required scheme ("https" or "wss") whose https origin on the same host and port has a pin.
Result<PinnedEdgeUrl> resolve_pinned_edge_url(std::string_view text, std::string_view required_scheme);

// Reads the command argument; a wrong shape is described for the argument error.
Result<EdgeFetchRequest> edge_fetch_request_from_json(const nlohmann::json& value);

async::Task<Result<EdgeFetchResponse>> edge_fetch(EdgeFetchRequest request);

// The Edge's answer headers as the page gets them: names lower-cased, in order of first appearance
// with all values of one name together; cookies and values that are not plain visible ASCII left out.
std::vector<std::pair<std::string, std::string>> page_response_headers(
    std::vector<std::pair<std::string, std::string>> headers);

// The answer as the page gets it: compact JSON text {"status":..,"statusText":..,"headers":[[name,
// value],..],"bodyBase64":..} with the keys in this order, in ASCII (what nlohmann's dump with
// ensure_ascii writes, invalid UTF-8 replaced), as pieces whose concatenation is the text. The body,
// base64 and so in need of no escaping, is a piece of its own, moved there: a large answer is never
// copied, nor built as a JSON tree, on its way to the page.
std::vector<std::string> edge_fetch_response_text(EdgeFetchResponse response);

}  // namespace halvora::core::edge_link
