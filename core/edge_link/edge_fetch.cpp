// edge_fetch: resolve the pinned origin, forward the request without hop-by-hop and credential
// headers, read the whole answer under a cap.
#include "core/edge_link/edge_fetch.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <boost/container/small_vector.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/edge_link/base64.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/net/http_client.hpp"

namespace halvora::core::edge_link {

namespace {

// Never forwarded: they describe this hop (the client frames and addresses the request itself), or
// carry credentials of the embedded web view that the Edge must not see.
constexpr std::array<std::string_view, 10> kDroppedRequestHeaders = {
    "te", "host", "cookie", "upgrade", "trailer", "connection", "keep-alive", "content-length", "transfer-encoding",
    "proxy-authorization"};

void lower_in_place(std::string& s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_method_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::string json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

}  // namespace

namespace {

struct UrlPin {
  std::string fingerprint;
  std::string origin;  // the origin text whose pin it is
};

// The pin that a parsed URL of the required scheme is trusted through.
Result<UrlPin> pin_of(const Url& url, std::string_view required_scheme) {
  if (url.scheme() != required_scheme || !url.username().empty() || !url.password().empty())
    return fail("Edge URL is not allowed");
  // A WebSocket URL is trusted through the pin of the https origin on the same host and port
  // (wss and https share the default port 443).
  std::string key_origin = origin_string(url);
  if (required_scheme == "wss") {
    auto key = Url::parse("https://" + url.host_and_port() + "/");
    if (!key) return fail("Edge URL is not valid");
    key_origin = origin_string(*key);
  }
  auto pin = pinned_fingerprint_for(key_origin);
  if (!pin) return fail("This Edge has no trusted certificate");
  return UrlPin{std::move(*pin), std::move(key_origin)};
}

// Plain http to this computer, without user name or password in the URL.
bool is_local_plain_http(const Url& url) {
  return url.scheme() == "http" && url.username().empty() && url.password().empty() && is_loopback_host(url);
}

// Parses `text` into `url` (where the caller keeps it) and finds the pin it is trusted through.
Result<UrlPin> parse_pinned(std::string_view text, std::string_view required_scheme, std::optional<Url>& url) {
  if (!Url::parse_into(text, url)) return fail("Edge URL is not valid");
  return pin_of(*url, required_scheme);
}

}  // namespace

Result<PinnedEdgeUrl> resolve_pinned_edge_url(std::string_view text, std::string_view required_scheme) {
  std::optional<Url> url;
  auto pin = parse_pinned(text, required_scheme, url);
  if (!pin) return fail(pin.error());
  return PinnedEdgeUrl{std::move(*url), std::move(pin->fingerprint), std::move(pin->origin)};
}

Result<EdgeFetchRequest> edge_fetch_request_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: " + json_type_name(value) + ", expected struct EdgeFetchRequest");
  EdgeFetchRequest out;
  for (const char* key : {"url", "method", "headers"})
    if (!value.contains(key)) return fail(std::string("missing field `") + key + "`");
  auto expect_string = [&](const char* key, std::string& into) -> Status {
    const auto& v = value[key];
    if (!v.is_string()) return fail("invalid type: " + json_type_name(v) + ", expected a string");
    into = v.get<std::string>();
    return {};
  };
  if (auto ok = expect_string("url", out.url); !ok) return fail(ok.error());
  if (auto ok = expect_string("method", out.method); !ok) return fail(ok.error());
  const auto& headers = value["headers"];
  if (!headers.is_array()) return fail("invalid type: " + json_type_name(headers) + ", expected a sequence");
  for (const auto& entry : headers) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string())
      return fail("invalid header entry: expected a tuple of size 2 of strings");
    out.headers.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
  }
  if (value.contains("bodyBase64") && !value["bodyBase64"].is_null()) {
    const auto& body = value["bodyBase64"];
    if (!body.is_string()) return fail("invalid type: " + json_type_name(body) + ", expected a string");
    out.body_base64 = body.get<std::string>();
  }
  return out;
}

