// The connection settings of one Edge as the web interface receives them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace halvora::core::edge_link {

struct EdgeConnection {
  std::string supabase_url;
  std::string anon_key;
  std::string timescale_api_url;
};

// {"supabaseUrl", "anonKey", "timescaleApiUrl"}, keys in this order.
nlohmann::ordered_json edge_connection_json(const EdgeConnection& connection);

}  // namespace halvora::core::edge_link
