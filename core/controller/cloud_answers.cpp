// The cloud's answers and request bodies, read and written without I/O.
#include <algorithm>

#include "base/json.hpp"
#include "core/controller/cloud_calls.hpp"
#include "core/edge_link/unicode_space.hpp"

namespace halvora::core::controller {

namespace {

using Json = nlohmann::json;
constexpr JsonLimits kAnswerLimits{kCloudAnswerMaxBytes};

// Changes a to z only, independent of the locale; the bytes of non-ASCII UTF-8 text pass through
// untouched. ascii_lower is its mirror.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = edge_link::trim_unicode_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The answer as JSON, or nothing when it is not JSON (or was too large to read).
namespace {

// An absent body and one that does not parse give the same result, so callers report an over-long
// answer as "not JSON" too.
std::optional<Json> answer_json(std::optional<std::string_view> body) {
  if (!body) return std::nullopt;
  auto doc = parse_json_bounded(*body, kAnswerLimits);
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

struct CallableError {
  std::string status;   // upper case
  std::string message;
};

// The "error" member of a callable function's answer, whatever its type.
std::optional<CallableError> callable_error(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("error");
  if (it == doc.end()) return std::nullopt;
  // From here the answer counts as an error even if nothing more can be read from it. A status or
  // message that is missing or not a string stays empty.
  CallableError e;
  if (it->is_object()) {
    auto s = it->find("status");
    if (s != it->end() && s->is_string()) e.status = ascii_upper(s->get<std::string>());
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) e.message = m->get<std::string>();
  }
  return e;
}

// A callable function's request: the arguments under "data".
std::string callable_request(Json data) {
  Json body = Json::object();
  body["data"] = std::move(data);
  return body.dump();
}

// The member `name` of the answer's "result" object, when both are there.
const Json* result_member(const Json& doc, const char* name) {
  // The pointer leads into `doc` and is valid only as long as that document lives. Each level is
  // checked for its type first, so an answer of another shape gives null instead of an exception.
  if (!doc.is_object()) return nullptr;
  auto result = doc.find("result");
  if (result == doc.end() || !result->is_object()) return nullptr;
  auto m = result->find(name);
  return m == result->end() ? nullptr : &*m;
}

}  // namespace

CloudTarget cloud_target_of(const std::optional<BleServiceConfig>& config) {
  CloudTarget t{std::nullopt, std::string(kDefaultCloudRegion)};
  if (!config) return t;
  // A blank project id becomes no project, which build_proof_client refuses; a blank region keeps
  // the default set above.
  t.project_id = trimmed_non_empty(config->storage_target.project_id);
  if (auto r = trimmed_non_empty(config->storage_target.region)) t.region = *r;
  return t;
}

// Collects six bits per character and puts out a byte whenever eight are there. "TWE=" loses its
// "=", then T (19) and W (22) make 1238 with 12 bits: 1238 >> 4 is 77 and 6 stays behind. E (4)
// makes 388 with 10 bits: 388 >> 2 is 97, and 0 stays behind.
std::optional<std::vector<std::uint8_t>> decode_base64_standard(std::string_view text) {
  std::string_view t = edge_link::trim_unicode_space(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  std::vector<std::uint8_t> out;
  out.reserve(t.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : t) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      // Keeps only the bits not yet put out, so `bits` stays small however long the text is and
      // the test after the loop sees just the remainder.
      bits &= (1u << count) - 1;
    }
  }
  // Six bits left over mean a lone last character, too little for a byte. Two or four left over
  // are normal padding bits and must be zero: "TWF" would leave 1 and is refused, so each byte
  // sequence has just one accepted spelling apart from the "=" signs and outer white space.
  if (count == 6 || bits != 0) return std::nullopt;
  return out;
}

std::string encode_base64_standard(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes remain; the missing ones count as zero bits and their characters become "=".
  // The single byte 77 gives the indices 19 and 16, so "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Takes the part between the first and second dot, or all after the first dot when there is no
// second. The signature is not checked, so the result is only what the token says of itself.
std::optional<std::string> user_id_from_access_token(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  const std::string_view t = edge_link::trim_unicode_space(*token);
  const auto dot = t.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = t.substr(dot + 1);
  if (auto end = payload.find('.'); end != std::string_view::npos) payload = payload.substr(0, end);
  std::string standard(payload);
  // Token payloads use the URL-safe alphabet, while the decoder below accepts only "+" and "/".
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  auto bytes = decode_base64_standard(standard);
  if (!bytes) return std::nullopt;
  auto doc = parse_json_bounded(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                JsonLimits{kCloudAnswerMaxBytes});
  if (!doc || !doc->is_object()) return std::nullopt;
  // A "user_id" that is missing, not a string or blank does not end the search; "sub" is tried
  // next.
  for (const char* name : {"user_id", "sub"}) {
    auto it = doc->find(name);
    if (it == doc->end() || !it->is_string()) continue;
    const auto v = edge_link::trim_unicode_space(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> callable_error_status(std::optional<std::string_view> body) {
  auto doc = answer_json(body);
  if (!doc) return std::nullopt;
  auto e = callable_error(*doc);
  if (!e) return std::nullopt;
  // May be an empty string: the answer was an error but named no status word. Nothing at all means
  // it was no error answer.
  return e->status;
}

std::string proof_request_body(std::span<const std::uint8_t> nonce, std::string_view serial_text) {
  Json data = Json::object();
  data["nonce"] = encode_base64_standard(nonce);
  data["serial"] = std::string(serial_text);
  return callable_request(std::move(data));
}

// Checks from the most telling to the least: the callable's own error first, then the HTTP status,
// then the proof. An error member therefore decides even in an answer with HTTP 200, and a 403
// that carries PERMISSION_DENIED becomes AccessDenied rather than a bare "HTTP 403".
Result<Proof, CloudAuthError> decode_proof_answer(unsigned status, std::optional<std::string_view> body) {
  using C = CloudAuthError;
  auto doc = answer_json(body);
  if (!doc) return fail(C{C::Refused{"HTTP " + std::to_string(status) + ": not JSON"}});
  if (auto e = callable_error(*doc)) {
    if (e->status == "FAILED_PRECONDITION") return fail(C{C::KeyNotProvisioned{}});
    if (e->status == "PERMISSION_DENIED") return fail(C{C::AccessDenied{}});
    // These two words report a passing outage of the function, so they are treated like a failed
    // connection and not as a refusal.
    if (e->status == "UNAVAILABLE" || e->status == "DEADLINE_EXCEEDED") return fail(C{C::Unreachable{e->message}});
    return fail(C{C::Refused{e->status + ": " + e->message}});
  }
  if (status < 200 || status > 299) return fail(C{C::Refused{"HTTP " + std::to_string(status)}});
  std::optional<std::vector<std::uint8_t>> proof;
  if (const Json* p = result_member(*doc, "proof"); p && p->is_string())
    proof = decode_base64_standard(p->get_ref<const std::string&>());
  if (!proof) return fail(C{C::Refused{"answer carried no proof"}});
  // The copy below writes into a fixed array of 16 bytes, so the length has to be settled before
  // it.
  if (proof->size() != 16) return fail(C{C::Refused{"proof is " + std::to_string(proof->size()) + " bytes"}});
  Proof out;
  std::copy(proof->begin(), proof->end(), out.begin());
  return out;
}

std::string claim_request_body(const ClaimRequest& r) {
  Json data = Json::object();  // nlohmann's object keeps its members in name order
  if (auto v = trimmed_non_empty(r.claim_token)) data["claimToken"] = *v;
  if (auto v = trimmed_non_empty(r.dev_eui)) data["devEui"] = *v;
  // The device id and serial are sent as they stand, even when blank; only the optional members
  // are trimmed, and left out when nothing remains.
  data["deviceId"] = r.device_id;
  data["serial"] = r.serial;
  if (auto v = trimmed_non_empty(r.timezone)) data["timezone"] = *v;
  return callable_request(std::move(data));
}

// Follows the same order as decode_proof_answer: JSON, callable error, HTTP status, then the
// result.
Result<void, ClaimError> decode_claim_answer(unsigned status, std::optional<std::string_view> body) {
  using C = ClaimError;
  auto doc = answer_json(body);
  if (!doc) return fail(C{C::Refused{"HTTP " + std::to_string(status) + ": not JSON"}});
  if (auto e = callable_error(*doc)) {
    if (e->status == "UNAVAILABLE" || e->status == "DEADLINE_EXCEEDED") return fail(C{C::Unreachable{e->message}});
    if (e->status == "PERMISSION_DENIED") {
      // rfind with position 0 can match only at the start, so this is a prefix test, made without
      // regard to ASCII case. The server's wording is all that sets this case apart from other
      // denials; with any other text the answer becomes Denied and carries the message.
      if (!e->message.empty() && ascii_lower(e->message).rfind("press the controller's pairing button", 0) == 0)
        return fail(C{C::PairingButtonRequired{}});
      return fail(C{C::Denied{e->message}});
    }
    return fail(C{C::Refused{e->status + ": " + e->message}});
  }
  if (status < 200 || status > 299) return fail(C{C::Refused{"HTTP " + std::to_string(status)}});
  // Only the JSON value true counts; a "success" of 1 or "true" falls through to the refusal.
  if (const Json* s = result_member(*doc, "success"); s && s->is_boolean() && s->get<bool>()) return {};
  return fail(C{C::Refused{"answer did not report success"}});
}

}  // namespace halvora::core::controller
