// Records of access tokens and keys, each tied to one server: the Edge that issued a session's token
// (and the certificate it presented then), the tokens handed over as the Halvora cloud's, and the
// keys and sessions this program sent to a server. A token is found in a text only where it stands
// whole: as a maximal run of token characters (letters, digits, '-', '.', '_' and '~': the
// characters a URL never escapes, of which JSON Web Tokens and the Edges' keys are made) less the
// full stops at either end, never as a piece of a longer token, a word or an address. No token
// begins or ends with a full stop (a JSON Web Token begins with its header and ends with its
// signature), so a full stop beside one is the sentence's or the path's, not the token's. Records
// last as long as the process and hold keyed digests only, never a token in the clear. The rules
// that use them are in session_guard.hpp.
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

// The shortest text taken for a session's token. Real sessions are JSON Web Tokens of hundreds of
// characters; no real one comes near this floor, while short texts ("eyJ", "Bearer") are everywhere.
inline constexpr std::size_t kMinSessionTokenLength = 32;

// Whether `c` can be part of a token: a letter, a digit, '-', '.', '_' or '~'.
constexpr bool is_token_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Whether `text` as a whole can be a session's token: at least kMinSessionTokenLength token
// characters and nothing else, the first and the last of them not a full stop.
bool is_whole_token(std::string_view text) noexcept;

// Calls `visit(run)` for each maximal run of token characters in `text`, less the full stops at its
// ends, that is long enough to be a session's token, and, when `text` holds percent escapes, for
// each such run of its decoded form.
// Stops early when `visit` returns true; answers whether it did.
template <class Visit>
bool for_each_token_run(std::string_view text, Visit&& visit);

// What a record ties a token to.
struct Binding {
  std::string server;       // an origin text, or the cloud's name
  std::string certificate;  // the fingerprint of the certificate the server presented; empty: none
  // The server's confirmed certificate was set anew or forgotten since: the token goes nowhere.
  bool retired = false;
};

// The keyed digests of tokens, each tied to one server (an origin text, or the cloud's name).
class SessionIssuerTable {
 public:
  explicit SessionIssuerTable(std::size_t ceiling = kMaxSessionIssuers);
  ~SessionIssuerTable();
  SessionIssuerTable(const SessionIssuerTable&) = delete;
  SessionIssuerTable& operator=(const SessionIssuerTable&) = delete;

  // Records that `origin` issued `token` over a connection on which it presented the certificate
  // `certificate` (empty: plain http). The first binding wins: a token already bound keeps its
  // origin. A token bound under another certificate than the one confirm_certificate last named for
  // its origin is bound retired. An empty token or origin is ignored. False when nothing was bound:
  // the token is not a whole token (see is_whole_token), or the record is full and the token is not
  // in it.
  bool bind(std::string_view token, std::string_view origin, std::string_view certificate = {});

  // The certificate now confirmed for `origin` (nothing: none, it was forgotten): every token bound
  // to it under another certificate is retired, and so is every one bound later under another.
  // Tokens bound without a certificate are not touched. Retired tokens stay retired.
  void confirm_certificate(std::string_view origin, std::optional<std::string_view> certificate);

  // Records that `token` went to `origin`. A token that went to more than one server is tied to
  // kSeveralServers from then on. False when the record is full and the token is not in it.
  bool note_sent(std::string_view token, std::string_view origin);

  // The origin tied to `token` as a whole, or nothing.
  std::optional<std::string> issuer(std::string_view token) const;
  // What `token` as a whole is tied to, or nothing.
  std::optional<Binding> binding(std::string_view token) const;

  // The binding of the first recorded token that stands whole in one of `texts` (also
  // percent-decoded) and may not go to `origin`: one tied to another origin, or retired. Nothing
  // when each one found is `origin`'s own. An empty `origin` counts every token found.
  std::optional<Binding> held_elsewhere(std::string_view origin, std::initializer_list<std::string_view> texts) const;
  // The same, with the origin only.
  std::optional<std::string> issued_elsewhere(std::string_view origin, std::initializer_list<std::string_view> texts) const;
  std::optional<std::string> issued_elsewhere(std::string_view origin, std::string_view text) const {
    return issued_elsewhere(origin, {text});
  }

  // The origin of a recorded token that stands whole in `text` (also percent-decoded); nothing
  // when it holds none.
  std::optional<std::string> issuer_within(std::string_view text) const { return issued_elsewhere({}, {text}); }
  std::optional<Binding> binding_within(std::string_view text) const { return held_elsewhere({}, {text}); }

  // Whether nothing is recorded: then no text needs looking at.
  bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
  std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }
  bool full() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<std::size_t> count_{0};
};

// What a token that went to several servers is tied to in a record of sent tokens.
inline constexpr std::string_view kSeveralServers = "several servers";

// ---- implementation of the template above ----

namespace detail {
// `text` with its percent escapes decoded once; a '%' that starts no escape stays as it is.
std::string percent_decoded(std::string_view text);
}  // namespace detail

template <class Visit>
bool for_each_token_run(std::string_view text, Visit&& visit) {
  auto runs = [&](std::string_view t) {
    std::size_t at = 0;
    while (at < t.size()) {
      while (at < t.size() && !is_token_char(t[at])) ++at;
      const std::size_t from = at;
      while (at < t.size() && is_token_char(t[at])) ++at;
      std::size_t begin = from, end = at;
      while (begin < end && t[begin] == '.') ++begin;
      while (end > begin && t[end - 1] == '.') --end;
      if (end - begin >= kMinSessionTokenLength && visit(t.substr(begin, end - begin))) return true;
    }
    return false;
  };
  if (runs(text)) return true;
  if (text.find('%') == std::string_view::npos) return false;
  const std::string decoded = detail::percent_decoded(text);
  return runs(decoded);
}

}  // namespace halvora::net
