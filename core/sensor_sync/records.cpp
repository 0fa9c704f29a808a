/*
 * Turns sensor readings and sync manifests into JSON text and back, together with the RFC 3339
 * times inside them. Writing appends piece by piece to one output string, from manifest to reading
 * to single value. Reading moves one cursor over the bytes: read_record walks an object or array,
 * looks up each field in a shape table and lets that table's callback decode the value straight
 * into the record. A problem anywhere below throws a ParseError, which read_top turns into a
 * failed result. The field order in the tables, the callbacks and the writers must stay the same,
 * because the array form has no keys.
 */
#include "core/sensor_sync/records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace halvora::core::sensor_sync {

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so the leap day falls last and the
  // month lengths follow one formula. 1970-01-01 becomes year 1969, era 4, year of era 369, day of
  // year 306, day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. That keeps
  // the year of era between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01, the start of a 400-year era of 146097 days. Day 0 then gives
  // era 4 and day of era 135080, and the steps below lead back to 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; otherwise the last days of a
  // long era would land in the following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here: 0 is March, 10 is January. For day of year 306 this gives 10,
  // which the line for m turns into 1, and the year then moves up by one.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// The width is a minimum: shorter numbers get leading zeros and longer ones are kept whole. A
// width of 1 therefore means no padding.
void append_digits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = static_cast<int>(p - buf); n < width; ++n) out.push_back('0');
  out.append(buf, p);
}

}  // namespace

