/*
 * Keeps a map from token digests to server and certificate names and answers which server a token
 * is tied to. Binding and sending add entries through one shared step that enforces the ceiling,
 * confirming a certificate marks entries retired, and a lookup digests the token it is given and
 * compares digests. One mutex guards the shared state, since even computing a digest changes the
 * HMAC context. The atomic count is read without it, so lookups in an empty table return before
 * locking.
 */
#include "core/net/session_issuers.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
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
    // Copied rather than read through a cast pointer, because the byte array need not be aligned
    // for a 64-bit integer.
    std::uint64_t v;
    std::memcpy(&v, d.data(), sizeof v);
    return static_cast<std::size_t>(v);
  }
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only after is_hex has accepted `c`: whatever is not a digit or a lower-case letter is
// taken for 'A' to 'F'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

namespace detail {

// "%2E" becomes 2 * 16 + 14 = 46, a full stop. Output is not scanned again, so "%252E" gives
// "%2E". A cut-off "%2" at the end is copied unchanged, since two digits must follow the '%'.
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
  // The length test comes first: front() and back() may not be called on an empty view.
  if (text.size() < kMinSessionTokenLength || text.front() == '.' || text.back() == '.') return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

struct SessionIssuerTable::State {
  // Set in the constructor and not changed after it, so full() can read it without the lock.
  std::size_t ceiling = 0;
  // Mutable because the const lookups lock it too.
  mutable std::mutex m;
  // Made for this process: a digest read from memory cannot be matched against a token seen
  // elsewhere. The keyed context is set up once and started again for each digest.
  std::array<unsigned char, kKeyBytes> key{};
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  // The servers and their certificates are few: each entry names them by index.
  struct Entry {
    std::uint32_t server = 0;
    std::uint32_t certificate = kNone;
    bool retired = false;
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Names are only appended, so an index held by an entry stays valid. Each name is stored once,
  // which lets confirm_certificate compare indices instead of text.
  std::vector<std::string> servers;
  std::vector<std::string> certificates;
  std::unordered_map<Digest, Entry, DigestHash> tokens;
  // The certificate last confirmed for an origin ("": forgotten), for tokens bound after the change.
  std::map<std::string, std::string, std::less<>> confirmed;
  // The lengths of the recorded tokens: a run of another length is no recorded token, and is not
  // digested at all.
  std::unordered_set<std::size_t> lengths;

  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
    // optimised away.
    OPENSSL_cleanse(key.data(), key.size());
  }

  // Under the lock.
  Digest digest_of(std::string_view token) const {
    Digest d{};
    std::size_t length = 0;
    // A null key restarts the context with the key and digest given in the constructor. This
    // changes the context although the method is const, so two threads must not be here at once.
    if (ctx == nullptr || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1 ||
        EVP_MAC_final(ctx, d.data(), &length, d.size()) != 1) {
      // Without a working HMAC the digest is a plain SHA-256: still unreadable, only not keyed.
      unsigned int plain = 0;
      EVP_Digest(token.data(), token.size(), d.data(), &plain, EVP_sha256(), nullptr);
    }
    return d;
  }

  static std::uint32_t index_in(std::vector<std::string>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<std::uint32_t>(i);
    names.emplace_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
  }
  std::uint32_t server_index(std::string_view origin) { return index_in(servers, origin); }

  // Under the lock: records a token not recorded yet, unless the record is full; `count` follows
  // the number of tokens recorded.
  bool add(const Digest& d, std::size_t length, Entry entry, std::atomic<std::size_t>& count) {
    // Callers look the digest up first, so a token already recorded is still accepted when the
    // table is full.
    if (tokens.size() >= ceiling) return false;
    tokens.emplace(d, entry);
    lengths.insert(length);
    // Pairs with the acquire loads in empty() and size(), which run without the lock.
    count.store(tokens.size(), std::memory_order_release);
    return true;
  }

  // Needs the lock, and the pointer it returns may be used only while the lock is held, as another
  // thread could retire or retie the entry.
  const Entry* find(std::string_view token) const {
    if (!lengths.count(token.size())) return nullptr;
    const auto found = tokens.find(digest_of(token));
    return found == tokens.end() ? nullptr : &found->second;
  }