namespace {

using SendTask = async::Task<Result<net::HttpResponse, net::HttpError>>;

// Everything up to sending, done outside the coroutine: its frame then holds only what lives across
// the wait, small enough to be recycled from request to request.
Result<SendTask> start_edge_fetch(EdgeFetchRequest& request) {
  // The page's own rules of the session guard apply: plain http on this computer reaches only an
  // Edge's sign-in and its check of a token, and what those answer is bound to the Edge.
  net::HttpRequest out(net::Sender::Page);
  // Parsed once: the request goes to this one.
  if (!Url::parse_into(request.url, out.parsed_url)) return fail("Edge URL is not valid");
  std::string origin;
  Result<EdgeClient> client = fail("Edge URL is not allowed");
  const bool local_plain_http = is_local_plain_http(*out.parsed_url);
  if (local_plain_http) {
    // A local Edge over plain http: no pin, and nothing leaves this computer. Its sign-in goes
    // through here like any other, so its sessions are tied to it too.
    origin = origin_string(*out.parsed_url);
    client = loopback_edge_client();
  } else {
    auto pin = pin_of(*out.parsed_url, "https");
    if (!pin) return fail(pin.error());
    origin = std::move(pin->origin);
    // The pin was read a moment ago: the store is read once per request.
    client = edge_client_for_pin(origin, pin->fingerprint);
  }
  if (!client) return fail(client.error());

  const auto method = ascii_upper(request.method);
  if (!is_method_token(method)) return fail("HTTP method is not valid");

  out.method = method;
  out.url = std::move(request.url);
  out.max_response_body = kMaxEdgeResponseBody;
  out.response_body_base64 = true;  // the page wants base64: encoded as it arrives, never held raw
  for (auto& [name, value] : request.headers) {
    const auto lowered = ascii_lower(name);
    bool dropped = false;
    for (auto d : kDroppedRequestHeaders) dropped |= lowered == d;
    if (!dropped) out.headers.emplace_back(std::move(name), std::move(value));
  }
  if (request.body_base64) {
    if (request.body_base64->size() > kMaxRequestBodyBase64) return fail("Request body is too large");
    auto body = base64_decode(*request.body_base64);
    if (!body) return fail("Request body is not valid");
    out.body = std::move(*body);
  }
  // The client's task holds the client and the request from here on; it starts when awaited.
  return (*client)->send(std::move(out));
}

Result<EdgeFetchResponse> edge_fetch_answer(Result<net::HttpResponse, net::HttpError>&& response) {
  if (!response) {
    const auto& e = response.error();
    // The page shows its own panel for this answer (and the pin refusal noted the change already).
    if (e.kind == net::HttpErrorKind::Tls && e.certificate == net::CertificateRefusal::Changed)
      return fail(std::string(kTrustChangedText));
    if (e.kind == net::HttpErrorKind::BodyTooLarge) return fail("Edge response is too large");
    if (e.kind == net::HttpErrorKind::BodyRead) return fail("Cannot read the Edge response: " + e.message);
    if (e.kind == net::HttpErrorKind::SessionElsewhere || e.kind == net::HttpErrorKind::NotAllowed)
      return fail("Edge request not sent: " + e.message);
    // The Edge answered a sign-in whose token may not be its own: the answer is dropped.
    if (e.kind == net::HttpErrorKind::SessionRefused) return fail(e.message);
    return fail("Edge request failed: " + e.message);
  }
  EdgeFetchResponse answer;
  answer.status = response->status;
  answer.status_text = std::string(net::standard_reason_phrase(response->status));
  answer.headers = page_response_headers(std::move(response->headers));
  answer.body_base64 = std::move(response->body);
  return answer;
}

}  // namespace

async::Task<Result<EdgeFetchResponse>> edge_fetch(EdgeFetchRequest request) {
  auto started = start_edge_fetch(request);
  if (!started) co_return fail(started.error());
  auto response = co_await std::move(*started);
  co_return edge_fetch_answer(std::move(response));
}

std::vector<std::pair<std::string, std::string>> page_response_headers(
    std::vector<std::pair<std::string, std::string>> headers) {
  // Each kept header gets the place of the first header of its name, and a stable sort on it groups
  // them without copying a string; answers whose names come grouped already (nearly all) skip it.
  // Per kept header: index of the first kept header of its name (on the stack for the usual few).
  boost::container::small_vector<std::size_t, 16> first;
  std::size_t kept = 0;
  std::map<std::string_view, std::size_t> seen;  // used only for many headers
  constexpr std::size_t kLinearScan = 32;
  bool grouped = true;
  first.reserve(headers.size());
  for (std::size_t index = 0; index < headers.size(); ++index) {
    lower_in_place(headers[index].first);
    if (headers[index].first == "set-cookie" || !is_visible_ascii_or_tab(headers[index].second)) continue;
    if (kept != index) headers[kept] = std::move(headers[index]);
    const std::string& name = headers[kept].first;
    std::size_t at = kept;
    if (headers.size() <= kLinearScan) {
      for (std::size_t i = 0; i < kept; ++i)
        if (headers[i].first == name) {
          at = first[i];
          break;
        }
    } else {
      at = seen.try_emplace(name, kept).first->second;
    }
    // Still grouped while each header starts a new name or repeats the one just before it.
    grouped = grouped && (at == kept || first.back() == at);
    first.push_back(at);
    ++kept;
  }
  headers.resize(kept);
  if (grouped) return headers;
  std::vector<std::size_t> order(kept);
  for (std::size_t i = 0; i < kept; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(kept);
  for (auto i : order) sorted.push_back(std::move(headers[i]));
  return sorted;
}

namespace {

// A JSON string as nlohmann writes it with ensure_ascii: plain text copied as it stands, anything
// else (quotes, backslashes, control and non-ASCII characters) through nlohmann's own escaper.
void append_json_string(std::string& out, std::string_view s) {
  if (json_string_needs_no_escaping(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(s)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> edge_fetch_response_text(EdgeFetchResponse response) {
  using namespace std::string_view_literals;
  std::size_t size = 64 + response.status_text.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 8;
  std::string head;
  head.reserve(size);
  head += R"({"status":)"sv;
  head += std::to_string(response.status);
  head += R"(,"statusText":)"sv;
  append_json_string(head, response.status_text);
  head += R"(,"headers":[)"sv;
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    head += first ? "["sv : ",["sv;
    first = false;
    append_json_string(head, name);
    head += ',';
    append_json_string(head, value);
    head += ']';
  }
  head += R"(],"bodyBase64":")"sv;
  std::vector<std::string> pieces;
  pieces.reserve(3);
  pieces.push_back(std::move(head));
  pieces.push_back(std::move(response.body_base64));
  pieces.emplace_back("\"}");
  return pieces;
}

}  // namespace halvora::core::edge_link
