/*
 * Builds the layout that PhfMap::find later reads. build_phf draws hash keys from a seeded
 * generator and hands them to try_key, which groups the keys into buckets and searches a
 * displacement pair for each, until one hash key places everything. The bucket and index
 * arithmetic must stay equal to phf_index, or lookups would miss.
 */
#include "desktop/assets/phf.hpp"

#include <algorithm>
#include <numeric>
#include <set>

namespace halvora::desktop::assets {

namespace {

// Advances `state` in place, so successive calls give build_phf a new hash key each time, and the
// same seed repeats the same sequence.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PhfLayout> try_key(std::span<const std::string_view> keys, std::uint64_t key) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  // Rounded up: 11 keys at a load of 5 give (11 + 4) / 5 = 3 buckets.
  const std::size_t buckets_len = (keys.size() + kPhfBucketLoad - 1) / kPhfBucketLoad;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (auto k : keys) hashes.push_back(phf_hashes(key, k));

  std::vector<std::vector<std::size_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
  std::vector<std::size_t> bucket_order(buckets_len);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  // Larger buckets go first, while many slots are free, because all their members must fit under a
  // single pair.
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout out;
  out.key = key;
  out.disps.assign(buckets_len, Displacement{});
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot(n, kFree);
  // Generation marks let one bucket's trial placements be forgotten without clearing the table.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> placed;

  for (std::size_t b : bucket_order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++generation;
        placed.clear();
        bool fits = true;
        for (std::size_t m : members) {
          const PhfHashes& h = hashes[m];
          std::uint32_t idx = (d2 + h.f1 * d1 + h.f2) % n;
          // A slot is refused if an earlier bucket owns it or if a member of this same bucket has
          // just taken it in this trial.
          if (slot[idx] != kFree || tried[idx] == generation) {
            fits = false;
            break;
          }
          tried[idx] = generation;
          placed.push_back(idx);
        }
        if (!fits) continue;
        // Slots are claimed only once the whole bucket fits, so a failed trial leaves `slot`
        // unchanged.
        for (std::size_t i = 0; i < members.size(); ++i) slot[placed[i]] = members[i];
        out.disps[b] = {d1, d2};
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  // All n keys now hold distinct slots out of n, so no kFree remains and `order` is a permutation.
  out.order.assign(slot.begin(), slot.end());
  return out;
}

}  // namespace

std::optional<PhfLayout> build_phf(std::span<const std::string_view> keys, std::uint64_t seed) {
  if (keys.empty()) return std::nullopt;
  // Equal keys hash alike and could never be separated, so they are refused before any search.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto layout = try_key(keys, splitmix64(state))) return layout;
  }
  return std::nullopt;
}

}  // namespace halvora::desktop::assets
