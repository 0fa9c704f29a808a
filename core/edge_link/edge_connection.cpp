// JSON form of EdgeConnection.
#include "core/edge_link/edge_connection.hpp"

namespace halvora::core::edge_link {

nlohmann::ordered_json edge_connection_json(const EdgeConnection& connection) {
  // ordered_json writes keys in the order they are assigned, so moving these lines changes the
  // output. The values are copied unchecked.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["supabaseUrl"] = connection.supabase_url;
  out["anonKey"] = connection.anon_key;
  out["timescaleApiUrl"] = connection.timescale_api_url;
  return out;
}

}  // namespace halvora::core::edge_link
