// Access tokens that a server refused: an HTTP 401 from the Edge or a cloud function, or a cloud
// function's status word "UNAUTHENTICATED". The code that meets the refusal notes it here, with the
// token it sent; the command layer asks, when a command that carried a token fails, whether that
// token was refused while the command ran, and hands the status to the page as data beside the words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::net {

struct SessionRefusal {
  unsigned status = 0;      // the HTTP status (401), 0 when only the status word is known
  std::string status_word;  // the cloud's status word ("UNAUTHENTICATED"), empty when none
};

// Notes that `token` was refused. An empty token is ignored.
void note_session_refusal(std::string_view token, SessionRefusal refusal);

// A mark of "now": refusals noted later are newer than it.
std::uint64_t session_refusal_mark();

// The latest refusal of `token` noted after `mark`, if any.
std::optional<SessionRefusal> session_refusal_since(std::string_view token, std::uint64_t mark);

}  // namespace halvora::net
