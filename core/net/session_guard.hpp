// The session guard: the one place that decides where a session's token, or a server's key, may
// go. Every client that opens a connection (the HTTP client, the WebSocket, the download) asks it
// before connecting; the page's sign-ins and token checks bind what they answer through it.
//
// The rules:
// - A token goes only to the server that issued it: the Edge whose sign-in answered it, or whose
//   check of the token confirmed it, and only while the certificate that Edge presented then is
//   still the one confirmed for it here (once its pin is set anew or forgotten, the session is
//   retired: known still, and sent nowhere, its own Edge included); the Halvora cloud's tokens
//   (handed over as the cloud's) only to the cloud's own hosts. They are looked for wherever they stand whole in a request: its method,
//   the user, path, query and fragment of its URL (also percent-decoded), any header's name or value
//   but the Host header, a WebSocket's subprotocols. The host a request goes to is no place for a
//   token, in its URL or its Host header.
// - A server claims only a whole token that is a session for it (judge_session): a sign-in answer or
//   token check that names a text which cannot be a whole token, or one that is no session for that
//   server, binds nothing and is refused. So is a sign-in answer the guard cannot read whole.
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

// What a text offered as a session is when it is no session for the server it is offered to.
struct NotASession {
  enum class Kind {
    CloudToken,       // the Halvora cloud's token (handed over as the cloud's, or sent to it), offered to an Edge
    EdgeKey,          // a key this program knows as an Edge's: `server` is that Edge, or kSeveralServers
    KeyToken,         // a JSON Web Token whose role says it is a key: `server` is the role
    Retired,          // a session `server` issued under a certificate no longer confirmed for it
    IssuedElsewhere,  // a session `server` issued
    SentElsewhere,    // a key or session this program sent to `server` (or kSeveralServers)
  };
  Kind kind;
  std::string server;
};

// The name under which the records know the Halvora cloud, as a server a text is offered to.
inline constexpr std::string_view kCloudServer = "cloud";

// The one rule for every text offered as a session to `server` (an Edge's origin, or kCloudServer):
// a sign-in's answer, the page's check of a token, a token pasted for the cloud or for an Edge. It
// is no session when it holds, whole or within it (also percent-decoded), a token or key that is:
// the cloud's (offered to an Edge), a key the program knows as an Edge's, a JSON Web Token of role
// "anon" or "service_role", a session another server issued or one that is retired, or a key or
// session this program sent to another server. Nothing is noted either way.
std::optional<NotASession> judge_session(std::string_view text, std::string_view server);

// What an admitted request leaves behind: for the page's sign-in and check of a token, what the
// answer binds.
class Admission {
 public:
  Admission() = default;
  // Whether the answer needs looking at (only the two requests above).
  bool watches_answer() const noexcept { return !origin_.empty(); }
  // Binds the token a successful answer names to the server, and to `certificate`, the fingerprint
  // of the certificate the server presented on the connection that answered (empty over plain
  // http); the words of the refusal when it cannot be bound, or when a sign-in's answer cannot be
  // read whole, and the answer must not reach the page. `body` is the answer's body as read, base64
  // when `body_base64`.
  std::optional<std::string> on_answer(unsigned status, std::string_view body, bool body_base64,
                                       std::string_view certificate = {}) const;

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

// Binds `token` to the server at `origin`, issued under the certificate `certificate` (its
// fingerprint; empty over plain http); the words of the refusal when it may not (see the rules
// above). An empty token binds nothing and is no refusal.
std::optional<std::string> claim_session(std::string_view token, std::string_view origin, Claim claim,
                                         std::string_view certificate = {});

// The certificate now confirmed for the Edge at `origin` (its pin; nothing: forgotten). Every session
// that Edge issued under another certificate is retired, and so is one bound later under another
// (an answer that was on its way while the pin changed: its sign-in is refused in words, the token
// stays known). Called wherever a pin is written.
void note_confirmed_certificate(std::string_view origin, std::optional<std::string_view> fingerprint);

// A session an Edge issued, as the records know it.
struct IssuedSession {
  std::string origin;
  bool retired = false;  // its Edge's certificate was set anew or forgotten since it was issued
};

// The origin that issued `token` (as a whole), or nothing; retired or not.
std::optional<std::string> session_issuer(std::string_view token);
std::optional<IssuedSession> issued_session(std::string_view token);
// The origin that issued a token standing whole in `text` (also percent-decoded), or nothing.
std::optional<std::string> session_issuer_within(std::string_view text);
std::optional<IssuedSession> issued_session_within(std::string_view text);

// Notes the tokens standing whole in `text` as the Halvora cloud's (a token pasted for the cloud,
// the token of a command whose destination is the cloud), unless it is no session for the cloud
// (judge_session). They go only to the cloud.
void note_cloud_session(std::string_view text);
// Whether one of `texts` carries a token this program knows: one an Edge issued, or one noted as the
// cloud's (standing whole anywhere in a text, also percent-decoded).
bool carries_known_session(std::initializer_list<std::string_view> texts);

// Notes `key` as the key of the Edge at `origin` (the storage target's, the Edge on this computer's,
// the key connect_to_edge answers): a key is no session, and no server claims it as one. A text
// already known as a session, or as the cloud's, is not noted.
void note_edge_key(std::string_view key, std::string_view origin);

// `url` as words and logs may quote it: as it is, or, when one of its parsed parts but its host (user
// name, password, path, query, fragment) carries a token or key this program knows, only its
// scheme, host and port followed by "/...".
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
// ... answered under a certificate that is no longer the Edge's confirmed one.
inline constexpr std::string_view kRetiredAnswerText =
    "This sign-in is not used: the Edge answered under a certificate that is no longer confirmed on this computer. "
    "Sign in to it again.";
// ... whose answer the guard cannot read whole.
inline constexpr std::string_view kUnreadableSignInText =
    "This sign-in is not used: the Edge's answer cannot be read whole for its access token.";
// A token check's refusal has the same reason as a sign-in's, after "This token check is not used: "
// and, where the sign-in's says "the Edge answered with", "the token is".

}  // namespace halvora::net
