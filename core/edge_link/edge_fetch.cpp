// edge_fetch: resolve the pinned origin, forward the request without hop-by-hop and credential
// headers, read the whole answer under a cap.
#include "core/edge_link/edge_fetch.hpp"

#include <array>
#include <map>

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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

Result<PinnedEdgeUrl> resolve_pinned_edge_url(std::string_view text, std::string_view required_scheme) {
  auto parsed = Url::parse(text);
  if (!parsed) return fail("Edge URL is not valid");
  Url url = std::move(parsed).value();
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
  return PinnedEdgeUrl{std::move(url), std::move(*pin), std::move(key_origin)};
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

async::Task<Result<EdgeFetchResponse>> edge_fetch(EdgeFetchRequest request) {
  auto resolved = resolve_pinned_edge_url(request.url, "https");
  if (!resolved) co_return fail(resolved.error());
  // The pin was read a moment ago by the resolution: the store is read once per request.
  auto client = edge_client_for_pin(resolved->origin, resolved->fingerprint);
  if (!client) co_return fail(client.error());

  const auto method = ascii_upper(request.method);
  if (!is_method_token(method)) co_return fail("HTTP method is not valid");

  net::HttpRequest out;
  out.method = method;
  out.url = resolved->url.href();
  out.parsed_url = std::move(resolved->url);  // parsed once
  out.max_response_body = kMaxEdgeResponseBody;
  out.response_body_base64 = true;  // the page wants base64: encoded as it arrives, never held raw
  for (auto& [name, value] : request.headers) {
    const auto lowered = ascii_lower(name);
    bool dropped = false;
    for (auto d : kDroppedRequestHeaders) dropped |= lowered == d;
    if (!dropped) out.headers.emplace_back(std::move(name), std::move(value));
  }
  if (request.body_base64) {
    if (request.body_base64->size() > kMaxRequestBodyBase64) co_return fail("Request body is too large");
    auto body = base64_decode(*request.body_base64);
    if (!body) co_return fail("Request body is not valid");
    out.body = std::move(*body);
  }

  auto response = co_await (*client)->send(std::move(out));
  if (!response) {
    const auto& e = response.error();
    if (e.message.find("does not match the pin") != std::string::npos) co_return fail(std::string(kTrustChangedText));
    if (e.kind == net::HttpErrorKind::BodyTooLarge) co_return fail("Edge response is too large");
    if (e.kind == net::HttpErrorKind::BodyRead) co_return fail("Cannot read the Edge response: " + e.message);
    co_return fail("Edge request failed: " + e.message);
  }

  EdgeFetchResponse answer;
  answer.status = response->status;
  answer.status_text = std::string(net::standard_reason_phrase(response->status));
  // Names in order of first appearance, all values of one name together; cookies and values that
  // are not plain visible ASCII are never handed to the page.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [name, value] : response->headers) {
    auto lowered = ascii_lower(name);
    if (lowered == "set-cookie" || !is_visible_ascii_or_tab(value)) continue;
    auto [it, inserted] = values.try_emplace(lowered);
    if (inserted) order.push_back(lowered);
    it->second.push_back(std::move(value));
  }
  for (const auto& name : order)
    for (auto& value : values[name]) answer.headers.emplace_back(name, std::move(value));
  answer.body_base64 = std::move(response->body);
  co_return answer;
}

nlohmann::ordered_json edge_fetch_response_json(EdgeFetchResponse response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["statusText"] = response.status_text;
  auto headers = nlohmann::ordered_json::array();
  for (auto& [name, value] : response.headers) headers.push_back({std::move(name), std::move(value)});
  out["headers"] = std::move(headers);
  out["bodyBase64"] = std::move(response.body_base64);
  return out;
}

}  // namespace halvora::core::edge_link
