// WHATWG URL parsing without a base URL: the basic URL parser's state machine, the host parser
// (domains, IPv4 number forms, IPv6, opaque hosts) and the serializers.
#include "core/edge_link/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace halvora::core::edge_link {

namespace {

// Splits a URL given without a base into the parts of a Url and joins those parts back into text.
// Url::parse and Url::parse_into first try a short parser for plain http and https input; when it
// declines, UrlParser::run starts again from the raw text with the full state machine. Both store
// parts that are already normalized and percent-encoded, so href, pathname and origin mostly just
// concatenate. Both also share in_encode_set, which keeps their idea of an unchanged character the
// same. The character tests take int so that kEof, which lies outside 0 to 255, matches none of
// them.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call this only after is_hex has accepted c: any other value falls through to the last line and
// gives a meaningless number.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Unlike std::tolower this does not depend on the locale, and bytes above 0x7F pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "file" is special but has no entry here; origin relies on that to answer "null" for file URLs.
std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes treat a backslash as a slash, parse their host as a domain or IP address, and
// escape a single quote in the query.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input, such as %2F, are kept and encoding
// a text twice changes nothing. It is constexpr because make_plain_classes calls it at compile
// time.
constexpr bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and bytes of multi-byte characters are escaped in every part, one byte at a
  // time: U+00E9 is C3 A9 in UTF-8 and becomes %C3%A9.
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  switch (set) {
    case EncodeSet::C0Control: return false;
    // '#' is left out here, so a second '#' stays as it is inside the fragment.
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return query;
    case EncodeSet::SpecialQuery: return query || c == '\'';
    case EncodeSet::Path: return path;
    case EncodeSet::Userinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return true;
}

// The unsigned type keeps c >> 4 within 0 to 15. A space, 0x20, has the halves 2 and 0 and is
// written as %20.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string encode_all(std::string_view in, EncodeSet set) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) append_encoded(out, c, set);
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits
// after it is kept literally.
std::string percent_decode(std::string_view in) {
  if (in.find('%') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Each lead byte gives the sequence length and its top bits; every continuation byte then adds six
// more bits to cp.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) { ++i; continue; }
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cb & 0x3F);
    }
    // Refuses overlong forms, values above the Unicode range and surrogates. C0 AF decodes to
    // 0x2F, which fits in one byte, so it is invalid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// '%' is absent from this list, so an opaque host, which is not decoded, may contain escapes.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain has been decoded once before this test, so a remaining '%' is refused: "a%2541" has
// become "a%41" and fails.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The WHATWG IPv4 number parser: decimal, "0x" hexadecimal, or octal with a leading zero.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // Hexadecimal is tested before octal because both begin with 0. A lone "0" is too short for
  // either branch and stays decimal; "010" is octal 8, and "08" is refused because 8 is not an
  // octal digit.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  // Only a bare "0x" or "0X" is empty at this point, and it counts as zero.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // Anything above 2^32 already fails every later check; cap to stay clear of overflow.
    if (value > (1ULL << 40)) value = (1ULL << 40);
  }
  return value;
}

// Decides whether the host has to be an IPv4 address; once this is true, parse_host does not fall
// back to a domain name.
bool ends_in_a_number(std::string_view in) {
  // The last label, or the one before it when the host ends in a dot.
  if (in.empty()) return false;
  if (in.back() == '.') in.remove_suffix(1);
  const auto dot = in.rfind('.');
  const auto last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  // All-digit labels count even if they are no valid number. "a.09" is thus sent to the IPv4
  // parser and refused, because 09 is bad octal, instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes that the others leave. "127.1"
// gives 127 << 24 plus 1, which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4_host(std::string_view in) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);  // one empty last part is allowed
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = in.find('.', start);
    const auto part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == numbers.size()) return std::nullopt;  // more than four parts
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The loop above stores at least one number before it ends, so count is 1 to 4 and the shift is
  // 32 down to 8 bits. With two parts the last must be below 2^24.
  const std::uint64_t limit = 1ULL << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  char text[16];
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (a >> shift) & 0xFF;
    if (byte >= 100) text[n++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) text[n++] = static_cast<char>('0' + byte / 10 % 10);
    text[n++] = static_cast<char>('0' + byte % 10);
    if (shift != 0) text[n++] = '.';
  }
  return std::string(text, n);
}

