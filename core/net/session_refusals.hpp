// Access tokens that a server refused: an HTTP 401 from the Edge or a cloud function, or a cloud
// function's status word "UNAUTHENTICATED"; and tokens this program itself refused to carry to a
// server that did not issue them. The code that meets the refusal notes it here, with the token; the
// command layer asks, when a command that carried a token fails, whether that token was refused while
// the command ran, and hands the refusal to the page as data beside the words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvora::net {

struct SessionRefusal {
  SessionRefusal(unsigned status = 0, std::string status_word = {}, std::optional<std::string> destination = {},
                 std::optional<std::string> session_server = {})
      : status(status), status_word(std::move(status_word)), destination(std::move(destination)),
        session_server(std::move(session_server)) {}

  unsigned status = 0;      // the HTTP status (401), 0 when only the status word is known
  std::string status_word;  // the cloud's status word ("UNAUTHENTICATED"), empty when none
  // Set when nothing was sent because the token belongs elsewhere: where the command was to go (an
  // Edge's origin, or "cloud"), and the Edge that issued the token (nothing: no Edge this program saw).
  std::optional<std::string> destination;
  std::optional<std::string> session_server;
};

// Notes that `token` was refused. An empty token is ignored.
void note_session_refusal(std::string_view token, SessionRefusal refusal);

// A mark of "now": refusals noted later are newer than it.
std::uint64_t session_refusal_mark();

// The latest refusal of `token` noted after `mark`, if any.
std::optional<SessionRefusal> session_refusal_since(std::string_view token, std::uint64_t mark);

}  // namespace halvora::net
