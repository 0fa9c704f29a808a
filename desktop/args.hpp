// Reading a command's named arguments from the invocation's JSON object, with the reasons the web
// interface sees when an argument is missing or of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvora::desktop {

enum class ArgType { I64, U64, U32, U16, U8, Bool, String, StringArray, Array, Object, Json, Channel };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// One invocation's JSON text, from the page or the command harness. The largest real one carries an
// Edge request body of 16 MiB as base64 (22,369,625 characters); no argument nests anywhere near
// the depth cap. A key given twice in any object makes the arguments unreadable, as it makes every
// document that the commands read from a file unreadable.
inline constexpr JsonLimits kInvocationJsonLimits{.max_bytes = 32u << 20, .refuse_duplicate_keys = true};

// The text parsed under kInvocationJsonLimits, in time that grows with its length alone.
Result<nlohmann::ordered_json, JsonError> parse_invocation_json(std::string_view text);

// The arguments of one call from the page, read only once the sender may call the command: the JSON
// text under kInvocationJsonLimits, or the refusal answered to the page ("The message to the
// application is nested deeper than 64 levels", "... holds the key "version" twice").
Result<nlohmann::ordered_json, std::string> read_page_call_args(std::string_view text);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Checks the arguments in order and stops at the first bad one, answering its full error text.
// Optional arguments accept an absent key and null alike. A non-object argument value counts as an
// empty object (every key absent).
Status check_args(std::string_view command, const nlohmann::ordered_json& args, const std::vector<ArgSpec>& specs);

// Reason for a value that does not decode into `type`, or nothing when it does.
std::optional<std::string> type_mismatch(const nlohmann::ordered_json& value, ArgType type);

// Accessors for arguments that check_args has already accepted.
class Args {
 public:
  explicit Args(const nlohmann::ordered_json& object) : j_(object) {}
  bool has(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  const nlohmann::ordered_json& json(std::string_view key) const;  // null when absent

 private:
  const nlohmann::ordered_json& j_;
};

}  // namespace halvora::desktop