// The WHATWG IPv6 parser.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece is the index of the next 16-bit group to write. compress is the index of the first group
  // after "::", or -1 while no "::" has been seen.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Keeps the writes to address[piece] below inside the array.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // Only one "::" is allowed, since with two the number of zeros each stands for would be
      // ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Takes at most four digits. A fifth one is neither a dot, a colon nor the end, so the checks
    // below refuse it.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were really the first decimal part of an embedded IPv4
      // address, so they are read again.
      p -= length;
      // The IPv4 tail fills two groups, so 6 is the last index at which it can start.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          // -1 means that no digit has been read yet. A part may be "0", but a further digit after
          // a leading zero is refused.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Packs two decimal parts into one group: for 192.168 it holds 0xC0 first, then 0xC0 *
        // 0x100 + 168 = 0xC0A8. piece moves on after the second and fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" is refused.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups written after "::" to the end and leaves zeros between. "1::2" arrives as
    // 1, 0, 2 with compress 2 and piece 3; one swap puts the 2 into group 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight groups must be spelled out.
    return std::nullopt;
  }
  return address;
}

// Returns the address with its brackets, in lower-case hexadecimal without leading zeros: the
// groups 1, 0, 0, 0, 0, 0, 0, 2 become "[1::2]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best starting at 1 leaves a
    // single zero group uncompressed.
    if (j - i > best) { best = j - i; compress = i; }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier group one ':' has already been written, so a second completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = a[i];
    // The do-while form makes a zero group print as "0" instead of nothing.
    do { hex.insert(hex.begin(), kHex[v & 0xF]); v >>= 4; } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct ParsedHost {
  HostKind kind;
  std::string text;
};

// Brackets are tested first, so IPv6 literals work alike for all schemes. An opaque host is not
// decoded, lower-cased or read as IPv4; any other host goes through all three steps, and an empty
// one is an error.
Result<ParsedHost> parse_host(std::string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return fail("unclosed IPv6 address");
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return fail("invalid IPv6 address");
    return ParsedHost{HostKind::IPv6, serialize_ipv6(*a)};
  }
  if (is_opaque) {
    for (unsigned char c : in)
      if (is_forbidden_host_code_point(c)) return fail("forbidden host code point");
    if (in.empty()) return ParsedHost{HostKind::Empty, ""};
    return ParsedHost{HostKind::Opaque, encode_all(in, EncodeSet::C0Control)};
  }
  // Decoding comes before the checks, so that an escaped character is judged like a plain one:
  // "%2F" becomes '/' and is refused further down.
  std::string domain = percent_decode(in);
  // Domain to ASCII: for ASCII input without punycode labels this is lower-casing. Everything
  // else needs the IDNA mapping tables, which this program does not carry: such hosts are refused.
  for (unsigned char c : domain)
    if (c >= 0x80) return fail("non-ASCII host names are not supported");
  // Must run before the label check, so that "XN--" is caught as well, and before the result is
  // stored, so that equal hosts compare equal.
  std::transform(domain.begin(), domain.end(), domain.begin(), lower);
  for (std::size_t start = 0; start <= domain.size();) {
    const auto end = std::min(domain.find('.', start), domain.size());
    if (end - start >= 4 && std::string_view(domain).substr(start, 4) == "xn--")
      return fail("punycode host names are not supported");
    start = end + 1;
  }
  if (domain.empty()) return fail("empty host");
  for (unsigned char c : domain)
    if (is_forbidden_domain_code_point(c)) return fail("forbidden domain code point");
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4_host(domain);
    if (!v4) return fail("invalid IPv4 address");
    return ParsedHost{HostKind::IPv4, serialize_ipv4(*v4)};
  }
  return ParsedHost{HostKind::Domain, std::move(domain)};
}

// Also accepts the '|' spelling, which the Path state rewrites to ':' when it stores the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
// The path buffer keeps escapes, so the escaped spellings of a dot have to be recognized here and
// in is_double_dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

}  // namespace

// Holds the state machine behind the general parser. Each State names the part being read, and run
// moves between them while it fills the Url directly.
class UrlParser {
 public:
  static Result<Url> run(std::string_view raw);

 private:
  enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
  };
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  }
};