namespace {

// Writes `width` digits of v (v >= 0) at p, most significant first.
char* put_digits(char* p, std::int64_t v, int width) {
  // Fills from the right, so 7 with width 2 gives "07". The width is exact: digits beyond it are
  // dropped, so callers must pass a value that fits. The returned pointer is where the next piece
  // goes.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

void append_rfc3339(std::string& out, TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder and must
  // borrow a second, and below a day. One nanosecond before 1970 becomes second -1 with fraction
  // 999999999, then day -1 with second 86399: 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > 9999) {  // outside what four digits hold: the slow path
    append_digits(out, y, 4);
  } else {
    char buf[4];
    put_digits(buf, y, 4);
    out.append(buf, 4);
  }
  // The longest tail, from the dash before the month to the Z with nine fraction digits, takes 26
  // characters, so the buffer must grow if the format does.
  char buf[32];
  char* p = buf;
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  p = put_digits(p, d, 2);
  *p++ = 'T';
  p = put_digits(p, sod / 3600, 2);
  *p++ = ':';
  p = put_digits(p, sod / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, sod % 60, 2);
  // Picks the shortest of no, three, six or nine digits that loses nothing. 500000000 gives
  // ".500", 250000 gives ".000250" and 1500 gives ".000001500".
  if (frac != 0) {
    *p++ = '.';
    if (frac % 1'000'000 == 0) {
      p = put_digits(p, frac / 1'000'000, 3);
    } else if (frac % 1000 == 0) {
      p = put_digits(p, frac / 1000, 6);
    } else {
      p = put_digits(p, frac, 9);
    }
  }
  *p++ = 'Z';
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string format_rfc3339(TimePoint t) {
  std::string out;
  // Thirty characters hold a four-digit year plus the longest tail, so such a time needs no second
  // allocation.
  out.reserve(30);
  append_rfc3339(out, t);
  return out;
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  // Reads exactly n digits at a fixed place. It refuses signs, spaces and text that ends too
  // early, so it can be called before the length is known.
  auto num = [&](std::size_t at, std::size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index and covers the fixed positions up to 19.
  // Twenty characters are the shortest valid form: 19 for date and time, one for the zone.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) return {};
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return {};
  if (!num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) return {};
  // The month must be checked before it indexes the day table below. February has 29 days there,
  // and the leap test then refuses the 29th in common years.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return {};
  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return {};
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are checked but dropped, not rounded. Fewer are scaled up to
      // nanoseconds below: ".5" is read as 5 and multiplied eight times by ten to 500000000.
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return {};
    for (std::size_t k = digits; k < 9; ++k) frac *= 10;
  }
  if (i >= s.size()) return {};
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return {};
    }
    // The offset says how far local time is ahead of UTC, so it is subtracted below. 10:00 at
    // +02:00 has an offset of 7200 seconds and becomes 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return {};
  }
  // The zone must end the text, so trailing spaces or other characters make the whole time
  // invalid.
  if (i != s.size()) return {};
  if (se == 60) se = 59;  // a leap second reads as the second before it
  const std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                            h * 3600 + mi * 60 + se - offset;
  return TimePoint(nanoseconds(secs * 1'000'000'000 + frac));
}

// JSON has no NaN or infinity, so these are written as null, just like an absent value, and read
// back as absent. The shortest digits that restore the same double are used.
void append_json_number(std::string& out, std::optional<double> v) {
  if (!v || !std::isfinite(*v)) {
    out.append("null");
    return;
  }
  char buf[40];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *v);
  const std::string_view text(buf, static_cast<std::size_t>(p - buf));
  out.append(text);
  // Keeps whole values recognisable as floating point: 21 is written as "21.0", while a text with
  // a point or an exponent stays as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    // Plain char may be signed, which would put bytes from 0x80 up below 0x20. The unsigned copy
    // keeps UTF-8 bytes out of the escape branch, so they pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (u < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Writes the keys in the order of kReadingShape. Absent numbers appear as null instead of being
// left out, so a reading has the same 18 keys whatever the sensor delivered.
void serialize_sensor_reading(const SensorReading& r, std::string& out) {
  out.append("{\"serial_number\":");
  append_digits(out, r.serial_number, 1);
  out.append(",\"time\":\"");
  append_rfc3339(out, r.time);
  out.append("\",\"source\":");
  append_json_string(out, r.source);
  const std::pair<const char*, const std::optional<double>*> nums[] = {
      {",\"air_temp\":", &r.air_temp},     {",\"humidity\":", &r.humidity},   {",\"vpd\":", &r.vpd},
      {",\"cal_vwc\":", &r.cal_vwc},       {",\"cal_ec\":", &r.cal_ec},       {",\"soil_vwc\":", &r.soil_vwc},
      {",\"bulk_ec\":", &r.bulk_ec},       {",\"pore_ec\":", &r.pore_ec},     {",\"soil_temp\":", &r.soil_temp},
      {",\"battery_level\":", &r.battery_level}, {",\"raw_vwc\":", &r.raw_vwc}, {",\"raw_ec\":", &r.raw_ec},
      {",\"rssi\":", &r.rssi},             {",\"snr\":", &r.snr},             {",\"co2\":", &r.co2}};
  for (const auto& [key, value] : nums) {
    out.append(key);
    append_json_number(out, *value);
  }
  out.push_back('}');
}

std::string serialize_sync_manifest(const SyncManifest& m) { return serialize_sync_manifest(m, m.version); }

// The version argument changes the number written and nothing else; the layout of the text stays
// the same.
std::string serialize_sync_manifest(const SyncManifest& m, std::uint8_t version) {
  std::string out;
  out.reserve(128);
  out.append("{\"version\":");
  append_digits(out, version, 1);
  out.append(",\"serial_number\":");
  append_digits(out, m.serial_number, 1);
  out.append(",\"interval\":");
  append_digits(out, m.interval, 1);
  out.append(",\"firmware_version\":");
  append_json_string(out, m.firmware_version);
  out.append(",\"points_received\":");
  append_digits(out, m.points_received, 1);
  out.append(",\"total_points\":");
  append_digits(out, m.total_points, 1);
  out.append(",\"persistence\":");
  out.append(m.persistence == ManifestPersistence::Confirmed ? "\"confirmed\"" : "\"pending\"");
  out.append(",\"readings\":[");
  for (std::size_t i = 0; i < m.readings.size(); ++i) {
    if (i) out.push_back(',');
    serialize_sensor_reading(m.readings[i], out);
  }
  out.append("]}");
  return out;
}

// --- reading ------------------------------------------------------------------------------------

namespace {

struct ParseError {
  std::string text;
};

// A pull reader over the bytes that decodes straight into the records (no document tree), with the
// position of every problem as line and column.
class Reader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader and the lexemes it hands out.
  explicit Reader(std::string_view s) : s_(s) {}

  // Counts lines and columns from the start, which costs nothing until something fails. The column
  // is the number of bytes consumed on the line, so callers step past an offending character
  // first. In "{x" the x is consumed before the failure and reported at column 2.
  [[noreturn]] void fail_here(std::string what) const {
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    throw ParseError{what + " at line " + std::to_string(line) + " column " + std::to_string(col)};
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // Skips white space but leaves the character unread. It fails at the end of input, so callers
  // can inspect the result without their own end check.
  char peek() {
    ws();
    if (i_ >= s_.size()) fail_here("EOF while parsing a value");
    return s_[i_];
  }
  bool at_end() {
    ws();
    return i_ >= s_.size();
  }
  // An empty message is passed where the character was just peeked and the call can only consume
  // it.
  void expect(char c, const char* what) {
    if (peek() != c) {
      ++i_;
      fail_here(what);
    }
    ++i_;
  }

  // White space is skipped before the opening quote only. After it the bytes are read directly,
  // since peek would swallow spaces that belong to the text.
  std::string string() {
    expect('"', "expected value");
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail_here("EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) fail_here("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          // Characters above U+FFFF come as two escapes. D83D followed by DE00 gives 0x10000 +
          // 0xF400 + 0x200, which is U+1F600. Half a pair has no valid UTF-8 form and is refused.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              const std::uint32_t lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              fail_here("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_here("lone leading surrogate in hex escape");
          }
          utf8(out, cp);
          break;
        }
        default:
          fail_here("invalid escape");
      }
    }
  }

