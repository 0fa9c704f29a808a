// The one reader of JSON that comes from outside the program (the page, an Edge, state files, the
// update manifest, the command harness): a size cap checked before anything is parsed and a nesting
// cap enforced while parsing, so no input can exhaust the stack of any later recursive walk (copy,
// comparison, dump) of the value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace halvora {

// Deep enough for every document this program reads; a value nested deeper is refused.
inline constexpr std::size_t kJsonMaxDepth = 64;

struct JsonLimits {
  std::size_t max_bytes;
  std::size_t max_depth = kJsonMaxDepth;
  bool refuse_duplicate_keys = false;  // the library would otherwise keep the last
};

enum class JsonProblem { TooLarge, TooDeep, NotJson, DuplicateKey };

struct JsonError {
  JsonProblem problem;
  // Plain words that complete a sentence about the text: "is not JSON", "is larger than 65536
  // bytes", "is nested deeper than 64 levels", "holds a key twice".
  std::string text;
};

namespace json_detail {

// Builds the value the way the library's own DOM builder does, counting the depth as it goes.
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedBuilder(J& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J(J::binary(std::move(v)))); }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool key(string_t& k) {
    auto& obj = *stack_.back();
    if (limits_.refuse_duplicate_keys && obj.contains(k)) {
      problem_ = JsonProblem::DuplicateKey;
      return false;
    }
    key_ = &obj[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    problem_ = JsonProblem::NotJson;
    return false;
  }

  JsonProblem problem() const { return problem_; }

 private:
  bool open(typename J::value_t type) {
    if (stack_.size() >= limits_.max_depth) {
      problem_ = JsonProblem::TooDeep;
      return false;
    }
    J* slot = place(J(type));
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *key_ = std::move(v);
    return key_;
  }

  J& root_;
  const JsonLimits& limits_;
  std::vector<J*> stack_;
  J* key_ = nullptr;
  JsonProblem problem_ = JsonProblem::NotJson;
};

}  // namespace json_detail

inline JsonError json_error(JsonProblem problem, const JsonLimits& limits) {
  switch (problem) {
    case JsonProblem::TooLarge: return {problem, "is larger than " + std::to_string(limits.max_bytes) + " bytes"};
    case JsonProblem::TooDeep:
      return {problem, "is nested deeper than " + std::to_string(limits.max_depth) + " levels"};
    case JsonProblem::DuplicateKey: return {problem, "holds a key twice"};
    case JsonProblem::NotJson: break;
  }
  return {JsonProblem::NotJson, "is not JSON"};
}

// Plain words for a failure that the JSON library reports as an exception, in place of its own
// text ("[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF"), which is for
// developers and never shown to people.
inline std::string json_exception_words(const nlohmann::json::exception& e) {
  if (e.id == 316) return "a text in it is not valid UTF-8";
  if (e.id >= 100 && e.id < 200) return "the text is not JSON";
  return "a value in it does not have the expected form";
}

// Parses one whole JSON text (nothing but white space after the value) within the limits.
template <class J = nlohmann::json>
Result<J, JsonError> parse_json_bounded(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) return fail(json_error(JsonProblem::TooLarge, limits));
  J root;
  json_detail::BoundedBuilder<J> builder(root, limits);
  if (!J::sax_parse(text.begin(), text.end(), &builder)) return fail(json_error(builder.problem(), limits));
  return root;
}

}  // namespace halvora
