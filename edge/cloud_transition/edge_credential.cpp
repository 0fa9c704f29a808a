// Reading and checking the Cloud installation credential.
#include "edge/cloud_transition/edge_credential.hpp"

#include <cerrno>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"

namespace halvora::edge::cloud_transition {

namespace {

using nlohmann::json;
using namespace std::chrono;

bool is_blank(std::string_view s) { return trim_ascii_space(s).empty(); }

// Tells an absent member from one of the wrong type, null included; an empty string passes here
// and is left to check_edge_credential.
Result<std::string> text_member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return fail(std::string("missing field `") + name + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return it->get<std::string>();
}

// Checks shape and types only and stops at the first error; members it does not know are ignored.
// Whether the values are usable is decided in check_edge_credential.
Result<EdgeCredentialFile> from_json(const json& doc) {
  if (!doc.is_object()) return fail("expected an object");
  EdgeCredentialFile out;
  auto v = doc.find("version");
  if (v == doc.end()) return fail("missing field `version`");
  // A number written as 1.0 is a float to the JSON library and is refused here.
  if (!v->is_number_integer()) return fail("invalid type for `version`: expected an integer from 0 to 255");
  // The library keeps non-negative integers as unsigned and negative ones as signed, so each is
  // compared in its own type: 256 fails the first test, -1 the second. The get<unsigned> below
  // relies on this range.
  const bool in_range = v->is_number_unsigned() ? v->get<unsigned long long>() <= 255
                                                : v->get<long long>() >= 0 && v->get<long long>() <= 255;
  if (!in_range) return fail("invalid value for `version`: " + v->dump() + ", expected 0 to 255");
  out.version = v->get<unsigned>();
  for (auto [name, slot] : {std::pair{"credential_id", &out.credential_id},
                            std::pair{"installation_id", &out.installation_id}, std::pair{"org_id", &out.org_id}}) {
    auto t = text_member(doc, name);
    if (!t) return fail(t.error());
    *slot = std::move(*t);
  }
  // The only optional member: absent and null both leave site_id at its default.
  if (auto s = doc.find("site_id"); s != doc.end() && !s->is_null()) {
    if (!s->is_string()) return fail("invalid type for `site_id`: expected a string");
    out.site_id = s->get<std::string>();
  }
  auto ids = doc.find("device_ids");
  if (ids == doc.end()) return fail("missing field `device_ids`");
  if (!ids->is_array()) return fail("invalid type for `device_ids`: expected an array of strings");
  for (const auto& id : *ids) {
    if (!id.is_string()) return fail("invalid type in `device_ids`: expected a string");
    out.device_ids.push_back(id.get<std::string>());
  }
  auto token = text_member(doc, "token");
  if (!token) return fail(token.error());
  out.token.assign(*token);
  // This local copy is wiped as soon as the token is in out; the copy inside doc is wiped by
  // read_edge_credential.
  secure_wipe(token->data(), token->size());
  auto expires = text_member(doc, "expires_at");
  if (!expires) return fail(expires.error());
  auto at = parse_rfc3339(*expires);
  if (!at) return fail("invalid value for `expires_at`: " + quote_value(*expires) + " is not an RFC 3339 date-time");
  out.expires_at = *at;
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years: -1 gives era -1 and year 399 of that era.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0, 29 February gives 337 + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2024-03-01: era 5, day of era
  // 8766, so 730485 + 8766 - 719468 = 19783.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads exactly n digits, with no sign or space allowed. The bounds check comes first, so callers
// may pass a position beyond the end; on false, out may hold a partial value.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<system_clock::time_point> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test precedes the first direct index: 19 characters of date and time plus at least
  // one for the zone, which is mandatory.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // February is listed with 29 days; the leap test below refuses the 29th in other years, so
  // 1900-02-29 fails and 2000-02-29 passes.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 60)
    return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // Weight of the first fraction digit in nanoseconds: ".25" gives 200,000,000 + 50,000,000.
    // After nine digits the scale is 0, so further digits are consumed but add nothing.
    long long scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A point must be followed by at least one digit.
    if (i == start) return std::nullopt;
  }
  long long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // Seconds to subtract from the local time to get UTC: "+02:30" gives 9000, so 12:00 there is
    // 09:30 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone, even a space, makes the text invalid.
  if (i != s.size()) return std::nullopt;
  // A leap second, written as 60, is accepted above but counted as second 59 here.
  const long long secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                         h * 3600 + mi * 60 + std::min(sec, 59) - offset;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string format_utc(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -500,000,000 ns becomes
  // second -1 plus 500,000,000 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  long long days = secs / 86400, rem = secs % 86400;
  // The same borrow for days: second -1 becomes day -1, 86399 s, which prints as 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  days += 719468;
  // From here days_from_civil is undone, with the same March-based years and 400-year eras.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era; the
  // last day, 146096, gives 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. Day 365 gives 1827 / 153 = 11, which is February, and the next
  // line gives day 365 - 337 + 1 = 29.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February get back the year that the March-based count took from them.
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  std::string out = buf;
  // Whole seconds print no fraction; otherwise trailing groups of three zeros are dropped, so half
  // a second prints as ".500" and one microsecond as ".000001".
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.size() > 4 && fs.substr(fs.size() - 3) == "000") fs.resize(fs.size() - 3);
    out += fs;
  }
  return out + " UTC";
}

