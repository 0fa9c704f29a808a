// Connection settings of the Edge stack installed on this computer, and the Edge discovery answer.
#include <string>

#include "base/files.hpp"
#include "core/edge_link/edge_connection.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/env_file.hpp"
#include "core/net/session_guard.hpp"
#include "desktop/commands/commands.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::desktop::commands {

namespace {

namespace el = core::edge_link;

// 1 << 20 is 1,048,576, the size limit handed to the read of the .env file.
constexpr std::size_t kEnvFileLimit = 1 << 20;

// The default stands in only for a key that is absent. A key the map holds with an empty value
// gives the empty text.
std::string value_or(const std::map<std::string, std::string>& env, const char* key, const char* dflt) {
  auto it = env.find(key);
  return it == env.end() ? std::string(dflt) : it->second;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The result is built from the parsed URL's own spelling, not from the text given, and carries no
// slash at the end whichever way the setting was written.
Result<std::string> validated_base(const std::string& text) {
  auto url = el::validate_edge_endpoint(text);
  if (!url) return fail(url.error());
  return without_trailing_slashes(url->href());
}

}  // namespace

Reply read_edge_config(const Invocation&) {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(Json(dir.error()));
  auto path = *dir / "compose" / ".env";
  auto text = read_utf8_file(path, kEnvFileLimit, Links::Refuse);
  if (!text) return fail(Json("Failed to read edge config at " + path.string() + ": " + text.error()));

  auto env = el::parse_env_file(*text);
  std::string anon_key = value_or(env, "ANON_KEY", "");
  std::string kong_port = value_or(env, "KONG_HTTP_PORT", "8000");
  std::string timescale_port = value_or(env, "TIMESCALE_API_PORT", "3001");
  std::string endpoint = value_or(env, "EDGE_ENDPOINT", "");
  std::string host = value_or(env, "EDGE_HOST", "localhost");

  // ANON_KEY defaults to the empty text above, so a missing key and an empty one both end here.
  if (anon_key.empty()) return fail(Json("ANON_KEY not found in edge .env file"));
  if (auto ok = el::validate_anon_key(anon_key); !ok) return fail(Json(ok.error()));

  el::EdgeConnection conn;
  conn.anon_key = anon_key;
  if (!endpoint.empty()) {
    auto base = validated_base(endpoint);
    if (!base) return fail(Json(base.error()));
    conn.supabase_url = *base;
    conn.timescale_api_url = *base;
  } else {
    auto supabase = validated_base("http://" + host + ":" + kong_port);
    if (!supabase) return fail(Json(supabase.error()));
    auto timescale = validated_base("http://" + host + ":" + timescale_port);
    if (!timescale) return fail(Json(timescale.error()));
    conn.supabase_url = *supabase;
    conn.timescale_api_url = *timescale;
  }
  // The key of the Edge on this computer: no server's sign-in makes it a session.
  net::note_edge_key(conn.anon_key, conn.supabase_url);
  return Json(el::edge_connection_json(conn));
}

// Makes no search: the answer is an empty list each time, and not an error.
Reply discover_edge_servers(const Invocation&) { return Json::array(); }

}  // namespace halvora::desktop::commands
