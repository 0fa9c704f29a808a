// Small text helpers shared across modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvora {

// The text without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
inline std::string trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// The text with ASCII capitals made small; every other byte as it is (names of headers, hosts and
// schemes compare this way).
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// How many characters of a value an error text quotes.
inline constexpr std::size_t kQuotedValueMaxChars = 200;

// Quotes for quote_value: the text's own form decides ("string \"x\"", "field 'x'", "field `x`", or
// the value standing bare, as in "peripheral x no longer available").
inline constexpr char kBareValue = '\0';

// A value as an error text quotes it: between `quote` characters, with that character, the
// backslash, control characters (C0, DEL, C1), line and paragraph separators and bidirectional
// formatting marks escaped as in JSON ("\n", "\u202e"), and bytes that are not UTF-8 as "\xff". A bare
// value escapes only what would hide or reorder text. A value longer than kQuotedValueMaxChars
// characters is cut there and its length told after it:
//   "abcd" (first 200 of 1048576 characters)
// A short value without special characters reads exactly as its JSON string.
std::string quote_value(std::string_view value, char quote = '"');

// How many characters of a name (a command's, as the page sent it) a refusal repeats.
inline constexpr std::size_t kNamedMaxChars = 100;

// A name as a text repeats it: whole when it has at most `max_chars` characters, else its first
// `max_chars` characters and "...". Cut between characters, never inside one (a byte that is not
// UTF-8 counts as one character).
std::string cut_name(std::string_view name, std::size_t max_chars = kNamedMaxChars);

// Whether a JSON writer copies the string unchanged between its quotes: only 0x20 to 0x7E, without
// quote and backslash (so also with ASCII output forced). Eight bytes at a time.
bool json_string_needs_no_escaping(std::string_view s);

// What program_words keeps of a long output: its first and its last lines, each of them cut.
inline constexpr std::size_t kProgramWordsHeadLines = 20;
inline constexpr std::size_t kProgramWordsTailLines = 20;
inline constexpr std::size_t kProgramLineMaxChars = 500;
inline constexpr std::string_view kProgramWordsLeftOut = "(more lines left out)";

// Another program's words (its standard error, a D-Bus error message, an engine's output) as an
// error text carries them: bytes that are not UTF-8 become U+FFFD, each line is trimmed of ASCII
// white space (so carriage returns and line feeds at its ends go) and cut after
// kProgramLineMaxChars characters (cut_name), blank lines and lines that repeat an earlier one are
// left out, and the lines left are joined with `separator`. Of more lines than kProgramWordsHeadLines
// and kProgramWordsTailLines, the first and the last are kept with kProgramWordsLeftOut between.
//   "getaddrinfo h: Name or service not known\r\n" (five times)  ->  "getaddrinfo h: Name or service not known"
std::string program_words(std::string_view raw, std::string_view separator = "\n");

// A host name that the resolver does not know, or could not look up at the moment, in a person's
// words instead of the resolver's ("Name or service not known").
std::string host_not_found_text(std::string_view host);     // the host name X was not found
std::string host_lookup_failed_text(std::string_view host);  // could not look up the host name X; check the network

// Another program's words (program_words) with its complaints that it could not resolve a host
// name ("ssh: Could not resolve hostname X: Name or service not known", "getaddrinfo X: Temporary
// failure in name resolution") told as host_not_found_text or host_lookup_failed_text; every other
// part unchanged.
std::string resolver_words(std::string_view text);

}  // namespace halvora
