/*
 * Parses the page's command arguments, checks them against a command's list of specs and gives
 * typed access to them. Control runs in that order: the text is parsed within limits, check_args
 * reports the first argument that does not fit, and the Args getters then read values without
 * repeating those checks. A null optional argument is treated as absent throughout.
 */
#include "desktop/args.hpp"
#include "base/text.hpp"

#include <limits>

namespace halvora::desktop {

namespace {

// Static, so Args::json can return a reference to it when a key is missing.
const nlohmann::ordered_json kNull;

// Words the value for error texts. Scalars show their content, as in integer `256`, while arrays
// and objects give only their kind, which keeps large arguments out of the message.
std::string describe(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::ordered_json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::string: return "string " + quote_value(v.get<std::string>());
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

const char* expected(ArgType t) {
  switch (t) {
    case ArgType::I64: return "i64";
    case ArgType::U64: return "u64";
    case ArgType::U32: return "u32";
    case ArgType::U16: return "u16";
    case ArgType::U8: return "u8";
    case ArgType::Bool: return "a boolean";
    case ArgType::String: return "a string";
    case ArgType::StringArray: return "a sequence of strings";
    case ArgType::Array: return "a sequence";
    case ArgType::Object: return "a map";
    case ArgType::Channel: return "a channel reference";
    case ArgType::Json: return "any value";
  }
  return "a value";
}

// Separates a number out of range from a value of the wrong kind. For U8, 256 gives "invalid
// value: integer `256`, expected u8", while the string "5" or the float 5.0 gives "invalid type".
std::optional<std::string> unsigned_check(const nlohmann::ordered_json& v, ArgType t, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return "invalid value: " + describe(v) + ", expected " + expected(t);
    return std::nullopt;
  }
  if (v.is_number_integer()) {  // negative
    return "invalid value: " + describe(v) + ", expected " + expected(t);
  }
  return "invalid type: " + describe(v) + ", expected " + expected(t);
}

}  // namespace

Result<nlohmann::ordered_json, JsonError> parse_invocation_json(std::string_view text) {
  return parse_json_bounded<nlohmann::ordered_json>(text, kInvocationJsonLimits);
}

// The error text continues the sentence begun here, so the parser's message has to read as its
// second half.
Result<nlohmann::ordered_json, std::string> read_page_call_args(std::string_view text) {
  auto args = parse_invocation_json(text);
  if (!args) return fail("The message to the application " + args.error().text);
  return std::move(args).value();
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

// Returns nothing when the value fits and the reason when it does not. Cases that break out share
// the "invalid type" text at the end.
std::optional<std::string> type_mismatch(const nlohmann::ordered_json& v, ArgType t) {
  switch (t) {
    case ArgType::I64:
      // The JSON parser stores non-negative integers as unsigned, and is_number_integer is true
      // for both kinds. This line therefore takes the signed ones, and the next branch takes the
      // rest with a range check.
      if (v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
      if (v.is_number_unsigned()) {
        // 9223372036854775807 passes and 9223372036854775808 is refused; converted unchecked, it
        // would turn negative.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return "invalid value: " + describe(v) + ", expected i64";
        return std::nullopt;
      }
      return "invalid type: " + describe(v) + ", expected i64";
    case ArgType::U64: return unsigned_check(v, t, std::numeric_limits<std::uint64_t>::max());
    case ArgType::U32: return unsigned_check(v, t, std::numeric_limits<std::uint32_t>::max());
    case ArgType::U16: return unsigned_check(v, t, std::numeric_limits<std::uint16_t>::max());
    case ArgType::U8: return unsigned_check(v, t, std::numeric_limits<std::uint8_t>::max());
    case ArgType::Bool:
      if (v.is_boolean()) return std::nullopt;
      break;
    case ArgType::String:
      if (v.is_string()) return std::nullopt;
      break;
    case ArgType::StringArray:
      if (v.is_array()) {
        // Names the first element that is not a string, not the array; an empty array passes.
        for (const auto& e : v) {
          if (!e.is_string()) return "invalid type: " + describe(e) + ", expected a string";
        }
        return std::nullopt;
      }
      break;
    case ArgType::Array:
      if (v.is_array()) return std::nullopt;
      break;
    case ArgType::Object:
      if (v.is_object()) return std::nullopt;
      break;
    case ArgType::Channel:
      // The page names a channel by an object {"__channel": <id>} that its bridge created.
      if (v.is_object() && v.contains("__channel") && v["__channel"].is_number_unsigned()) return std::nullopt;
      break;
    case ArgType::Json: return std::nullopt;
  }
  return "invalid type: " + describe(v) + ", expected " + expected(t);
}

// Checks the specs in order and stops at the first failure. Keys without a spec are ignored, and
// arguments that are not an object make each key count as missing.
Status check_args(std::string_view command, const nlohmann::ordered_json& args, const std::vector<ArgSpec>& specs) {
  for (const auto& spec : specs) {
    const nlohmann::ordered_json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) v = &*it;
    }
    // An optional key may be missing or null. A required key that is null goes on to
    // type_mismatch, which refuses it for all types but Json.
    if (v == nullptr || (spec.optional && v->is_null())) {
      if (spec.optional) continue;
      if (v == nullptr) {
        std::string reason = "command ";
        reason.append(command).append(" missing required key ").append(spec.key);
        return fail(invalid_args_text(spec.key, command, reason));
      }
    }
    if (auto why = type_mismatch(*v, spec.type)) return fail(invalid_args_text(spec.key, command, *why));
  }
  return {};
}

bool Args::has(std::string_view key) const {
  if (!j_.is_object()) return false;
  auto it = j_.find(key);
  return it != j_.end() && !it->is_null();
}
// Does not tell a missing key from one that holds null; both read as null.
const nlohmann::ordered_json& Args::json(std::string_view key) const {
  if (!j_.is_object()) return kNull;
  auto it = j_.find(key);
  return it == j_.end() ? kNull : *it;
}
// get throws on null, so a required key must have passed check_args before this or the next two
// getters are called.
std::int64_t Args::i64(std::string_view key) const { return json(key).get<std::int64_t>(); }
std::uint64_t Args::u64(std::string_view key) const { return json(key).get<std::uint64_t>(); }
std::string Args::str(std::string_view key) const { return json(key).get<std::string>(); }
// Only a missing or null value gives nothing; a present value of another kind still throws, as in
// the two getters below.
std::optional<std::string> Args::opt_str(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return json(key).get<std::string>();
}
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return json(key).get<std::uint64_t>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return json(key).get<bool>();
}

}  // namespace halvora::desktop