  // The lexeme of a number, checked against the JSON grammar.
  std::string_view number_text(bool& integral) {
    ws();
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const auto digits = [&] {
      const std::size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - b;
    };
    const std::size_t int_start = i_;
    const std::size_t n = digits();
    if (n == 0) fail_here("invalid number");
    // A leading zero is allowed only alone: "0" and "-0" pass, "01" does not.
    if (n > 1 && s_[int_start] == '0') fail_here("invalid number");
    // This flag describes the spelling, not the value: "1.0" and "1e3" count as floating point and
    // are refused for integer fields.
    integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (digits() == 0) fail_here("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) fail_here("invalid number");
    }
    return s_.substr(start, i_ - start);
  }

  // What stands here, as the refusals name it ("string \"x\"", "map", ...); consumes it.
  std::string describe_and_skip() {
    // Consuming the value puts the reported position behind it. If the value itself is malformed,
    // that syntax error is thrown instead of the type mismatch.
    const char c = peek();
    if (c == '"') return "string \"" + string() + "\"";
    if (c == '{') {
      skip();
      return "map";
    }
    if (c == '[') {
      skip();
      return "sequence";
    }
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view w = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal(w);
      return c == 'n' ? "null" : "boolean `" + std::string(w) + "`";
    }
    bool integral;
    const auto t = number_text(integral);
    if (integral) return "integer `" + std::string(t) + "`";
    return "floating point `" + float_text(t) + "`";
  }

  void literal(std::string_view w) {
    ws();
    if (s_.substr(i_, w.size()) != w) {
      ++i_;
      fail_here("expected value");
    }
    // Does not look at what follows the word. In "nullx" the x is left for the caller, which fails
    // on it when it expects a separator.
    i_ += w.size();
  }

  bool null_here() {
    if (peek() == 'n') {
      literal("null");
      return true;
    }
    return false;
  }

  // Skipped values are still checked for syntax, so a malformed value under an unknown key fails
  // the whole document. The depth limit makes deeply nested input fail instead of exhausting the
  // stack.
  void skip(int depth = 0) {
    if (depth > 128) fail_here("recursion limit exceeded");
    const char c = peek();
    if (c == '"') {
      string();
    } else if (c == '{') {
      ++i_;
      if (peek() == '}') {
        ++i_;
        return;
      }
      for (;;) {
        string();
        expect(':', "expected `:`");
        skip(depth + 1);
        const char n = peek();
        ++i_;
        if (n == '}') return;
        if (n != ',') fail_here("expected `,` or `}`");
      }
    } else if (c == '[') {
      ++i_;
      if (peek() == ']') {
        ++i_;
        return;
      }
      for (;;) {
        skip(depth + 1);
        const char n = peek();
        ++i_;
        if (n == ']') return;
        if (n != ',') fail_here("expected `,` or `]`");
      }
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral;
      number_text(integral);
    } else {
      ++i_;
      fail_here("expected value");
    }
  }

  // The maximum is checked here so that callers can narrow the result without losing bits: 256 for
  // a u8 is refused, not wrapped to 0. "-0" counts as 0. A number too large for 64 bits is
  // reported as floating point.
  std::uint64_t unsigned_value(std::uint64_t max, const char* expected) {
    const char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral;
      const auto t = number_text(integral);
      if (!integral) fail_here("invalid type: floating point `" + float_text(t) + "`, expected " + expected);
      if (t[0] == '-') {
        if (t == "-0") return 0;
        fail_here("invalid value: integer `" + std::string(t) + "`, expected " + expected);
      }
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc{}) fail_here("invalid type: floating point `" + float_text(t) + "`, expected " + expected);
      if (v > max) fail_here("invalid value: integer `" + std::string(t) + "`, expected " + expected);
      return v;
    }
    fail_here("invalid type: " + describe_and_skip() + ", expected " + expected);
  }

  std::int64_t signed_value(const char* expected) {
    const char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral;
      const auto t = number_text(integral);
      if (!integral) fail_here("invalid type: floating point `" + float_text(t) + "`, expected " + expected);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc{}) {
        if (t[0] == '-') fail_here("invalid type: floating point `" + float_text(t) + "`, expected " + expected);
        fail_here("invalid value: integer `" + std::string(t) + "`, expected " + expected);
      }
      return v;
    }
    fail_here("invalid type: " + describe_and_skip() + ", expected " + expected);
  }

  // Null means an absent value, matching what append_json_number writes. Whole numbers are
  // accepted too, so 5 reads as 5.0.
  std::optional<double> optional_number() {
    if (null_here()) return std::nullopt;
    const char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral;
      const auto t = number_text(integral);
      return to_double(t);
    }
    fail_here("invalid type: " + describe_and_skip() + ", expected f64");
  }

  std::string text_value(const char* expected) {
    if (peek() == '"') return string();
    fail_here("invalid type: " + describe_and_skip() + ", expected " + expected);
  }

  std::size_t pos() const { return i_; }

 private:
  static double to_double(std::string_view t) {
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // An out-of-range conversion leaves v untouched, so the result is chosen here from the signs:
    // 1e-400 gives 0 and -1e400 gives negative infinity.
    if (ec == std::errc::result_out_of_range) {
      return (t[0] == '-' ? -1.0 : 1.0) * (t.find_first_of("eE") != std::string_view::npos &&
                                                   t[t.find_first_of("eE") + 1] == '-'
                                               ? 0.0
                                               : std::numeric_limits<double>::infinity());
    }
    return v;
  }
  static std::string float_text(std::string_view t) {
    std::string out;
    append_json_number(out, to_double(t));
    return out;
  }

  std::uint32_t hex4() {
    if (i_ + 4 > s_.size()) fail_here("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else fail_here("invalid escape");
    }
    return v;
  }
  // Picks one to four bytes by size; U+00E9 becomes C3 A9. The caller has already refused lone
  // surrogates, and the largest pair gives 0x10FFFF, which four bytes hold.
  static void utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A record read field by field: object form (any key order, unknown keys skipped, duplicates
// refused) or array form (declaration order).
template <class Record, std::size_t N>
struct RecordShape {
  const char* name;                          // "SensorReading"
  std::array<const char*, N> fields;         // declaration order
  std::size_t required_mask;                 // bit i: field i must be present
  // Called with the cursor before the value. It must consume exactly that value, because
  // read_record expects a separator or closing bracket next.
  void (*read_field)(Reader&, Record&, std::size_t index);
};

template <class Record, std::size_t N>
Record read_record(Reader& rd, const RecordShape<Record, N>& shape) {
  // In object form, an optional field that is missing keeps the value it gets here.
  Record rec{};
  const char c = rd.peek();
  if (c == '{') {
    rd.expect('{', "expected value");
    // One bit per field index, used both to refuse duplicates and to find missing fields, so N
    // must not exceed the bits of size_t.
    std::size_t seen = 0;
    if (rd.peek() == '}') {
      rd.expect('}', "");
    } else {
      for (;;) {
        if (rd.peek() != '"') rd.expect('"', "key must be a string");
        const std::string key = rd.string();
        rd.expect(':', "expected `:`");
        // N is no valid index and marks an unknown key. Such keys are not tracked in the mask, so
        // they may repeat.
        std::size_t idx = N;
        for (std::size_t k = 0; k < N; ++k) {
          if (key == shape.fields[k]) idx = k;
        }
        if (idx == N) {
          rd.skip();
        } else {
          if (seen & (std::size_t{1} << idx)) rd.fail_here("duplicate field `" + key + "`");
          seen |= std::size_t{1} << idx;
          shape.read_field(rd, rec, idx);
        }
        const char n = rd.peek();
        rd.expect(n, "");
        if (n == '}') break;
        if (n != ',') rd.fail_here("expected `,` or `}`");
      }
    }
    for (std::size_t k = 0; k < N; ++k) {
      if ((shape.required_mask & (std::size_t{1} << k)) && !(seen & (std::size_t{1} << k))) {
        rd.fail_here("missing field `" + std::string(shape.fields[k]) + "`");
      }
    }
    return rec;
  }
  if (c == '[') {
    rd.expect('[', "expected value");
    const std::string expectation =
        "struct " + std::string(shape.name) + " with " + std::to_string(N) + " elements";
    // Array form needs all N elements, optional ones included. The bracket test comes before the
    // comma test so that a short array reports its length: two elements and a bracket give
    // "invalid length 2".
    for (std::size_t k = 0; k < N; ++k) {
      if (rd.peek() == ']') {
        rd.expect(']', "");
        rd.fail_here("invalid length " + std::to_string(k) + ", expected " + expectation);
      }
      if (k > 0) {
        const char sep = rd.peek();
        rd.expect(sep, "");
        if (sep != ',') rd.fail_here("expected `,` or `]`");
      }
      shape.read_field(rd, rec, k);
    }
    const char n = rd.peek();
    rd.expect(n, "");
    if (n != ']') rd.fail_here("trailing characters");
    return rec;
  }
  rd.fail_here("invalid type: " + rd.describe_and_skip() + ", expected struct " + shape.name);
}

void read_reading_field(Reader& rd, SensorReading& r, std::size_t i) {
  switch (i) {
    case 0: r.serial_number = rd.signed_value("i64"); return;
    case 1: {
      const std::string t = rd.text_value("a string");
      auto parsed = parse_rfc3339(t);
      if (!parsed) rd.fail_here("invalid value: string \"" + t + "\", expected an RFC 3339 formatted date and time string");
      r.time = *parsed;
      return;
    }
    case 2: r.source = rd.text_value("a string"); return;
    default: break;
  }
  // The order must match the shape's fields from index 3 on. Index 12, battery_level, picks entry
  // 9; swapping two entries would store values under the wrong name without an error.
  std::optional<double>* nums[] = {&r.air_temp, &r.humidity,  &r.vpd,           &r.cal_vwc, &r.cal_ec,
                                   &r.soil_vwc, &r.bulk_ec,   &r.pore_ec,       &r.soil_temp,
                                   &r.battery_level, &r.raw_vwc, &r.raw_ec, &r.rssi, &r.snr, &r.co2};
  *nums[i - 3] = rd.optional_number();
}

const RecordShape<SensorReading, 18> kReadingShape{
    "SensorReading",
    {"serial_number", "time", "source", "air_temp", "humidity", "vpd", "cal_vwc", "cal_ec", "soil_vwc", "bulk_ec",
     "pore_ec", "soil_temp", "battery_level", "raw_vwc", "raw_ec", "rssi", "snr", "co2"},
    0b111,
    read_reading_field};

// Checks types and ranges of single fields only. The version is not compared with a supported one,
// nor the point counts with the number of readings.
void read_manifest_field(Reader& rd, SyncManifest& m, std::size_t i) {
  switch (i) {
    case 0: m.version = static_cast<std::uint8_t>(rd.unsigned_value(0xFF, "u8")); return;
    case 1: m.serial_number = rd.signed_value("i64"); return;
    case 2: m.interval = static_cast<std::uint16_t>(rd.unsigned_value(0xFFFF, "u16")); return;
    case 3: m.firmware_version = rd.text_value("a string"); return;
    case 4: m.points_received = static_cast<std::uint32_t>(rd.unsigned_value(0xFFFFFFFF, "u32")); return;
    case 5: m.total_points = static_cast<std::uint32_t>(rd.unsigned_value(0xFFFFFFFF, "u32")); return;
    case 6: {
      const std::string w = rd.text_value("variant identifier");
      if (w == "pending") m.persistence = ManifestPersistence::Pending;
      else if (w == "confirmed") m.persistence = ManifestPersistence::Confirmed;
      else rd.fail_here("unknown variant `" + w + "`, expected `pending` or `confirmed`");
      return;
    }
    case 7: {
      if (rd.peek() != '[') rd.fail_here("invalid type: " + rd.describe_and_skip() + ", expected a sequence");
      rd.expect('[', "");
      if (rd.peek() == ']') {
        rd.expect(']', "");
        return;
      }
      for (;;) {
        // Readings are appended in file order, and each may be an object or an array. The
        // duplicate check in read_record keeps a second list from being added to the first.
        m.readings.push_back(read_record(rd, kReadingShape));
        const char n = rd.peek();
        rd.expect(n, "");
        if (n == ']') return;
        if (n != ',') rd.fail_here("expected `,` or `]`");
      }
    }
    default: return;
  }
}

// Every field but `persistence` is required.
const RecordShape<SyncManifest, 8> kManifestShape{
    "SyncManifest",
    {"version", "serial_number", "interval", "firmware_version", "points_received", "total_points", "persistence",
     "readings"},
    0b10111111,
    read_manifest_field};

template <class Record, std::size_t N>
Result<Record> read_top(std::string_view bytes, const RecordShape<Record, N>& shape) {
  try {
    Reader rd(bytes);
    Record rec = read_record(rd, shape);
    if (!rd.at_end()) rd.fail_here("trailing characters");
    return rec;
  } catch (const ParseError& e) {
    return fail(e.text);
  }
}

}  // namespace

Result<SyncManifest> deserialize_sync_manifest(std::string_view bytes) { return read_top(bytes, kManifestShape); }

Result<SensorReading> deserialize_sensor_reading(std::string_view bytes) { return read_top(bytes, kReadingShape); }

}  // namespace halvora::core::sensor_sync
