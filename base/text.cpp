/*
 * Turns names, values and other programs' output into text that an error message can carry.
 * Cutting, quoting and repairing share one strict UTF-8 decoder, so they agree that a byte it
 * rejects counts as one character and is stepped over alone. Program output is split into lines,
 * which are trimmed, cut, repaired and stripped of repeats before they are joined; the resolver
 * rewriting then works on such joined text, statement by statement. The JSON check stands apart
 * and looks at raw bytes. Nothing is kept between calls here.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/siphash.hpp"

namespace halvora {

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when the bytes there are not UTF-8.
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // `i` must be inside `s`. On a 0 return `cp` may hold a partial value, so callers test the
  // length first.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
  // 0xE9.
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses longer encodings than the code point needs: C0 AF would decode to 0x2F, which fits in
  // one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  // Surrogates and values beyond Unicode's range are not valid in UTF-8.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

bool needs_escape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escaped(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string cut_name(std::string_view name, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < name.size(); ++chars) {
    // Reached only while text remains, so a name of exactly `max_chars` characters comes back
    // whole: with a limit of 3, "abc" stays and "abcd" becomes "abc...".
    if (chars == max_chars) return std::string(name.substr(0, i)) + "...";
    std::uint32_t cp = 0;
    const std::size_t n = utf8_at(name, i, cp);
    i += n == 0 ? 1 : n;
  }
  return std::string(name);
}

std::string quote_value(std::string_view value, char quote) {
  std::string out;
  if (quote != kBareValue) out += quote;
  std::size_t chars = 0, i = 0;
  while (i < value.size()) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_at(value, i, cp);
    // Past the limit the loop goes on decoding without output, because the note at the end tells
    // the total. The limit counts characters of the value, so escapes can make the quoted text
    // longer.
    if (chars < kQuotedValueMaxChars) {
      if (n == 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(value[i])));
        out += buf;
      } else if (quote != kBareValue && (cp == static_cast<unsigned char>(quote) || cp == '\\')) {
        out += '\\';
        out += static_cast<char>(cp);
      } else if (needs_escape(cp)) {
        append_escaped(out, cp);
      } else {
        out.append(value.substr(i, n));
      }
    }
    ++chars;
    i += n == 0 ? 1 : n;
  }
  if (quote != kBareValue) out += quote;
  if (chars > kQuotedValueMaxChars) {
    out += " (first " + std::to_string(kQuotedValueMaxChars) + " of " + std::to_string(chars) + " characters)";
  }
  return out;
}

bool json_string_needs_no_escaping(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Nonzero exactly when some byte of `v` is zero. A borrow can mark a neighbour wrongly, but only
  // above a byte that really is zero, so the yes-or-no answer holds.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The terms find bytes below 0x20, bytes from 0x80 up, DEL, the quote and the backslash; the
    // xor turns a byte equal to the one sought into zero. For 0x1F, subtracting 0x20 sets the high
    // bit; for 0x20 it gives 0. Byte order does not matter, since each byte gets the same tests.
    const std::uint64_t bad = ((w - 0x20 * kOnes) & ~w & kHigh) | (w & kHigh) | has_zero(w ^ (0x7F * kOnes)) |
                              has_zero(w ^ (0x22 * kOnes)) | has_zero(w ^ (0x5C * kOnes));
    if (bad != 0) return false;
  }
  // The last bytes, fewer than eight, under the same rule; an empty string passes.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

namespace {

// The result is a view into `s`, so it must not outlive those bytes.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The bytes with each one that is not UTF-8 as U+FFFD.
std::string valid_utf8(std::string_view raw) {
  std::string text;
  // Only a starting size: each byte replaced grows to three.
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_at(raw, i, cp);
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(raw, i, n);
      i += n;
    }
  }
  return text;
}

}  // namespace

std::string program_words(std::string_view raw, std::string_view separator) {
  // The first lines and the last ones are kept: a program tends to say what it did first and why it
  // failed last. What is kept (and the set of it that finds repeats) never outgrows those lines.
  std::vector<std::string> head;
  std::deque<std::string> tail;
  // Holds its own copies, because each line is moved into `head` or `tail` after it is inserted.
  std::unordered_set<std::string, KeyedTextHash, std::equal_to<>> kept;
  bool left_out = false;
  // A separator at the very end leads to one more, empty pass, which is skipped as blank; so is
  // the gap inside "\r\n".
  for (std::size_t start = 0; start <= raw.size();) {
    std::size_t end = raw.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view bytes = trimmed(raw.substr(start, end - start));
    start = end + 1;
    if (bytes.empty()) continue;
    // Repeats are judged on the cut line, so two long lines that differ only after the cut count
    // as one.
    std::string line = valid_utf8(cut_name(bytes, kProgramLineMaxChars));
    if (kept.contains(line)) continue;
    kept.insert(line);
    if (head.size() < kProgramWordsHeadLines) {
      head.push_back(std::move(line));
      continue;
    }
    tail.push_back(std::move(line));
    // Of 45 different lines, 1 to 20 stay in `head` and 26 to 45 in `tail`. A dropped line also
    // leaves `kept`, so it is taken as new if it comes again. It is erased there first, while
    // `tail.front()` still exists.
    if (tail.size() > kProgramWordsTailLines) {
      kept.erase(tail.front());
      tail.pop_front();
      left_out = true;
    }
  }
  std::string out;
  const auto add = [&](std::string_view line) {
    if (!out.empty()) out += separator;
    out += line;
  };
  for (const auto& line : head) add(line);
  if (left_out) add(kProgramWordsLeftOut);
  for (const auto& line : tail) add(line);
  return out;
}

std::string host_not_found_text(std::string_view host) {
  return "the host name " + std::string(host) + " was not found";
}

std::string host_lookup_failed_text(std::string_view host) {
  return "could not look up the host name " + std::string(host) + "; check the network";
}

namespace {

// glibc's gai_strerror texts: the name is unknown, or the look-up itself failed.
constexpr std::string_view kNotFound[] = {"Name or service not known", "No address associated with hostname",
                                          "nodename nor servname provided, or not known"};
constexpr std::string_view kLookupFailed[] = {"Temporary failure in name resolution",
                                              "Non-recoverable failure in name resolution"};
// How ssh, scp and ssh-keyscan introduce them.
constexpr std::string_view kIntros[] = {"ssh: Could not resolve hostname ", "Could not resolve hostname ",
                                        "getaddrinfo "};

// One statement rewritten, or nothing when it is not a resolver complaint.
std::optional<std::string> resolver_statement(std::string_view s) {
  for (auto intro : kIntros) {
    if (s.substr(0, intro.size()) != intro) continue;
    const std::string_view rest = s.substr(intro.size());
    // The last ": " is taken because none of the known reasons contains one: "getaddrinfo box:
    // Name or service not known" gives the host "box".
    const auto colon = rest.rfind(": ");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view host = rest.substr(0, colon), reason = rest.substr(colon + 2);
    // A space means that more than a host name stands there, so the statement stays as it was.
    if (host.find(' ') != std::string_view::npos) return std::nullopt;
    for (auto r : kNotFound)
      if (reason == r) return host_not_found_text(host);
    for (auto r : kLookupFailed)
      if (reason == r) return host_lookup_failed_text(host);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string resolver_words(std::string_view text) {
  // Statements are separated by line feeds or by "; " (program_words' two separators).
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further separator, `next` lies past the end, which ends the loop and adds no
    // separator.
    std::size_t end = text.size(), next = text.size() + 1;
    const auto lf = text.find('\n', start), semi = text.find("; ", start);
    // Whichever separator comes first ends the statement, so both kinds may be mixed in one text.
    if (lf != std::string_view::npos && (semi == std::string_view::npos || lf < semi)) {
      end = lf;
      next = lf + 1;
    } else if (semi != std::string_view::npos) {
      end = semi;
      next = semi + 2;
    }
    const std::string_view part = text.substr(start, end - start);
    if (auto words = resolver_statement(part)) {
      out += *words;
    } else {
      out += part;
    }
    // Copies the separator as it stood: in "a; b" the first pass ends at 1 and continues at 3,
    // adding "; ".
    if (next <= text.size()) out += text.substr(end, next - end);
    start = next;
  }
  return out;
}

}  // namespace halvora
