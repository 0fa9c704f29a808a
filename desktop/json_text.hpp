// The compact JSON text of an answer or event for the page and the command harness: byte for byte
// what Json::dump(-1, ' ', ensure_ascii, handler) writes, but strings that need no escaping (a large
// base64 body above all) are copied whole instead of going through the escaper character by character.
#pragma once

#include <ostream>
#include <string>

#include "desktop/app.hpp"

namespace halvora::desktop {

// Sized once: the text is measured first, so the buffer is allocated exactly once.
std::string json_text(const Json& value, bool ensure_ascii = false,
                      Json::error_handler_t handler = Json::error_handler_t::strict);

// Streams the text without building it whole.
void write_json_text(std::ostream& out, const Json& value, bool ensure_ascii = false,
                     Json::error_handler_t handler = Json::error_handler_t::strict);

}  // namespace halvora::desktop
