// The one reader of JSON that comes from outside the program (the page, an Edge, state files, the
// update manifest, the command harness): a size cap checked before anything is parsed and a nesting
// cap enforced while parsing, so no input can exhaust the stack of any later recursive walk (copy,
// comparison, dump) of the value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"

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
  // bytes", "is nested deeper than 64 levels", "holds the key "version" twice".
  std::string text;
  std::string key;  // the key given twice, for DuplicateKey
};

namespace json_detail {

template <class Object>
struct is_ordered_map : std::false_type {};
template <class... A>
struct is_ordered_map<nlohmann::ordered_map<A...>> : std::true_type {};

// Finds a key among the members read so far of one open object of the ordered form, whose members
// lie in a vector in the order of the text: a few members are compared one by one, more through an
// open-addressed table of their hashes that is built once the object grows past them. So each key
// costs the same whatever the object's size, where the map's own lookup would scan every member
// before it. The table is one flat array (a slot holds 32 bits of the key's hash and the member's
// position), so a lookup touches one place in it and, only when the hash matches, the member. The
// hash is keyed with the process's random key: whoever writes the text cannot choose keys that
// share a run of the table, so its worst case is that of random keys.
class KeyIndex {
 public:
  static constexpr std::size_t kScanned = 8;

  // The position of `key` among `items`, or items.size() when it is new (and then indexed as such).
  template <class Items>
  std::size_t find_or_add(const Items& items, const std::string& key) {
    if (items.size() < kScanned) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].first == key) return i;
      }
      return items.size();
    }
    if (slots_.empty()) {
      key_ = process_hash_key();
      grow(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) put(tag(items[i].first), i);
    } else if ((items.size() + 1) * 2 > slots_.size()) {
      grow(items.size());
    }
    const std::uint32_t t = tag(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = t & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = slot_of(t, items.size());
        return items.size();
      }
      if (static_cast<std::uint32_t>(slot >> 32) == t) {
        const std::size_t i = static_cast<std::uint32_t>(slot) - 1;
        if (items[i].first == key) return i;
      }
    }
  }

  // The longest run of occupied slots, which a lookup may have to walk whole (0 before the table
  // is built). For the tests that show keys chosen to collide under a known hash spread here like
  // any others.
  std::size_t longest_run() const {
    const std::size_t size = slots_.size();
    std::size_t start = 0;  // a free slot: the table is never more than half full
    while (start < size && slots_[start] != 0) ++start;
    std::size_t longest = 0, run = 0;
    for (std::size_t i = 1; i <= size; ++i) {
      run = slots_[(start + i) % size] != 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  }

 private:
  std::uint32_t tag(std::string_view key) const {
    const std::uint64_t h = siphash13(key_.k0, key_.k1, key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  static std::uint64_t slot_of(std::uint32_t t, std::size_t position) {
    return static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint32_t>(position + 1);
  }
  void put(std::uint32_t t, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = t & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot_of(t, position);
  }
  // Room for more than twice `members` (a power of two), the members already placed moved over.
  void grow(std::size_t members) {
    std::size_t size = 32;
    while (size <= (members + 1) * 2) size *= 2;
    std::vector<std::uint64_t> old = std::exchange(slots_, std::vector<std::uint64_t>(size, 0));
    for (std::uint64_t slot : old) {
      if (slot != 0) put(static_cast<std::uint32_t>(slot >> 32), static_cast<std::uint32_t>(slot) - 1);
    }
  }

  std::vector<std::uint64_t> slots_;
  HashKey key_;
};

// Builds the value the way the library's own DOM builder does, counting the depth as it goes. The
// time it takes grows with the length of the text alone: no key is looked up by a scan of the
// members before it.
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using object_t = typename J::object_t;
  static constexpr bool kOrdered = is_ordered_map<object_t>::value;

  BoundedBuilder(J& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J(J::binary(std::move(v)))); }

  bool start_object(std::size_t) {
    if (!open(J::value_t::object)) return false;
    if constexpr (kOrdered) indexes_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    auto& obj = stack_.back()->template get_ref<object_t&>();
    if constexpr (kOrdered) {
      // The ordered map is a vector of its members: a new key is appended to it directly.
      auto& items = static_cast<typename object_t::Container&>(obj);
      const std::size_t at = indexes_.back().find_or_add(items, k);
      if (at < items.size()) {
        if (limits_.refuse_duplicate_keys) return duplicate(k);
        key_ = &items[at].second;  // the last value wins, in the place of the first
        return true;
      }
      items.emplace_back(std::move(k), J());
      key_ = &items.back().second;
    } else {
      auto [it, added] = obj.try_emplace(std::move(k));
      if (!added && limits_.refuse_duplicate_keys) return duplicate(it->first);
      key_ = &it->second;
    }
    return true;
  }
  bool end_object() {
    if constexpr (kOrdered) indexes_.pop_back();
    return close();
  }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    problem_ = JsonProblem::NotJson;
    return false;
  }

  JsonProblem problem() const { return problem_; }
  // The key given twice, for JsonProblem::DuplicateKey.
  const std::string& duplicate_key() const { return duplicate_key_; }

 private:
  bool duplicate(const std::string& k) {
    problem_ = JsonProblem::DuplicateKey;
    duplicate_key_ = k;
    return false;
  }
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
  std::vector<KeyIndex> indexes_;  // one for each open object of the ordered form
  J* key_ = nullptr;
  JsonProblem problem_ = JsonProblem::NotJson;
  std::string duplicate_key_;
};

}  // namespace json_detail

// `key` names the key given twice for DuplicateKey (quoted, and cut when long, as error texts quote
// values).
inline JsonError json_error(JsonProblem problem, const JsonLimits& limits, std::string key = {}) {
  switch (problem) {
    case JsonProblem::TooLarge: return {problem, "is larger than " + std::to_string(limits.max_bytes) + " bytes", {}};
    case JsonProblem::TooDeep:
      return {problem, "is nested deeper than " + std::to_string(limits.max_depth) + " levels", {}};
    case JsonProblem::DuplicateKey: {
      std::string text = "holds the key " + quote_value(key) + " twice";
      return {problem, std::move(text), std::move(key)};
    }
    case JsonProblem::NotJson: break;
  }
  return {JsonProblem::NotJson, "is not JSON", {}};
}

// Plain words for a failure that the JSON library reports as an exception, in place of its own
// text ("[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF"), which is for
// developers and never shown to people.
inline std::string json_exception_words(const nlohmann::json::exception& e) {
  if (e.id == 316) return "a text in it is not valid UTF-8";
  if (e.id >= 100 && e.id < 200) return "the text is not JSON";
  return "a value in it does not have the expected form";
}

// Parses one whole JSON text (nothing but white space after the value) within the limits, in time
// that grows with the length of the text alone (the ordered form keeps the order of the text).
template <class J = nlohmann::json>
Result<J, JsonError> parse_json_bounded(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) return fail(json_error(JsonProblem::TooLarge, limits));
  J root;
  json_detail::BoundedBuilder<J> builder(root, limits);
  if (!J::sax_parse(text.begin(), text.end(), &builder)) {
    return fail(json_error(builder.problem(), limits, builder.duplicate_key()));
  }
  return root;
}

}  // namespace halvora
