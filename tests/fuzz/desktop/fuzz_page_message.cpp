// Fuzzes a message from the page as one JSON text (the command harness's form; the shell takes the
// command name and the bridge's secret from the envelope and the arguments as a text of their own):
// the text under the invocation caps, the permission check, the argument checks and, for an Edge
// request, the request read from its argument. Every argument is checked against every
// argument type; a value that a check accepts must be readable by the matching accessor without
// throwing, since handlers read their arguments without further checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/edge_link/edge_fetch.hpp"
#include "desktop/args.hpp"
#include "desktop/context/permissions.hpp"

namespace {

namespace d = halvora::desktop;
using Json = nlohmann::ordered_json;

constexpr d::ArgType kTypes[] = {d::ArgType::I64,  d::ArgType::U64,    d::ArgType::U32,         d::ArgType::U16,
                                 d::ArgType::U8,   d::ArgType::Bool,   d::ArgType::String,      d::ArgType::StringArray,
                                 d::ArgType::Array, d::ArgType::Object, d::ArgType::Json,       d::ArgType::Channel};

void read_accepted(const d::Args& a, std::string_view key, d::ArgType type) {
  switch (type) {
    case d::ArgType::I64: (void)a.i64(key); break;
    case d::ArgType::U64:
    case d::ArgType::U32:
    case d::ArgType::U16:
    case d::ArgType::U8: (void)a.u64(key); (void)a.opt_u64(key); break;
    case d::ArgType::Bool: (void)a.opt_bool(key); break;
    case d::ArgType::String: (void)a.str(key); (void)a.opt_str(key); break;
    case d::ArgType::StringArray:
      for (const auto& e : a.json(key)) (void)e.get<std::string>();
      break;
    default: (void)a.json(key); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = d::parse_invocation_json(text);
  if (!msg.ok()) {
    if (msg.error().text.empty()) __builtin_trap();
    return 0;
  }
  std::string cmd, secret;
  if (msg->is_object()) {
    if (auto it = msg->find("cmd"); it != msg->end() && it->is_string()) cmd = it->get<std::string>();
    if (auto it = msg->find("secret"); it != msg->end() && it->is_string()) secret = it->get<std::string>();
  }
  for (bool main_frame : {false, true}) {
    halvora::desktop::context::CallSite site;
    site.window_label = "main";
    site.app_origin = true;
    site.main_frame = main_frame;
    auto allowed = halvora::desktop::context::check_command(cmd, site);
    if (!allowed.ok() && allowed.error().empty()) __builtin_trap();
  }
  Json args = Json::object();
  if (msg->is_object()) {
    if (auto it = msg->find("args"); it != msg->end()) args = std::move(*it);
  }
  if (!args.is_object()) {
    // The dispatcher reads a value that is not an object as one without keys.
    if (d::check_args(cmd, args, {{"serialNumber", d::ArgType::I64}}).ok()) __builtin_trap();
    return 0;
  }

  const d::Args accessors(args);
  std::size_t seen = 0;
  for (const auto& [key, value] : args.items()) {
    if (++seen > 8) break;
    for (auto type : kTypes) {
      for (bool optional : {false, true}) {
        const d::ArgSpec spec{key, type, optional};
        auto ok = d::check_args(cmd, args, {spec});
        if (!ok.ok()) {
          if (ok.error().rfind("invalid args `", 0) != 0) __builtin_trap();
          continue;
        }
        if (!value.is_null()) read_accepted(accessors, key, type);
      }
    }
  }

  if (auto it = args.find("request"); it != args.end()) {
    auto request = halvora::core::edge_link::edge_fetch_request_from_json(nlohmann::json(*it));
    if (!request.ok() && request.error().empty()) __builtin_trap();
  }
  return 0;
}
