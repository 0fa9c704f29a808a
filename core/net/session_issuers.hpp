// Which Edge issued a session's access token. An Edge's own sign-in answer, or its confirmation of
// a bearer token it was shown, binds the token to that Edge's origin; from then on the HTTP layer
// sends the token to no other server. Tokens are kept as keyed digests only, never in the clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvora::net {

// Records that the Edge at `origin` (an origin text such as "https://10.0.0.2:8443") issued `token`.
// The first binding wins: a token already bound keeps its origin. An empty token or origin is ignored.
void bind_session_issuer(std::string_view token, std::string_view origin);

// The origin that issued `token`, or nothing when no Edge this program saw issued it.
std::optional<std::string> session_issuer(std::string_view token);

// The token of an Authorization value "Bearer T" (the scheme in any letter case), or nothing.
std::optional<std::string_view> bearer_token_of(std::string_view authorization_value);

}  // namespace halvora::net