Result<EdgeCredentialFile> read_edge_credential(const std::filesystem::path& path) {
  auto bytes = read_file_limited(path, kCredentialFileMax);
  if (!bytes) return fail("failed to access edge credential file " + path.string() + ": " + bytes.error());
  json doc;
  try {
    doc = json::parse(*bytes);
  } catch (const json::exception& e) {
    secure_wipe(bytes->data(), bytes->size());
    return fail("invalid edge credential JSON in " + path.string() + ": " + e.what());
  }
  // The raw text holds the token, so it is wiped on both the failure and the success path once
  // parsing is over.
  secure_wipe(bytes->data(), bytes->size());
  auto parsed = from_json(doc);
  // Runs before the result is looked at, so the token inside doc is wiped even when another member
  // was refused; parsed holds its own copy.
  if (doc.is_object() && doc.contains("token") && doc["token"].is_string()) {
    auto& t = doc["token"].get_ref<std::string&>();
    secure_wipe(t.data(), t.size());
  }
  if (!parsed) return fail("invalid edge credential JSON in " + path.string() + ": " + parsed.error());
  return std::move(*parsed);
}

Status check_edge_credential(const EdgeCredentialFile& c, system_clock::time_point now) {
  // from_json lets any version from 0 to 255 through, so a file of version 2 gets this message
  // rather than a JSON error.
  if (c.version != 1) return fail("unsupported edge credential file version " + std::to_string(c.version));
  auto invalid = [](const std::string& why) { return fail("invalid edge credential: " + why); };
  if (is_blank(c.credential_id)) return invalid("credential_id must not be empty");
  if (is_blank(c.installation_id)) return invalid("installation_id must not be empty");
  if (is_blank(c.token.view())) return invalid("token must not be empty");
  if (is_blank(c.org_id)) return invalid("org_id must not be empty");
  if (c.device_ids.empty()) return invalid("device_ids must not be empty");
  // Ids are compared exactly as written: "a" and "a " count as different, though an id of spaces
  // only is refused as blank.
  std::set<std::string> seen;
  for (const auto& id : c.device_ids) {
    if (is_blank(id)) return invalid("device_ids must not contain empty values");
    if (!seen.insert(id).second) return invalid("duplicate device id '" + id + "'");
  }
  // The moment of expiry itself already counts as expired.
  if (now >= c.expires_at) return fail("edge credential expired at " + format_utc(c.expires_at));
  return {};
}

// Validity is judged once, against the clock at loading; code that keeps the credential longer can
// call check_edge_credential again with a later time.
Result<EdgeCredentialFile> load_edge_credential(const std::filesystem::path& path) {
  auto c = read_edge_credential(path);
  if (!c) return c;
  if (auto ok = check_edge_credential(*c, system_clock::now()); !ok) return fail(ok.error());
  return c;
}

}  // namespace halvora::edge::cloud_transition
