// Certificate fingerprints: the lower-case hex SHA-256 of a certificate's DER bytes, the only
// identity of an Edge.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvora::core::edge_link {

// 64 characters of "0"-"9" and "a"-"f".
bool is_fingerprint_text(std::string_view text);

std::string fingerprint_of_der(std::span<const unsigned char> der);

// Removes tabs, line feeds, carriage returns, blanks and ":" and lower-cases ASCII letters; the
// result when it is a fingerprint text, else nothing.
std::optional<std::string> normalize_fingerprint(std::string_view text);

}  // namespace halvora::core::edge_link