Result<Url> UrlParser::run(std::string_view raw) {
  // Checked first because the states below work on single bytes and escape non-ASCII ones without
  // looking at whole characters.
  if (!valid_utf8(raw)) return fail("not UTF-8");
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  const auto trimmed = raw.substr(b, e - b);
  std::string input;
  if (std::none_of(trimmed.begin(), trimmed.end(), [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; })) {
    input.assign(trimmed);
  } else {
    input.reserve(trimmed.size());
    for (char ch : trimmed)
      if (ch != '\t' && ch != '\n' && ch != '\r') input.push_back(ch);
  }

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) { return at(p + 1) == static_cast<unsigned char>(ch); };
  // Where a run of characters after `p` that the current state would take one by one, unchanged,
  // ends: such a run is taken whole. `stop` tells the characters the state must look at itself.
  auto run_end = [&](std::ptrdiff_t p, auto stop) {
    std::ptrdiff_t q = p + 1;
    while (q < n && !stop(static_cast<unsigned char>(input[static_cast<std::size_t>(q)]))) ++q;
    return q;
  };
  auto take_run = [&](std::string& into, std::ptrdiff_t& p, auto stop) {
    // Leaves p on the last character taken, so that the loop's ++p reaches the one that stopped
    // the run. With p = 0 in "abc/", q is 3, "bc" is appended and p becomes 2.
    const auto q = run_end(p, stop);
    into.append(input, static_cast<std::size_t>(p + 1), static_cast<std::size_t>(q - p - 1));
    p = q - 1;
  };

  buffer.reserve(input.size());
  bool special = false;  // whether the scheme is special: set with the scheme
  // Each turn handles one character. A state that wants the next state to see the same character
  // does --p, which cancels the ++p here.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool end_of_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          return fail("missing scheme");
        }
        break;
      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          special = is_special_scheme(url.scheme_);
          // Gives the moved-from buffer a known empty content before it is used again.
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (is_special_scheme(url.scheme_)) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            // Skips the slash that was only peeked at, so PathOrAuthority starts with the
            // character after it.
            ++p;
          } else {
            // No slash after the colon, as in "mailto:x": the rest is one opaque string and not a
            // list of segments.
            url.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          return fail("missing scheme");
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          // Missing slashes are tolerated, so "https:example.org" still reads example.org as the
          // host.
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials, so it is put back in escaped
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char ch : buffer) {
            // Only the first colon separates name and password; later ones are escaped into the
            // password, so "a:b:c@h" gives "a" and "b%3Ac".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, ch, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (end_of_authority) {
          if (at_sign_seen && buffer.empty()) return fail("missing host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
          take_run(buffer, p, [&](unsigned char ch) {
            return ch == '@' || ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
          });
        }
        break;
      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host_kind_ = host->kind;
          url.host_ = std::move(host->text);
          buffer.clear();
          state = State::Port;
        } else if (end_of_authority) {
          --p;
          if (special && buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host_kind_ = host->kind;
          url.host_ = std::move(host->text);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
          take_run(buffer, p, [&](unsigned char ch) {
            return ch == ':' || ch == '[' || ch == ']' || ch == '/' || ch == '?' || ch == '#' ||
                   (special && ch == '\\');
          });
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (end_of_authority) {
          // A colon without digits is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so port cannot overflow however many digits follow;
              // leading zeros do no harm.
              if (port > 65535) return fail("port out of range");
            }
            const auto def = special_default_port(url.scheme_);
            if (def && *def == port) url.port_.reset();
            else url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port");
        }
        break;
      case State::File:
        url.host_kind_ = HostKind::Empty;
        url.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind_ = HostKind::Empty;
            url.host_.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            // A file URL on "localhost" is stored just like one without a host.
            if (host->text == "localhost") {
              url.host_kind_ = HostKind::Empty;
              url.host_.clear();
            } else {
              url.host_kind_ = host->kind;
              url.host_ = std::move(host->text);
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // The buffer is already encoded here. A dot segment at the end still leaves an empty
          // segment, which keeps the trailing slash: "/a/.." gives "/" and "/a/." gives "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path can be a drive letter; "C|" is stored as "C:"
            // so that shorten_path recognizes it.
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            // Must be set before the Query state, which dereferences query_. It also keeps a bare
            // "?" apart from having no query at all.
            url.query_ = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
          take_run(buffer, p, [&](unsigned char ch) {
            return ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\') || in_encode_set(ch, EncodeSet::Path);
          });
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(url.opaque_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          *url.query_ += encode_all(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          // The query is collected raw and encoded once at its end, with the set that fits the
          // scheme.
          buffer.push_back(static_cast<char>(c));
          take_run(buffer, p, [](unsigned char ch) { return ch == '#'; });
        }
        break;
      case State::Fragment:
        if (c != kEof) {
          append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
          take_run(*url.fragment_, p, [](unsigned char ch) { return in_encode_set(ch, EncodeSet::Fragment); });
        }
        break;
    }
    // The test comes after the state has run, so each state entered at the end sees kEof. One that
    // stepped back has left p at n - 1 and gives the next state its turn.
    if (p >= n) break;
  }
  return url;
}

