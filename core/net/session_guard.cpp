#include "core/net/session_guard.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/edge_link/base64.hpp"
#include "core/edge_link/endpoint.hpp"

#ifndef HALVORA_CLOUD_FUNCTIONS_DOMAIN
#error "HALVORA_CLOUD_FUNCTIONS_DOMAIN must be set by the build"
#endif

namespace halvora::net {

namespace {

using core::edge_link::Url;

// The Edge's sign-in and its check of a bearer token: a successful answer tells which Edge issued the
// session's token.
constexpr std::string_view kSignInPath = "/auth/v1/token";
constexpr std::string_view kUserPath = "/auth/v1/user";
// A sign-in answer is a small JSON object; a larger one is not handed on.
constexpr std::size_t kMaxSignInAnswerBytes = 64 * 1024;

constexpr std::string_view kLocalPlainHttpText =
    "plain http on this computer reaches only an Edge's sign-in (POST /auth/v1/token) and its check of a token "
    "(GET /auth/v1/user)";
constexpr std::string_view kCloudTokenToEdgeText =
    "it carries the access token of the Halvora cloud, which goes to no Edge";
constexpr std::string_view kCloudTokenElsewhereText =
    "it carries the access token of the Halvora cloud, which goes to no other server";
constexpr std::string_view kRetiredSessionText = " that is no longer confirmed on this computer; sign in to it again";
constexpr std::string_view kSignInTooLargeText =
    "This sign-in is not used: the Edge's answer is too large to be read for its access token.";

bool ends_with_label(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_cloud_url(const Url& url) {
  if (url.scheme() != "https") return false;
  const auto host = url.host();
  return host && ends_with_label(*host, cloud_functions_domain());
}

bool is_plain_loopback(const Url& url) {
  return (url.scheme() == "http" || url.scheme() == "ws") && core::edge_link::is_loopback_host(url);
}

bool is_sign_in(const Outgoing& o, const std::string& path) { return o.method == "POST" && path == kSignInPath; }
bool is_token_check(const Outgoing& o, const std::string& path) { return o.method == "GET" && path == kUserPath; }

// The token of an Authorization value "Bearer T" (the scheme in any letter case), or nothing.
std::optional<std::string_view> bearer_token_of(std::string_view value) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !is_space(value[kScheme.size()])) return std::nullopt;
  if (ascii_lower(value.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  value.remove_prefix(kScheme.size());
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> bearer_of(const Outgoing& o) {
  for (const auto& [name, value] : o.headers) {
    if (ascii_lower(name) != "authorization") continue;
    if (auto token = bearer_token_of(value)) return std::string(*token);
  }
  return std::nullopt;
}

// Whether a header is the Host header naming the request's own host (and port): left aside as the
// URL's host is.
bool is_own_host_header(const Url& url, std::string_view name, std::string_view value) {
  if (ascii_lower(name) != "host") return false;
  const auto host = url.host();
  return value == url.host_and_port() || (host && value == *host);
}

// Calls `visit(text)` for each part of a request the server receives, its host aside: a session is no
// host name, and a server's own name in a request to it tells nobody else anything.
template <class Visit>
bool for_each_carried_text(const Outgoing& o, const std::string& path, Visit&& visit) {
  const auto& url = o.url;
  for (std::string_view text : {std::string_view(o.method), std::string_view(url.username()),
                                std::string_view(url.password()), std::string_view(path)})
    if (visit(text)) return true;
  if (url.query() && visit(*url.query())) return true;
  if (url.fragment() && visit(*url.fragment())) return true;
  for (const auto& [name, value] : o.headers) {
    if (visit(name)) return true;
    if (!is_own_host_header(url, name, value) && visit(value)) return true;
  }
  for (const auto& protocol : o.protocols)
    if (visit(protocol)) return true;
  return false;
}

bool is_socket(const Url& url) { return url.scheme() == "wss" || url.scheme() == "ws"; }

bool is_two_hundred(unsigned status) { return status >= 200 && status <= 299; }

// The process's records: the sessions Edges issued, the tokens handed over as the cloud's (tied to
// kCloudSessionOrigin), the tokens and keys sent and where to, and the keys known as Edges'.
constexpr std::string_view kCloudSessionOrigin = kCloudServer;

SessionIssuerTable& issuers() {
  static SessionIssuerTable table;
  return table;
}

SessionIssuerTable& cloud_sessions() {
  static SessionIssuerTable table;
  return table;
}

SessionIssuerTable& sent_tokens() {
  static SessionIssuerTable table;
  return table;
}

SessionIssuerTable& edge_keys() {
  static SessionIssuerTable table;
  return table;
}

// The origin the guard ties tokens to for `url`: its own for http and https, the https (http) one of
// the same host and port for wss (ws).
std::string guard_origin(const Url& url) {
  const auto& scheme = url.scheme();
  if (scheme == "wss" || scheme == "ws") {
    if (auto same = Url::parse(std::string(scheme == "wss" ? "https://" : "http://") + url.host_and_port() + "/"))
      return core::edge_link::origin_string(*same);
  }
  return core::edge_link::origin_string(url);
}

// The role a JSON Web Token names in its claims ("anon", "service_role", "authenticated"), or
// nothing when the text is no such token or names none.
std::optional<std::string> jwt_role(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string b64(token.substr(first + 1, second - first - 1));
  for (char& c : b64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  auto claims = core::edge_link::base64_decode(b64);
  if (!claims) return std::nullopt;
  auto doc = parse_json_bounded(*claims, JsonLimits{claims->size()});
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto role = doc->find("role");
  if (role == doc->end() || !role->is_string()) return std::nullopt;
  return role->get<std::string>();
}

// What a claim's refusal says a text is that is no session.
std::string what_it_is(const NotASession& no) {
  switch (no.kind) {
    case NotASession::Kind::CloudToken:
      return {};  // said in words of its own
    case NotASession::Kind::EdgeKey:
      if (no.server == kSeveralServers) return "a key of an Edge, which is never a session";
      return "the key of the Edge at " + no.server + ", which is never a session";
    case NotASession::Kind::KeyToken:
      return "a key (a JSON Web Token of role " + no.server + "), which is never a session";
    case NotASession::Kind::Retired:
      return "a session that " + no.server + " issued under a certificate that is no longer confirmed on this computer";
    case NotASession::Kind::IssuedElsewhere:
      return "a session that " + no.server + " issued";
    case NotASession::Kind::SentElsewhere:
      return "a key or session that Halvora Desktop sent to " +
             (no.server == kSeveralServers ? std::string("other servers") : no.server);
  }
  return {};
}

// A refusal's words: "This sign-in is not used: the Edge answered with <what>." or "This token check
// is not used: the token is <what>."
std::string answered_with(Claim claim, std::string_view what) {
  if (claim == Claim::SignIn) return "This sign-in is not used: the Edge answered with " + std::string(what) + ".";
  return "This token check is not used: the token is " + std::string(what) + ".";
}

// A sign-in's words (kSessionIssuersFullText, kShortSessionTokenText, ...) as a token check's.
std::string for_claim(Claim claim, std::string_view sign_in_words) {
  if (claim == Claim::SignIn) return std::string(sign_in_words);
  constexpr std::string_view kSignIn = "This sign-in is not used: ", kAnswered = "the Edge answered with ";
  std::string_view reason = sign_in_words.substr(kSignIn.size());
  if (reason.starts_with(kAnswered)) return answered_with(claim, reason.substr(kAnswered.size(), reason.size() - kAnswered.size() - 1));
  return "This token check is not used: " + std::string(reason);
}

}  // namespace

std::string_view cloud_functions_domain() { return HALVORA_CLOUD_FUNCTIONS_DOMAIN; }

Result<Admission, GuardStop> admit(const Outgoing& o) {
  const std::string origin = guard_origin(o.url);
  const std::string path = o.url.pathname();
  // The server as the records name it: the cloud's hosts are one server.
  const std::string_view here = is_cloud_url(o.url) ? kCloudSessionOrigin : std::string_view(origin);
  const bool page = o.sender == Sender::Page;
  if (page && is_plain_loopback(o.url) && !is_sign_in(o, path) && !is_token_check(o, path))
    return fail(GuardStop{GuardStop::Kind::NotAllowed, std::string(kLocalPlainHttpText)});

  const auto& issued = issuers();
  const auto& cloud = cloud_sessions();
  std::optional<std::string> stopped;
  if (!issued.empty() || !cloud.empty()) {
    for_each_carried_text(o, path, [&](std::string_view text) {
      if (auto held = issued.held_elsewhere(here, {text})) {
        if (held->retired)
          stopped = "the session was issued under a certificate of " + held->server + std::string(kRetiredSessionText);
        else
          stopped = "the session was issued by " + held->server + " and is not sent to " + origin;
        return true;
      }
      if (cloud.issued_elsewhere(here, text)) {
        stopped = std::string(page ? kCloudTokenToEdgeText : kCloudTokenElsewhereText);
        return true;
      }
      return false;
    });
  }
  if (stopped) return fail(GuardStop{GuardStop::Kind::SessionElsewhere, std::move(*stopped)});

  // The keys and sessions that go out are known as this server's from now on: no other server may
  // claim them. Keys travel in headers, and in a socket's URL or subprotocols (a page cannot give a
  // socket headers); paths and queries of plain requests name records, not keys, and are left out.
  // The bearer of the page's check of a token is the server's only once it says so (claim_session).
  // A full record refuses every claim instead.
  auto& sent = sent_tokens();
  auto record = [&](std::string_view text) {
    for_each_token_run(text, [&](std::string_view run) {
      sent.note_sent(run, here);
      return false;
    });
  };
  const bool token_check = page && is_token_check(o, path);
  for (const auto& [name, value] : o.headers) {
    record(name);
    if (is_own_host_header(o.url, name, value)) continue;
    if (!(token_check && ascii_lower(name) == "authorization")) record(value);
  }
  record(o.url.username());
  record(o.url.password());
  if (is_socket(o.url) && o.url.query()) record(*o.url.query());
  for (const auto& protocol : o.protocols) record(protocol);

  Admission admission;
  if (page && (is_sign_in(o, path) || is_token_check(o, path))) {
    if (is_sign_in(o, path)) {
      admission.origin_ = origin;
    } else if (auto bearer = bearer_of(o)) {
      admission.origin_ = origin;
      admission.bearer_ = std::move(*bearer);
    }
  }
  return admission;
}

std::optional<std::string> Admission::on_answer(unsigned status, std::string_view body, bool body_base64,
                                                std::string_view certificate) const {
  if (origin_.empty() || !is_two_hundred(status)) return std::nullopt;
  if (!bearer_.empty()) return claim_session(bearer_, origin_, Claim::TokenCheck, certificate);
  const std::size_t cap = body_base64 ? core::edge_link::base64_encoded_size(kMaxSignInAnswerBytes) : kMaxSignInAnswerBytes;
  if (body.size() > cap) return std::string(kSignInTooLargeText);
  std::string decoded;
  if (body_base64) {
    auto raw = core::edge_link::base64_decode(body);
    if (!raw) return std::string(kUnreadableSignInText);
    decoded = std::move(*raw);
    body = decoded;
  }
  // The page reads the answer with a more forgiving reader (lone surrogates, bytes that are no
  // UTF-8, any depth, a key given twice): an answer this reader does not take whole may name a token
  // for the page that nothing here saw, and goes nowhere.
  // An empty answer names nothing for either reader.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  JsonLimits limits{kMaxSignInAnswerBytes};
  limits.refuse_duplicate_keys = true;
  auto doc = parse_json_bounded(body, limits);
  if (!doc) return std::string(kUnreadableSignInText);
  if (!doc->is_object()) return std::nullopt;
  const auto token = doc->find("access_token");
  if (token == doc->end() || !token->is_string()) return std::nullopt;
  return claim_session(token->get_ref<const std::string&>(), origin_, Claim::SignIn, certificate);
}

std::optional<NotASession> judge_session(std::string_view text, std::string_view server) {
  using K = NotASession::Kind;
  const bool for_cloud = server == kCloudServer;
  std::optional<NotASession> found;
  // The first token standing whole in the text (the text itself, when it is one) that `what` names.
  auto first = [&](auto&& what) {
    for_each_token_run(text, [&](std::string_view token) {
      found = what(token);
      return found.has_value();
    });
    return found;
  };
  // The cloud's token is no Edge's.
  if (!for_cloud && !cloud_sessions().empty() && first([](std::string_view token) -> std::optional<NotASession> {
        if (cloud_sessions().issuer(token)) return NotASession{K::CloudToken, {}};
        return std::nullopt;
      }))
    return found;
  // Keys: known as an Edge's, or saying so themselves.
  if (first([](std::string_view token) -> std::optional<NotASession> {
        if (auto edge = edge_keys().issuer(token)) return NotASession{K::EdgeKey, std::move(*edge)};
        if (auto role = jwt_role(token); role && (*role == "anon" || *role == "service_role"))
          return NotASession{K::KeyToken, std::move(*role)};
        return std::nullopt;
      }))
    return found;
  // Another server's session, or a retired one (its own Edge's too).
  if (auto held = issuers().held_elsewhere(server, {text}))
    return NotASession{held->retired ? K::Retired : K::IssuedElsewhere, std::move(held->server)};
  // What went to another server: the cloud's when it went to the cloud.
  if (auto sent = sent_tokens().held_elsewhere(server, {text})) {
    if (sent->server == kCloudSessionOrigin) return NotASession{K::CloudToken, {}};
    return NotASession{K::SentElsewhere, std::move(sent->server)};
  }
  return std::nullopt;
}

std::optional<std::string> claim_session(std::string_view token, std::string_view origin, Claim claim,
                                         std::string_view certificate) {
  if (token.empty() || origin.empty()) return std::nullopt;
  if (token.size() < kMinSessionTokenLength) return for_claim(claim, kShortSessionTokenText);
  if (!is_whole_token(token)) return for_claim(claim, kNotATokenText);
  if (auto no = judge_session(token, origin)) {
    if (no->kind == NotASession::Kind::CloudToken) return for_claim(claim, kCloudTokenClaimedText);
    return answered_with(claim, what_it_is(*no));
  }
  // Past the ceiling of that record, what went out is no longer known: nothing can be vouched for.
  if (sent_tokens().full()) return for_claim(claim, kSentTokensFullText);
  if (!issuers().bind(token, origin, certificate)) return for_claim(claim, kSessionIssuersFullText);
  // Answered under a certificate that is no longer the Edge's confirmed one (its pin changed while
  // the answer was on its way): bound retired, so that it goes nowhere, and not handed on.
  if (auto bound = issuers().binding(token); bound && bound->retired) return for_claim(claim, kRetiredAnswerText);
  return std::nullopt;
}

void note_confirmed_certificate(std::string_view origin, std::optional<std::string_view> fingerprint) {
  issuers().confirm_certificate(origin, fingerprint);
}

std::optional<std::string> session_issuer(std::string_view token) { return issuers().issuer(token); }

std::optional<IssuedSession> issued_session(std::string_view token) {
  auto bound = issuers().binding(token);
  if (!bound) return std::nullopt;
  return IssuedSession{std::move(bound->server), bound->retired};
}

std::optional<std::string> session_issuer_within(std::string_view text) { return issuers().issuer_within(text); }

std::optional<IssuedSession> issued_session_within(std::string_view text) {
  auto bound = issuers().binding_within(text);
  if (!bound) return std::nullopt;
  return IssuedSession{std::move(bound->server), bound->retired};
}

void note_edge_key(std::string_view key, std::string_view origin) {
  if (!is_whole_token(key)) return;
  // A session already known, or the cloud's token, stays what it is: an Edge that names another's
  // session as its key does not make it a key.
  if (issuers().issuer(key) || cloud_sessions().issuer(key)) return;
  edge_keys().note_sent(key, origin);
}

std::string address_for_words(std::string_view url) {
  const auto knows = [](std::string_view text) {
    for (const auto* table : {&issuers(), &cloud_sessions(), &sent_tokens(), &edge_keys()})
      if (table->issuer_within(text)) return true;
    return false;
  };
  auto parsed = Url::parse(url);
  if (!parsed) return knows(url) ? "an address that carries a key or session" : std::string(url);
  // Its parts as the parser gives them: the host is not looked at, and no text of it is taken out
  // of the others (a host's name may well stand inside a token).
  bool known = knows(parsed->username()) || knows(parsed->password()) || knows(parsed->pathname());
  if (!known && parsed->query()) known = knows(*parsed->query());
  if (!known && parsed->fragment()) known = knows(*parsed->fragment());
  if (!known) return std::string(url);
  return parsed->scheme() + "://" + parsed->host_and_port() + "/...";
}

void note_cloud_session(std::string_view text) {
  if (judge_session(text, kCloudServer)) return;
  // A full record notes no more; the commands' rule (an Edge takes only a token it issued) still
  // keeps such a token from every Edge.
  for_each_token_run(text, [](std::string_view run) {
    cloud_sessions().bind(run, kCloudSessionOrigin);
    return false;
  });
}

bool carries_known_session(std::initializer_list<std::string_view> texts) {
  for (const auto* table : {&issuers(), &cloud_sessions()})
    if (table->issued_elsewhere({}, texts)) return true;
  return false;
}

}  // namespace halvora::net
