#include "core/net/session_issuers.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>
#include <openssl/hmac.h>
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

// Rolling fingerprints modulo the Mersenne prime 2^61 - 1, with a base chosen at random for the
// process: a window of text is moved along one byte at a time for the cost of two multiplications.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kPrime) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  if (r >= kPrime) r -= kPrime;
  return r;
}

std::uint64_t sub_mod(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kPrime - b; }

// Byte values count from 1, so that leading zero bytes still change the fingerprint.
std::uint64_t byte_value(char c) { return static_cast<unsigned char>(c) + 1u; }

// The bound tokens of one length: their fingerprints and the base's power that leaves the window.
struct LengthPrints {
  std::uint64_t top = 1;  // base^(length-1)
  std::unordered_set<std::uint64_t> prints;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// `text` with its percent escapes decoded once; a '%' that starts no escape stays as it is.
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

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

struct SessionIssuerTable::State {
  std::size_t ceiling = 0;
  mutable std::mutex m;
  // Made for this process: a digest or fingerprint read from memory cannot be matched against a
  // token seen elsewhere.
  std::array<unsigned char, kKeyBytes> key{};
  std::uint64_t base = 0;
  std::unordered_map<Digest, std::string, DigestHash> origins;
  std::map<std::size_t, LengthPrints> lengths;

  Digest digest_of(std::string_view token) const {
    Digest d{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(token.data()),
         token.size(), d.data(), &length);
    return d;
  }

  std::uint64_t print_of(std::string_view text) const {
    std::uint64_t h = 0;
    for (char c : text) h = add_mod(mul_mod(h, base), byte_value(c));
    return h;
  }

  // Under the lock: the first bound token of another origin than `origin` in `text`.
  const std::string* elsewhere_in(std::string_view origin, std::string_view text) const {
    for (const auto& [length, bucket] : lengths) {
      if (length > text.size()) break;
      std::uint64_t h = print_of(text.substr(0, length));
      for (std::size_t at = 0;; ++at) {
        if (bucket.prints.count(h)) {
          const auto found = origins.find(digest_of(text.substr(at, length)));
          if (found != origins.end() && found->second != origin) return &found->second;
        }
        if (at + length >= text.size()) break;
        h = add_mod(mul_mod(sub_mod(h, mul_mod(byte_value(text[at]), bucket.top)), base),
                    byte_value(text[at + length]));
      }
    }
    return nullptr;
  }
};

SessionIssuerTable::SessionIssuerTable(std::size_t ceiling) : state_(std::make_unique<State>()) {
  state_->ceiling = ceiling;
  // Should the system have no randomness to give, the digests stay unreadable, only not keyed.
  if (RAND_bytes(state_->key.data(), static_cast<int>(state_->key.size())) != 1) state_->key.fill(0);
  std::uint64_t base = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&base), sizeof base) != 1) base = 0x9e3779b97f4a7c15u;
  state_->base = 257 + base % (kPrime - 514);  // above every byte value, below the prime
}

SessionIssuerTable::~SessionIssuerTable() = default;

bool SessionIssuerTable::bind(std::string_view token, std::string_view origin) {
  if (token.empty() || origin.empty()) return true;
  if (token.size() < kMinSessionTokenLength) return false;
  auto& s = *state_;
  std::lock_guard lk(s.m);
  const Digest d = s.digest_of(token);
  if (s.origins.count(d)) return true;
  if (s.origins.size() >= s.ceiling) return false;
  auto [bucket, added] = s.lengths.try_emplace(token.size());
  if (added) {
    for (std::size_t i = 1; i < token.size(); ++i) bucket->second.top = mul_mod(bucket->second.top, s.base);
  }
  bucket->second.prints.insert(s.print_of(token));
  s.origins.emplace(d, std::string(origin));
  count_.store(s.origins.size(), std::memory_order_release);
  return true;
}

std::optional<std::string> SessionIssuerTable::issuer(std::string_view token) const {
  if (token.empty() || empty()) return std::nullopt;
  const auto& s = *state_;
  std::lock_guard lk(s.m);
  const auto found = s.origins.find(s.digest_of(token));
  if (found == s.origins.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> SessionIssuerTable::issued_elsewhere(std::string_view origin,
                                                                std::initializer_list<std::string_view> texts) const {
  if (empty()) return std::nullopt;
  const auto& s = *state_;
  std::lock_guard lk(s.m);
  for (const auto text : texts) {
    if (const auto* found = s.elsewhere_in(origin, text)) return *found;
    if (text.find('%') == std::string_view::npos) continue;
    if (const auto* found = s.elsewhere_in(origin, percent_decoded(text))) return *found;
  }
  return std::nullopt;
}

std::optional<std::string> SessionIssuerTable::issuer_within(std::string_view text) const {
  if (auto whole = issuer(text)) return whole;
  // No origin is empty: any bound token found counts.
  return issued_elsewhere({}, text);
}

SessionIssuerTable& session_issuers() {
  static SessionIssuerTable table;
  return table;
}

SessionIssuerTable& cloud_sessions() {
  static SessionIssuerTable table;
  return table;
}

void note_cloud_session(std::string_view token) {
  if (token.size() < kMinSessionTokenLength || session_issuers().issuer_within(token)) return;
  // A full record notes no more; the commands' rule (an Edge takes only a token it issued) still
  // keeps such a token from every Edge.
  cloud_sessions().bind(token, kCloudSessionOrigin);
}

bool carries_known_session(std::initializer_list<std::string_view> texts) {
  for (const auto* table : {&session_issuers(), &cloud_sessions()})
    if (table->issued_elsewhere({}, texts)) return true;
  return false;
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
