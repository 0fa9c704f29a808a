// The session guard: the one place that decides where a session's token, or a server's key, may
// go. Every client that opens a connection (the HTTP client, the WebSocket, the download) asks it
// before connecting; the page's sign-ins and token checks bind what they answer through it.
//
// The rules:
// - A token goes only to the server that issued it: the Edge whose sign-in answered it, or whose
//   check of the token confirmed it; the Halvora cloud's tokens (handed over as the cloud's) only to
//   the cloud's own hosts. They are looked for wherever they stand whole in a request: its method,
//   the user, path, query and fragment of its URL (also percent-decoded), any header's name or value
//   but the Host header, a WebSocket's subprotocols. The host a request goes to is no place for a
//   token, in its URL or its Host header.
// - A server claims only a whole token that is not known as another's and is no key: a sign-in
//   answer or token check that names a text which cannot be a whole token, a token another server
//   issued, the cloud's, a key or session this program sent to another server, a key the program
//   knows as an Edge's (see note_edge_key), or a JSON Web Token that says it is a key (its role is
//   "anon" or "service_role"), binds nothing and is refused. So is a sign-in answer the guard cannot
//   read whole.
// - Plain http on this computer takes from the page only an Edge's sign-in and its check of a token.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/session_issuers.hpp"

namespace halvora::net {

// Who a request is made for: the program itself, or the page (its proxied requests and sockets).
// Every request says it: the page's requests follow rules of their own.
enum class Sender { Program, Page };

// A connection about to be made, as the guard reads it.
struct Outgoing {
  Outgoing(const core::edge_link::Url& url, std::string_view method,
           std::span<const std::pair<std::string, std::string>> headers, std::span<const std::string> protocols,
           Sender sender)
      : url(url), method(method), headers(headers), protocols(protocols), sender(sender) {}

  const core::edge_link::Url& url;  // where it goes (http, https, ws or wss)
  std::string_view method;
  std::span<const std::pair<std::string, std::string>> headers;
  std::span<const std::string> protocols;  // a WebSocket's offered subprotocols
  Sender sender;
};

struct GuardStop {
  enum class Kind {
    SessionElsewhere,  // it carries a token or key that belongs to another server
    NotAllowed,        // plain http on this computer, for the page, beyond an Edge's sign-in
  };
  Kind kind;
  std::string message;  // one line, lower case first: "the session was issued by ... and is not sent to ..."
};

// What an admitted request leaves behind: for the page's sign-in and check of a token, what the
// answer binds.
class Admission {
 public:
  Admission() = default;
  // Whether the answer needs looking at (only the two requests above).
  bool watches_answer() const noexcept { return !origin_.empty(); }
  // Binds the token a successful answer names to the server; the words of the refusal when it
  // cannot be bound, or when a sign-in's answer cannot be read whole, and the answer must not reach
  // the page. `body` is the answer's body as read, base64 when `body_base64`.
  std::optional<std::string> on_answer(unsigned status, std::string_view body, bool body_base64) const;

 private:
  friend Result<Admission, GuardStop> admit(const Outgoing& outgoing);
  std::string origin_;
  std::string bearer_;  // empty: the token is read from the sign-in answer
};

// Checks a connection before it is made. On success, the keys and tokens it carries are recorded as
// sent to its server, and the answer is watched where the page signs in or checks a token.
Result<Admission, GuardStop> admit(const Outgoing& outgoing);

// The cloud functions' domain of this build.
std::string_view cloud_functions_domain();

// What binds a token to a server: the answer of its sign-in, or its confirmation of a token that
// the person pasted. It chooses the words of a refusal.
enum class Claim { SignIn, TokenCheck };

// Binds `token` to the server at `origin`; the words of the refusal when it may not (see the rules
// above). An empty token binds nothing and is no refusal.
std::optional<std::string> claim_session(std::string_view token, std::string_view origin, Claim claim);

// The origin that issued `token` (as a whole), or nothing.
std::optional<std::string> session_issuer(std::string_view token);
// The origin that issued a token standing whole in `text` (also percent-decoded), or nothing.
std::optional<std::string> session_issuer_within(std::string_view text);

// Notes the tokens standing whole in `text` as the Halvora cloud's (a token pasted for the cloud,
// the token of a command whose destination is the cloud), unless an Edge issued one of them. They
// go only to the cloud.
void note_cloud_session(std::string_view text);
// Whether one of `texts` carries a token this program knows: one an Edge issued, or one noted as the
// cloud's (standing whole anywhere in a text, also percent-decoded).
bool carries_known_session(std::initializer_list<std::string_view> texts);

// Notes `key` as the key of the Edge at `origin` (the storage target's, the Edge on this computer):
// a key is no session, and no server claims it as one.
void note_edge_key(std::string_view key, std::string_view origin);

// `url` as words and logs may quote it: as it is, or, when it carries a token or key this program
// knows anywhere but in its host, only its origin followed by "/...".
std::string address_for_words(std::string_view url);

// The words of a sign-in or token check whose token could not be bound because a record is full.
inline constexpr std::string_view kSessionIssuersFullText =
    "This sign-in is not used: Halvora Desktop keeps track of at most 65536 sessions while it runs. Close and open "
    "Halvora Desktop to sign in again.";
inline constexpr std::string_view kSentTokensFullText =
    "This sign-in is not used: Halvora Desktop keeps track of at most 65536 keys and sessions it sent while it runs. "
    "Close and open Halvora Desktop to sign in again.";
// ... whose token is shorter than kMinSessionTokenLength.
inline constexpr std::string_view kShortSessionTokenText =
    "This sign-in is not used: the Edge answered with an access token too short to be a session.";
// ... whose answer cannot be a token as a whole (spaces, slashes, an address).
inline constexpr std::string_view kNotATokenText =
    "This sign-in is not used: the Edge answered with text that cannot be an access token.";
// ... whose token is the cloud's.
inline constexpr std::string_view kCloudTokenClaimedText =
    "This sign-in is not used: the Edge answered with an access token of the Halvora cloud, which is never an Edge's.";
// ... whose answer the guard cannot read whole.
inline constexpr std::string_view kUnreadableSignInText =
    "This sign-in is not used: the Edge's answer cannot be read whole for its access token.";
// A token check's refusal has the same reason as a sign-in's, after "This token check is not used: "
// and, where the sign-in's says "the Edge answered with", "the token is".

}  // namespace halvora::net
