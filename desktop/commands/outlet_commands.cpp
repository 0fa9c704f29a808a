// The smart outlet commands: list the LW005-MP outlets in range, and link one. The link fails with a
// {kind, message} object rather than a text, so that the page can tell a wrong password from a
// refused setting.
#include <string>

#include "base/secret.hpp"
#include "core/ble/moko_outlet.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

namespace {

using core::ble::OutletWrite;

constexpr std::string_view kLink = "ble_outlet_link";

// An empty vector gives [], not null, because out starts as an array; {1, 255} gives [1,255].
Json bytes_json(const std::vector<std::uint8_t>& bytes) {
  Json out = Json::array();
  for (auto b : bytes) out.push_back(b);
  return out;
}

// The JSON library keeps signed and unsigned integers apart, so each kind has its own range check
// before the narrowing cast: 255 passes, while 256, -1 and the float 12.0 give nothing.
std::optional<std::uint8_t> byte_value(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > 255) return std::nullopt;
    return static_cast<std::uint8_t>(u);
  }
  // The check for a negative number has to come before the cast, which would turn -1 into 255.
  const auto i = v.get<std::int64_t>();
  if (i < 0 || i > 255) return std::nullopt;
  return static_cast<std::uint8_t>(i);
}

// One element of `writes`: {key, bytes, verify?, label?}, or [key, bytes, verify?, label?].
Result<OutletWrite> parse_write(const Json& e, std::size_t index) {
  const std::string at = "element " + std::to_string(index) + ": ";
  // Stands in for each field that is not given, so that a missing `verify` or `label` and an
  // explicit null are treated alike. The pointers below refer to it or into e; nothing is copied
  // until a value has been checked.
  const Json kNull;
  const Json *key = &kNull, *bytes = &kNull, *verify = &kNull, *label = &kNull;
  // Kept apart from the pointers so that {"key": null} is told that the key must be an integer,
  // and only a key that is really absent is called missing.
  bool has_key = false, has_bytes = false;
  if (e.is_object()) {
    if (auto it = e.find("key"); it != e.end()) key = &*it, has_key = true;
    if (auto it = e.find("bytes"); it != e.end()) bytes = &*it, has_bytes = true;
    if (auto it = e.find("verify"); it != e.end()) verify = &*it;
    if (auto it = e.find("label"); it != e.end()) label = &*it;
  } else if (e.is_array()) {
    // The size is checked before any indexing, since reading past the end of a const JSON array is
    // undefined. [3, [1]] is the shortest form accepted.
    if (e.size() < 2 || e.size() > 4) return fail(at + "an array setting has 2 to 4 elements");
    key = &e[0], has_key = true;
    bytes = &e[1], has_bytes = true;
    if (e.size() > 2) verify = &e[2];
    if (e.size() > 3) label = &e[3];
  } else {
    return fail(at + "expected an object {key, bytes, verify, label}");
  }
  if (!has_key) return fail(at + "missing field `key`");
  if (!has_bytes) return fail(at + "missing field `bytes`");
  OutletWrite w;
  auto k = byte_value(*key);
  if (!k) return fail(at + "`key` must be an integer 0 to 255");
  w.key = *k;
  if (!bytes->is_array()) return fail(at + "`bytes` must be an array of integers 0 to 255");
  for (const auto& b : *bytes) {
    auto v = byte_value(b);
    if (!v) return fail(at + "`bytes` must be an array of integers 0 to 255");
    w.bytes.push_back(*v);
  }
  // Without a value here, w.verify keeps the default that OutletWrite gives it; the same goes for
  // the label below.
  if (!verify->is_null()) {
    if (!verify->is_boolean()) return fail(at + "`verify` must be true or false");
    w.verify = verify->get<bool>();
  }
  if (!label->is_null()) {
    if (!label->is_string()) return fail(at + "`label` must be a text or null");
    w.label = label->get<std::string>();
  }
  return w;
}

}  // namespace

async::Task<Reply> ble_outlet_scan(Invocation inv) {
  auto entries = co_await core::ble::scan_outlets(inv.app->state.radio_permits,
                                                  inv.app->runtime->blocking_pool().get_executor(),
                                                  inv.arg().u64("windowMs"));
  if (!entries) co_return fail(Json(entries.error()));
  Json out = Json::array();
  for (const auto& e : *entries) {
    Json j = Json::object();
    j["peripheral_id"] = e.peripheral_id;
    // A device without a name or signal strength still gets both keys, with null as the value, so
    // every entry has the same shape.
    j["name"] = e.name ? Json(*e.name) : Json(nullptr);
    j["rssi"] = e.rssi ? Json(*e.rssi) : Json(nullptr);
    j["manufacturer_data"] = bytes_json(e.manufacturer_data);
    out.push_back(std::move(j));
  }
  co_return out;
}

async::Task<Reply> ble_outlet_link(Invocation inv) {
  std::vector<OutletWrite> writes;
  const Json& list = inv.arg().json("writes");
  // The whole list is parsed before link_outlet is called: one bad element refuses the command
  // before any setting is handed to the radio code. The index in the message counts from 0.
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto w = parse_write(list[i], i);
    if (!w) co_return fail(Json(invalid_args_text("writes", kLink, w.error())));
    writes.push_back(std::move(*w));
  }
  // get_ref borrows the text from the arguments without another plain string in between, and
  // throws if the password is not a string.
  SecretString password(inv.arg().json("password").get_ref<const std::string&>());
  auto linked = co_await core::ble::link_outlet(inv.app->state.radio_permits,
                                                inv.app->runtime->blocking_pool().get_executor(),
                                                inv.arg().str("peripheralId"), std::move(password), std::move(writes));
  if (!linked) {
    Json error = Json::object();
    error["kind"] = std::string(core::ble::outlet_error_kind_name(linked.error().kind));
    error["message"] = linked.error().message;
    co_return fail(std::move(error));
  }
  Json out = Json::object();
  out["dev_eui"] = bytes_json(linked->dev_eui);
  out["app_eui"] = bytes_json(linked->app_eui);
  out["app_key"] = bytes_json(linked->app_key);
  co_return out;
}

}  // namespace halvora::desktop::commands