namespace detail {

Result<Url> parse_url_general(std::string_view input) { return UrlParser::run(input); }

// What the short parser takes as it is in each part: visible ASCII that the general parser keeps
// unchanged there (not in the part's encode set), without the characters that end the part, a
// backslash, or a percent sign in the path (it can spell a dot segment).
enum PlainClass : unsigned char { kPlainPath = 1, kPlainQuery = 2, kPlainFragment = 4 };
constexpr std::array<unsigned char, 256> make_plain_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c) {
    const auto ch = static_cast<unsigned char>(c);
    if (ch == '\\') continue;
    const bool is_path = !in_encode_set(ch, EncodeSet::Path) && ch != '%' && ch != '/' && ch != '?';
    // The stricter special set is the right one, since the short parser takes only http and https.
    const bool is_query = !in_encode_set(ch, EncodeSet::SpecialQuery);  // the set holds '#'
    const bool is_fragment = !in_encode_set(ch, EncodeSet::Fragment);
    t[ch] = static_cast<unsigned char>((is_path ? kPlainPath : 0) | (is_query ? kPlainQuery : 0) |
                                       (is_fragment ? kPlainFragment : 0));
  }
  return t;
}
constexpr auto kPlainClasses = make_plain_classes();

// Takes "http://" or "https://", a lower-case host name or dotted-decimal IPv4 address, an optional
// port of up to five digits, and a path, query and fragment of the classes above, with no dot
// segment in the path. Anything else is left to the general parser.
bool parse_url_plain_into(std::string_view input, Url& url) {
  // Expects a fresh Url, because segments are appended and a default port leaves port_ untouched.
  // On false, url may be partly filled, and the caller must discard or overwrite it.
  std::size_t i;
  if (input.starts_with("https://")) {
    url.scheme_ = "https";
    i = 8;
  } else if (input.starts_with("http://")) {
    url.scheme_ = "http";
    i = 7;
  } else {
    return false;
  }
  const std::size_t n = input.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(input[k]); };

  // Host: labels of lower-case letters, digits and hyphens, none empty and none starting "xn--".
  const std::size_t host_start = i;
  std::size_t last_label = i;
  for (; i < n; ++i) {
    const unsigned char c = at(i);
    if (c == '.') {
      if (i == last_label) return false;
      last_label = i + 1;
    } else if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) {
      break;
    } else if (i == last_label && input.substr(i, 4) == "xn--") {
      return false;
    }
  }
  if (i == host_start || i == last_label) return false;  // empty, or ends in a dot
  const std::string_view host = input.substr(host_start, i - host_start);
  const std::string_view last = input.substr(last_label, i - last_label);
  // "0x" is a coarse test: a label like "0xg" is no number, but leaving it to the general parser
  // costs only time.
  if (std::all_of(last.begin(), last.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); }) ||
      last.starts_with("0x")) {
    // A host that ends in a number: only the canonical dotted decimal form is taken.
    if (!parse_ipv4_text(host)) return false;
    url.host_kind_ = HostKind::IPv4;
  } else {
    url.host_kind_ = HostKind::Domain;
  }
  url.host_.assign(host);

  if (i < n && at(i) == ':') {  // a port of one to five digits
    std::uint32_t port = 0;
    const std::size_t digits = ++i;
    // A long run of digits may wrap port, which is harmless because the digit count is checked
    // next.
    for (; i < n && is_digit(at(i)); ++i) port = port * 10 + static_cast<std::uint32_t>(at(i) - '0');
    if (i == digits || i - digits > 5 || port > 65535) return false;
    // The optional holds a value for certain, since the scheme is "http" or "https" here.
    if (port != *special_default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(port);
  }

  if (i == n || at(i) == '?' || at(i) == '#') {
    url.path_.emplace_back();
  } else if (at(i) != '/') {
    return false;
  } else {
    url.path_.reserve(4);  // one allocation for the usual few segments
    while (i < n && at(i) == '/') {
      const std::size_t from = ++i;
      while (i < n && (kPlainClasses[at(i)] & kPlainPath)) ++i;
      const auto segment = input.substr(from, i - from);
      // Resolving dot segments is left to the general parser. Escaped dots cannot get this far,
      // since '%' is not in the path class.
      if (segment == "." || segment == "..") return false;
      url.path_.emplace_back(segment);
    }
  }
  if (i < n && at(i) == '?') {
    const std::size_t from = ++i;
    while (i < n && (kPlainClasses[at(i)] & kPlainQuery)) ++i;
    url.query_.emplace(input.substr(from, i - from));
  }
  if (i < n && at(i) == '#') {
    const std::size_t from = ++i;
    while (i < n && (kPlainClasses[at(i)] & kPlainFragment)) ++i;
    url.fragment_.emplace(input.substr(from, i - from));
  }
  return i == n;  // else a character the short way does not take
}

