#include "core/net/session_issuers.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace halvora::net {

namespace {

constexpr std::size_t kKeyBytes = 32;

using Digest = std::array<unsigned char, 32>;

struct DigestHash {
  // The digest is a keyed HMAC: any eight of its bytes are already evenly spread.
  std::size_t operator()(const Digest& d) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, d.data(), sizeof v);
    return static_cast<std::size_t>(v);
  }
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

namespace detail {

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace detail

bool is_whole_token(std::string_view text) noexcept {
  if (text.size() < kMinSessionTokenLength || text.back() == '.') return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

struct SessionIssuerTable::State {
  std::size_t ceiling = 0;
  mutable std::mutex m;
  // Made for this process: a digest read from memory cannot be matched against a token seen
  // elsewhere. The keyed context is set up once and started again for each digest.
  std::array<unsigned char, kKeyBytes> key{};
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  // The servers are few: each entry names its server by index.
  std::vector<std::string> servers;
  std::unordered_map<Digest, std::uint32_t, DigestHash> tokens;
  // The lengths of the recorded tokens: a run of another length is no recorded token, and is not
  // digested at all.
  std::unordered_set<std::size_t> lengths;

  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    OPENSSL_cleanse(key.data(), key.size());
  }

  // Under the lock.
  Digest digest_of(std::string_view token) const {
    Digest d{};
    std::size_t length = 0;
    if (ctx == nullptr || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1 ||
        EVP_MAC_final(ctx, d.data(), &length, d.size()) != 1) {
      // Without a working HMAC the digest is a plain SHA-256: still unreadable, only not keyed.
      unsigned int plain = 0;
      EVP_Digest(token.data(), token.size(), d.data(), &plain, EVP_sha256(), nullptr);
    }
    return d;
  }

  std::uint32_t server_index(std::string_view origin) {
    for (std::size_t i = 0; i < servers.size(); ++i)
      if (servers[i] == origin) return static_cast<std::uint32_t>(i);
    servers.emplace_back(origin);
    return static_cast<std::uint32_t>(servers.size() - 1);
  }

  // Under the lock: records a token not recorded yet, unless the record is full; `count` follows
  // the number of tokens recorded.
  bool add(const Digest& d, std::size_t length, std::string_view origin, std::atomic<std::size_t>& count) {
    if (tokens.size() >= ceiling) return false;
    tokens.emplace(d, server_index(origin));
    lengths.insert(length);
    count.store(tokens.size(), std::memory_order_release);
    return true;
  }

  const std::string* find(std::string_view token) const {
    if (!lengths.count(token.size())) return nullptr;
    const auto found = tokens.find(digest_of(token));
    return found == tokens.end() ? nullptr : &servers[found->second];
  }
};

SessionIssuerTable::SessionIssuerTable(std::size_t ceiling) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.ceiling = ceiling;
  if (RAND_bytes(s.key.data(), static_cast<int>(s.key.size())) != 1) s.key.fill(0);
  s.mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (s.mac != nullptr) s.ctx = EVP_MAC_CTX_new(s.mac);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (s.ctx != nullptr && EVP_MAC_init(s.ctx, s.key.data(), s.key.size(), params) != 1) {
    EVP_MAC_CTX_free(s.ctx);
    s.ctx = nullptr;
  }
}

SessionIssuerTable::~SessionIssuerTable() = default;

bool SessionIssuerTable::full() const noexcept {
  return size() >= state_->ceiling;
}

bool SessionIssuerTable::bind(std::string_view token, std::string_view origin) {
  if (token.empty() || origin.empty()) return true;
  if (!is_whole_token(token)) return false;
  auto& s = *state_;
  std::lock_guard lk(s.m);
  const Digest d = s.digest_of(token);
  if (s.tokens.count(d)) return true;
  return s.add(d, token.size(), origin, count_);
}

bool SessionIssuerTable::note_sent(std::string_view token, std::string_view origin) {
  if (token.empty() || origin.empty()) return true;
  auto& s = *state_;
  std::lock_guard lk(s.m);
  const Digest d = s.digest_of(token);
  if (const auto found = s.tokens.find(d); found != s.tokens.end()) {
    if (s.servers[found->second] != origin) found->second = s.server_index(kSeveralServers);
    return true;
  }
  return s.add(d, token.size(), origin, count_);
}

std::optional<std::string> SessionIssuerTable::issuer(std::string_view token) const {
  if (token.empty() || empty()) return std::nullopt;
  const auto& s = *state_;
  std::lock_guard lk(s.m);
  if (const auto* found = s.find(token)) return *found;
  return std::nullopt;
}

std::optional<std::string> SessionIssuerTable::issued_elsewhere(std::string_view origin,
                                                                std::initializer_list<std::string_view> texts) const {
  if (empty()) return std::nullopt;
  const auto& s = *state_;
  std::lock_guard lk(s.m);
  const std::string* elsewhere = nullptr;
  for (const auto text : texts) {
    const bool found = for_each_token_run(text, [&](std::string_view run) {
      const auto* server = s.find(run);
      if (server == nullptr || *server == origin) return false;
      elsewhere = server;
      return true;
    });
    if (found) return *elsewhere;
  }
  return std::nullopt;
}

}  // namespace halvora::net
