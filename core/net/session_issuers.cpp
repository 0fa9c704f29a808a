#include "core/net/session_issuers.hpp"

#include <array>
#include <deque>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace halvora::net {

namespace {

// The newest bindings are kept: a sign-in or a refresh adds one, so this covers far more sessions
// than one run of the program meets, and the session in use is always among them.
constexpr std::size_t kKept = 256;
constexpr std::size_t kKeyBytes = 32;

using Digest = std::array<unsigned char, 32>;

struct Entry {
  Digest token;
  std::string origin;
};

struct Registry {
  std::mutex m;
  std::array<unsigned char, kKeyBytes> key{};
  bool keyed = false;
  std::deque<Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Under the registry's lock. The key is made for this process: a digest read from memory cannot be
// matched against a token seen elsewhere.
Digest digest_of(Registry& r, std::string_view token) {
  if (!r.keyed) {
    // Should the system have no randomness to give, the digests stay unreadable, only not keyed.
    if (RAND_bytes(r.key.data(), static_cast<int>(r.key.size())) != 1) r.key.fill(0);
    r.keyed = true;
  }
  Digest d{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), r.key.data(), static_cast<int>(r.key.size()), reinterpret_cast<const unsigned char*>(token.data()),
       token.size(), d.data(), &length);
  return d;
}

const Entry* find(const Registry& r, const Digest& d) {
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it)
    if (it->token == d) return &*it;
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void bind_session_issuer(std::string_view token, std::string_view origin) {
  if (token.empty() || origin.empty()) return;
  auto& r = registry();
  std::lock_guard lk(r.m);
  const Digest d = digest_of(r, token);
  if (find(r, d)) return;
  r.entries.push_back(Entry{d, std::string(origin)});
  if (r.entries.size() > kKept) r.entries.pop_front();
}

std::optional<std::string> session_issuer(std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto& r = registry();
  std::lock_guard lk(r.m);
  if (r.entries.empty()) return std::nullopt;
  const Entry* e = find(r, digest_of(r, token));
  if (!e) return std::nullopt;
  return e->origin;
}

std::optional<std::string_view> bearer_token_of(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !is_space(value[kScheme.size()])) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace halvora::net
