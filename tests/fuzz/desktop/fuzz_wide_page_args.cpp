// Fuzzes the reader of a page call's arguments with wide objects: the input gives a width (up to
// 40,035 members), a stem for the keys, where to put the object (the arguments themselves, or an
// argument nested a few levels down), a few keys of its own that may repeat earlier ones, and how
// each key is spelled (plain, or with every character escaped, so that a key given twice may look
// different in the text). A model that knows every key decides the outcome: the first key that an
// object holds twice is refused by name; otherwise every member is read, in the order of the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "desktop/args.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Takes the input apart from the front; once it is used up every read gives zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t number(std::size_t below) {
    const std::size_t v = static_cast<std::size_t>(byte()) << 8 | byte();
    return below == 0 ? 0 : v % below;
  }
  bool empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Keys are printable ASCII without quote or backslash, so that both spellings are exact.
std::string key_from(Input& in, std::size_t max) {
  std::string k;
  const std::size_t n = in.byte() % (max + 1);
  for (std::size_t i = 0; i < n; ++i) k += static_cast<char>(0x21 + in.byte() % 0x5D);
  for (auto& c : k) {
    if (c == '"' || c == '\\') c = '_';
  }
  return k;
}

void append_key(std::string& text, const std::string& key, bool escaped) {
  text += '"';
  if (escaped) {
    char u[8];
    for (unsigned char c : key) {
      std::snprintf(u, sizeof u, "\\u%04x", c);
      text += u;
    }
  } else {
    text += key;
  }
  text += '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // One input in eight is wide (up to 40,035 members); the others stay small enough to run fast, and
  // still past the few members that are compared one by one.
  const std::size_t scale = in.byte() % 8 == 0 ? 157 : 1;
  const std::size_t width = in.byte() * scale;
  const std::string stem = key_from(in, 8);
  const std::size_t depth = in.byte() % 4;  // 0: the wide object is the arguments themselves
  const std::uint8_t spelling = in.byte();

  // The members: the generated ones, then the input's own keys at the places it names.
  std::vector<std::string> keys;
  keys.reserve(width + 64);
  for (std::size_t i = 0; i < width; ++i) keys.push_back(stem + std::to_string(i));
  while (!in.empty() && keys.size() < width + 64) {
    const std::size_t at = in.number(keys.size() + 1);
    std::string k = in.byte() % 2 == 0 && !keys.empty() ? keys[in.number(keys.size())] : key_from(in, 12);
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), std::move(k));
  }

  std::string text;
  for (std::size_t d = 0; d < depth; ++d) text += R"({"doc":)";
  text += '{';
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ',';
    append_key(text, keys[i], (spelling >> (i % 8) & 1) != 0);
    text += ':' + std::to_string(i);
  }
  text += '}';
  for (std::size_t d = 0; d < depth; ++d) text += '}';

  // What the reader must say.
  const std::string* twice = nullptr;
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    if (!seen.insert(k).second) {
      twice = &k;
      break;
    }
  }

  auto got = halvora::desktop::read_page_call_args(text);
  if (twice != nullptr) {
    if (got.ok()) __builtin_trap();
    const std::string expected = "The message to the application holds the key " + halvora::quote_value(*twice) + " twice";
    if (got.error() != expected) __builtin_trap();
    return 0;
  }
  if (!got.ok()) __builtin_trap();
  const Json* object = &*got;
  for (std::size_t d = 0; d < depth; ++d) object = &object->at("doc");
  if (!object->is_object() || object->size() != keys.size()) __builtin_trap();
  std::size_t i = 0;
  for (const auto& [key, value] : object->items()) {
    if (key != keys[i] || value != i) __builtin_trap();
    ++i;
  }
  return 0;
}
