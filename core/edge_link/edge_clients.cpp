// The pinned-client cache.
#include "core/edge_link/edge_clients.hpp"

#include <map>
#include <mutex>

#include "core/edge_link/pin_store.hpp"

namespace halvora::core::edge_link {

namespace {

// `fingerprint` is the pin that `client` was built with; comparing it with the caller's pin shows
// whether the entry is out of date.
struct CacheEntry {
  std::string fingerprint;
  EdgeClient client;
};

// `mutex` guards `entries`. The std::less<> comparator lets find take a string_view without
// building a std::string.
struct Cache {
  std::mutex mutex;
  std::map<std::string, CacheEntry, std::less<>> entries;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

Result<EdgeClient> edge_client_with_verifier(std::shared_ptr<EdgeCertVerifier> verifier, std::chrono::seconds total) {
  net::HttpClientOptions options;
  options.connect_timeout = kEdgeClientConnectTimeout;
  options.total_timeout = total;
  // `verifier` is dereferenced without a check, so it must not be null.
  options.leaf_check = verifier->leaf_check();
  // Creating the client only fails when the TLS library refuses the set-up.
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail("Cannot initialize Edge TLS");
  return std::move(client).value();
}

Result<EdgeClient> build_edge_client(std::string_view origin, std::string_view fingerprint, std::chrono::seconds total) {
  // Pin takes the fingerprint first and the origin second, the reverse of this function's
  // parameters. Both are strings, so a swap would still compile.
  return edge_client_with_verifier(EdgeCertVerifier::create(Pin{std::string(fingerprint), std::string(origin)}), total);
}

Result<EdgeClient> edge_client_for_pin(std::string_view origin, std::string_view fingerprint) {
  auto& c = cache();
  // Held while the client is built, so two callers asking for the same new origin end up with one
  // client.
  std::lock_guard lock(c.mutex);
  if (auto it = c.entries.find(origin); it != c.entries.end() && it->second.fingerprint == fingerprint)
    return it->second.client;
  auto client = build_edge_client(origin, fingerprint, kCachedEdgeClientTimeout);
  if (!client) return fail(client.error());
  // Replaces an entry whose pin has changed. Callers that still hold the old shared pointer keep
  // that client alive. A failed build never gets here and leaves the old entry in place.
  c.entries.insert_or_assign(std::string(origin), CacheEntry{std::string(fingerprint), *client});
  return std::move(client).value();
}

Result<EdgeClient> loopback_edge_client() {
  static std::mutex mutex;
  static EdgeClient client;
  std::lock_guard lock(mutex);
  // Once made, the client stays for the life of the process. A failed creation leaves it empty, so
  // the next call tries again.
  if (client) return client;
  net::HttpClientOptions options;
  options.connect_timeout = kEdgeClientConnectTimeout;
  options.total_timeout = kCachedEdgeClientTimeout;
  auto made = net::HttpClient::create(std::move(options));
  if (!made) return fail("Cannot initialize the Edge client");
  client = std::move(made).value();
  return client;
}

Result<std::optional<EdgeClient>> edge_client_for_origin(std::string_view origin) {
  auto pin = pinned_fingerprint_for(origin);
  // No pin is a success with an empty optional, which callers must tell apart from an error.
  if (!pin) return std::optional<EdgeClient>();
  auto client = edge_client_for_pin(origin, *pin);
  if (!client) return fail(client.error());
  return std::optional<EdgeClient>(std::move(client).value());
}

void evict_edge_client(std::string_view origin) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto it = c.entries.find(origin); it != c.entries.end()) c.entries.erase(it);
}

}  // namespace halvora::core::edge_link
