/*
 * Remembers the latest refused tokens in one process-wide queue behind a mutex, numbering each
 * refusal so that a caller can take a mark, run a command and then ask what was refused after that
 * mark.
 */
#include "core/net/session_refusals.hpp"

#include <array>
#include <deque>
#include <mutex>

#include <openssl/sha.h>

namespace halvora::net {

namespace {

// Tokens are kept as digests only, and only the latest few: a command asks within its own run.
constexpr std::size_t kKept = 32;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view token) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

struct Entry {
  std::uint64_t seq;
  Digest token;
  SessionRefusal refusal;
};

struct Registry {
  std::mutex m;
  std::uint64_t seq = 0;
  std::deque<Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void note_session_refusal(std::string_view token, SessionRefusal refusal) {
  if (token.empty()) return;
  const Digest d = digest_of(token);
  auto& r = registry();
  std::lock_guard lk(r.m);
  // Numbers start at 1 and only grow, so the queue stays in order and mark 0 covers all that is
  // kept.
  r.entries.push_back(Entry{++r.seq, d, std::move(refusal)});
  if (r.entries.size() > kKept) r.entries.pop_front();
}

std::uint64_t session_refusal_mark() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  return r.seq;
}

std::optional<SessionRefusal> session_refusal_since(std::string_view token, std::uint64_t mark) {
  if (token.empty()) return std::nullopt;
  const Digest d = digest_of(token);
  auto& r = registry();
  std::lock_guard lk(r.m);
  // Walks from the newest back and stops at the first entry not newer than the mark: with mark 5,
  // entries 7 and 6 are compared and 5 ends the search.
  for (auto it = r.entries.rbegin(); it != r.entries.rend() && it->seq > mark; ++it)
    if (it->token == d) return it->refusal;
  return std::nullopt;
}

}  // namespace halvora::net
