/*
 * Writes a JSON value as compact text by walking it recursively: brackets, commas and colons go
 * straight to nlohmann's output adapter, plain strings are copied in one block, and everything
 * else is handed to the library's serializer. Both entry points share this walk. json_text runs it
 * twice, first into a counter and then into a string reserved to the counted size, while
 * write_json_text runs it once, straight into the stream.
 */
#include "desktop/json_text.hpp"

#include <memory>
#include <string_view>

#include "base/text.hpp"

namespace halvora::desktop {

namespace {

using Adapter = nlohmann::detail::output_adapter_t<char>;
using Serializer = nlohmann::detail::serializer<Json>;

class Writer {
 public:
  Writer(Adapter out, bool ensure_ascii, Json::error_handler_t handler)
      : out_(out), serializer_(out, ' ', handler), ensure_ascii_(ensure_ascii) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        out_->write_character('{');
        // The comma goes before each member except the first, so an empty object comes out as {}
        // and nothing trails.
        bool first = true;
        for (auto it = v.cbegin(); it != v.cend(); ++it) {
          if (!first) out_->write_character(',');
          first = false;
          string(it.key(), nullptr);
          out_->write_character(':');
          value(it.value());
        }
        out_->write_character('}');
        return;
      }
      case Json::value_t::array: {
        out_->write_character('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_->write_character(',');
          first = false;
          value(e);
        }
        out_->write_character(']');
        return;
      }
      case Json::value_t::string:
        string(v.get_ref<const Json::string_t&>(), &v);
        return;
      default:
        serializer_.dump(v, false, ensure_ascii_, 0);
        return;
    }
  }

 private:
  // `holder` is the string's own value when there is one (a key has none).
  void string(const std::string& s, const Json* holder) {
    if (json_string_needs_no_escaping(s)) {
      out_->write_character('"');
      out_->write_characters(s.data(), s.size());
      out_->write_character('"');
    } else if (holder != nullptr) {
      serializer_.dump(*holder, false, ensure_ascii_, 0);
    } else {
      // The serializer takes only Json values, so a key that needs escaping is wrapped in a
      // temporary one.
      serializer_.dump(Json(s), false, ensure_ascii_, 0);
    }
  }

  Adapter out_;
  Serializer serializer_;
  bool ensure_ascii_;
};

// Receives the measuring pass and only adds up lengths: {"a":1,"b":[]} counts 14.
class Counter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
  std::size_t n = 0;
};

}  // namespace

std::string json_text(const Json& value, bool ensure_ascii, Json::error_handler_t handler) {
  auto counter = std::make_shared<Counter>();
  Writer(counter, ensure_ascii, handler).value(value);
  std::string text;
  text.reserve(counter->n);
  // Must use the same settings as the measuring pass, or the reserved size would not match the
  // text.
  Writer(nlohmann::detail::output_adapter<char>(text), ensure_ascii, handler).value(value);
  return text;
}

void write_json_text(std::ostream& out, const Json& value, bool ensure_ascii, Json::error_handler_t handler) {
  Writer(nlohmann::detail::output_adapter<char>(out), ensure_ascii, handler).value(value);
}

}  // namespace halvora::desktop