std::optional<Url> parse_url_plain(std::string_view input) {
  Url url;
  if (!parse_url_plain_into(input, url)) return std::nullopt;
  return url;
}

}  // namespace detail

Result<Url> Url::parse(std::string_view input) {
  Url url;
  if (detail::parse_url_plain_into(input, url)) return url;  // moved once, into the result
  return UrlParser::run(input);
}

Status Url::parse_into(std::string_view input, std::optional<Url>& out) {
  // emplace replaces any earlier value of out with a new Url, as the short parser requires. If
  // that parser declines, the result of the full run overwrites the partial one.
  if (detail::parse_url_plain_into(input, out.emplace())) return {};
  auto general = UrlParser::run(input);
  if (!general) {
    // After a failure out is empty, so a caller cannot pick up a half-filled Url or the previous
    // one.
    out.reset();
    return fail(std::move(general).error());
  }
  *out = std::move(general).value();
  return {};
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return host_;
}

std::optional<std::uint16_t> Url::default_port() const { return special_default_port(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(); }

// Each segment gets a slash in front, so one empty segment gives "/" and an empty list gives "".
std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::host_and_port() const {
  if (host_kind_ == HostKind::None) return "";
  if (!port_) return host_;
  std::string out;
  // Six characters cover ':' and the five digits of the largest port.
  out.reserve(host_.size() + 6);
  append_host_and_port(out);
  return out;
}

void Url::append_host_and_port(std::string& out) const {
  out.append(host_);
  if (port_) out.append(1, ':').append(std::to_string(*port_));
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      // The colon appears only with a password; with an empty user name the result is
      // ":password@".
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_and_port();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path that begins with an empty segment would print as "//b" and be read
    // back as a host. "a:/.//b" keeps it a path.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_default_port(scheme_) || host_kind_ == HostKind::None) return "null";
  std::string out;
  out.reserve(scheme_.size() + 3 + host_.size() + 6);
  out.append(scheme_).append("://");
  append_host_and_port(out);
  return out;
}

void Url::set_root_path() {
  // An opaque path has no segments to reset, so such a URL stays unchanged.
  if (opaque_path_) return;
  path_.assign(1, std::string());
}

// Stricter than parse_ipv4_host: exactly four decimal parts, with no short, octal or hexadecimal
// forms and no trailing dot. The short parser counts on this, since it stores the host text as
// given.
std::optional<std::uint32_t> parse_ipv4_text(std::string_view text) {
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 4) return std::nullopt;
    // Three digits at most keep v below 1000, and a leading zero is refused because the general
    // parser would read it as octal.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

// Expects the address without brackets, which parse_host removes for itself. A zone suffix such as
// "%eth0" is refused, because '%' is neither a hex digit nor a separator.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return parse_ipv6(text);
}

}  // namespace halvora::core::edge_link
