// Which Edge issued a session's access token. An Edge's own sign-in answer, or its confirmation of
// a bearer token it was shown, binds the token to that Edge's origin; from then on the HTTP layer
// and the Edge WebSockets send the token to no other server, in any header, the URL or a socket's
// opening request. A binding lasts as long as the process. Tokens are kept as keyed digests and keyed
// rolling fingerprints only, never in the clear.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::net {

// Far above the sign-ins and token checks of any person in one run of the program. A full record
// refuses new bindings (the sign-in that needs one fails); it never forgets one.
inline constexpr std::size_t kMaxSessionIssuers = 65536;

// The shortest text taken for a session's token. A bound token is looked for inside every request,
// link and socket opening: a short one ("eyJ", which begins every JSON Web Token, or "/") would be
// found in nearly all of them and stop them. Real sessions are JSON Web Tokens of hundreds of
// characters; no real one comes near this floor.
inline constexpr std::size_t kMinSessionTokenLength = 32;

class SessionIssuerTable {
 public:
  explicit SessionIssuerTable(std::size_t ceiling = kMaxSessionIssuers);
  ~SessionIssuerTable();
  SessionIssuerTable(const SessionIssuerTable&) = delete;
  SessionIssuerTable& operator=(const SessionIssuerTable&) = delete;

  // Records that the Edge at `origin` issued `token`. The first binding wins: a token already bound
  // keeps its origin. An empty token or origin is ignored. False when nothing was bound: the token is
  // shorter than kMinSessionTokenLength, or the record is full and the token is not in it.
  bool bind(std::string_view token, std::string_view origin);

  // The origin that issued `token`, or nothing when no Edge this program saw issued it.
  std::optional<std::string> issuer(std::string_view token) const;

  // The issuer of a bound token that occurs anywhere in one of `texts` (as a whole or as part of it)
  // and that is not `origin`; nothing when every bound token found there is `origin`'s own. A text
  // with percent escapes is also looked at decoded.
  std::optional<std::string> issued_elsewhere(std::string_view origin, std::initializer_list<std::string_view> texts) const;
  std::optional<std::string> issued_elsewhere(std::string_view origin, std::string_view text) const {
    return issued_elsewhere(origin, {text});
  }

  // The issuer of `text` as a whole, else of a bound token that occurs anywhere in it (also
  // percent-decoded); nothing when it holds none.
  std::optional<std::string> issuer_within(std::string_view text) const;

  // Whether nothing is bound: then no text needs looking at.
  bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
  std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<std::size_t> count_{0};
};

// The process's record.
SessionIssuerTable& session_issuers();

// Shorthands for the process's record.
inline bool bind_session_issuer(std::string_view token, std::string_view origin) {
  return session_issuers().bind(token, origin);
}
inline std::optional<std::string> session_issuer(std::string_view token) { return session_issuers().issuer(token); }

// The access tokens that the page handed to native code as the Halvora cloud's (a token pasted for
// the cloud, the token of a command whose destination is the cloud) and that no Edge was seen to
// issue, bound to kCloudSessionOrigin. They go to no Edge: edge_fetch and the Edge WebSockets
// refuse a request that carries one. A link that carries one is not opened.
inline constexpr std::string_view kCloudSessionOrigin = "cloud";
SessionIssuerTable& cloud_sessions();
// Notes `token` as the cloud's unless an Edge issued it, or a token an Edge issued lies within it.
void note_cloud_session(std::string_view token);
// Whether one of `texts` carries a session token this program knows: one an Edge issued, or one
// noted as the cloud's (as a whole or as part of a text, also percent-decoded).
bool carries_known_session(std::initializer_list<std::string_view> texts);

// The token of an Authorization value "Bearer T" (the scheme in any letter case), or nothing.
std::optional<std::string_view> bearer_token_of(std::string_view authorization_value);

// The words of a sign-in or token check whose token could not be bound because the record is full.
inline constexpr std::string_view kSessionIssuersFullText =
    "This sign-in is not used: Halvora Desktop keeps track of at most 65536 sessions while it runs. Close and open "
    "Halvora Desktop to sign in again.";

// The words of a sign-in or token check whose token is shorter than kMinSessionTokenLength.
inline constexpr std::string_view kShortSessionTokenText =
    "This sign-in is not used: the Edge answered with an access token too short to be a session.";

}  // namespace halvora::net