  // Copies the names out, so the result stays usable once the lock is released.
  Binding binding_of(const Entry& e) const {
    return Binding{servers[e.server], e.certificate == kNone ? std::string() : certificates[e.certificate], e.retired};
  }
};

SessionIssuerTable::SessionIssuerTable(std::size_t ceiling) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.ceiling = ceiling;
  if (RAND_bytes(s.key.data(), static_cast<int>(s.key.size())) != 1) s.key.fill(0);
  s.mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (s.mac != nullptr) s.ctx = EVP_MAC_CTX_new(s.mac);
  char digest_name[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself. The name is a writable array because the
  // call takes a non-const pointer.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // With the context dropped, digest_of takes its unkeyed branch for every token, so stored and
  // looked-up digests still match.
  if (s.ctx != nullptr && EVP_MAC_init(s.ctx, s.key.data(), s.key.size(), params) != 1) {
    EVP_MAC_CTX_free(s.ctx);
    s.ctx = nullptr;
  }
}

// Defined here, where State is complete, as the unique_ptr must be able to delete it.
SessionIssuerTable::~SessionIssuerTable() = default;

bool SessionIssuerTable::full() const noexcept {
  return size() >= state_->ceiling;
}

bool SessionIssuerTable::bind(std::string_view token, std::string_view origin, std::string_view certificate) {
  if (token.empty() || origin.empty()) return true;
  if (!is_whole_token(token)) return false;
  auto& s = *state_;
  std::lock_guard lk(s.m);
  const Digest d = s.digest_of(token);
  if (s.tokens.count(d)) return true;
  State::Entry entry;
  entry.server = s.server_index(origin);
  if (!certificate.empty()) {
    entry.certificate = State::index_in(s.certificates, certificate);
    // Answered over a connection whose certificate is no longer the origin's confirmed one.
    const auto now = s.confirmed.find(origin);
    // With "A" confirmed, a token arriving under "B" starts retired. A forgotten certificate is
    // stored as "", which differs from any certificate given here, so that token starts retired
    // too. With no record for the origin it does not.
    entry.retired = now != s.confirmed.end() && now->second != certificate;
  }
  return s.add(d, token.size(), entry, count_);
}

void SessionIssuerTable::confirm_certificate(std::string_view origin, std::optional<std::string_view> certificate) {
  if (origin.empty()) return;
  auto& s = *state_;
  std::lock_guard lk(s.m);
  // Stored before the server is looked up, so that a first token bound later is still judged
  // against it.
  s.confirmed.insert_or_assign(std::string(origin), std::string(certificate.value_or(std::string_view())));
  std::uint32_t server = State::kNone;
  for (std::size_t i = 0; i < s.servers.size(); ++i)
    if (s.servers[i] == origin) server = static_cast<std::uint32_t>(i);
  if (server == State::kNone) return;
  for (auto& [digest, entry] : s.tokens) {
    if (entry.server != server || entry.certificate == State::kNone) continue;
    if (!certificate || s.certificates[entry.certificate] != *certificate) entry.retired = true;
  }
}

bool SessionIssuerTable::note_sent(std::string_view token, std::string_view origin) {
  if (token.empty() || origin.empty()) return true;
  auto& s = *state_;
  std::lock_guard lk(s.m);
  const Digest d = s.digest_of(token);
  if (const auto found = s.tokens.find(d); found != s.tokens.end()) {
    // Only the server changes; the certificate and the retired mark stay. A third server finds the
    // same shared name again, so the tie does not change further.
    if (s.servers[found->second.server] != origin) found->second.server = s.server_index(kSeveralServers);
    return true;
  }
  State::Entry entry;
  entry.server = s.server_index(origin);
  return s.add(d, token.size(), entry, count_);
}

std::optional<std::string> SessionIssuerTable::issuer(std::string_view token) const {
  if (token.empty() || empty()) return std::nullopt;
  const auto& s = *state_;
  std::lock_guard lk(s.m);
  if (const auto* found = s.find(token)) return s.servers[found->server];
  return std::nullopt;
}

std::optional<Binding> SessionIssuerTable::binding(std::string_view token) const {
  if (token.empty() || empty()) return std::nullopt;
  const auto& s = *state_;
  std::lock_guard lk(s.m);
  if (const auto* found = s.find(token)) return s.binding_of(*found);
  return std::nullopt;
}

std::optional<Binding> SessionIssuerTable::held_elsewhere(std::string_view origin,
                                                          std::initializer_list<std::string_view> texts) const {
  if (empty()) return std::nullopt;
  const auto& s = *state_;
  std::lock_guard lk(s.m);
  const State::Entry* elsewhere = nullptr;
  for (const auto text : texts) {
    const bool found = for_each_token_run(text, [&](std::string_view run) {
      const auto* entry = s.find(run);
      // Returning false goes on to the next run. A retired token counts even for its own origin.
      // An empty `origin` equals no stored server, because bind and note_sent turn empty origins
      // away, so then the first recorded token found is reported.
      if (entry == nullptr || (!entry->retired && s.servers[entry->server] == origin)) return false;
      elsewhere = entry;
      return true;
    });
    if (found) return s.binding_of(*elsewhere);
  }
  return std::nullopt;
}

std::optional<std::string> SessionIssuerTable::issued_elsewhere(std::string_view origin,
                                                                std::initializer_list<std::string_view> texts) const {
  // Takes no lock of its own: held_elsewhere locks the mutex, which is not recursive.
  auto held = held_elsewhere(origin, texts);
  if (!held) return std::nullopt;
  return std::move(held->server);
}

}  // namespace halvora::net
