/*
 * Checks a keyed hash and a perfect hash table for finding paths. siphash13_128 is compared with
 * OpenSSL's SipHash, and build_phf must turn a list of distinct keys into displacements and a slot
 * order. A PhfMap then finds its entries only when they are laid out in that order and it gets the
 * same key and displacements.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "desktop/assets/phf.hpp"
#include "desktop/assets/siphash.hpp"
#include "tests/support/openssl_siphash.hpp"

namespace halvora::desktop::assets {
namespace {

Hash128 reference(std::uint64_t k0, std::uint64_t k1, const std::string& data) {
  const auto out = test::openssl_siphash13<16>(k0, k1, data);
  Hash128 h;
  h.low = test::siphash_word(out, 0);
  h.high = test::siphash_word(out, 1);
  return h;
}

TEST(SipHash13, MatchesTheReferenceForEveryTailLength) {
  std::mt19937_64 rng(7);
  std::string data;
  // Lengths 0 to 40 run through each remainder modulo the 8-byte word at least five times,
  // including no tail at all.
  for (int len = 0; len <= 40; ++len) {
    std::uint64_t k1 = rng();
    Hash128 got = siphash13_128(0, k1, data);
    Hash128 want = reference(0, k1, data);
    EXPECT_EQ(got.low, want.low) << "length " << len;
    EXPECT_EQ(got.high, want.high) << "length " << len;
    data.push_back(static_cast<char>(rng()));
  }
}

struct Entry {
  std::string_view path;
};

TEST(PerfectHash, PlacesEveryKeyOnceAndRejectsStrangers) {
  std::vector<std::string> owned;
  for (int i = 0; i < 661; ++i) owned.push_back("/static/chunk-" + std::to_string(i * 7919) + ".js");
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  auto layout = build_phf(keys, 1);
  ASSERT_TRUE(layout);
  // 661 keys / 5 rounds up to 133 displacements; the two keys in the next test get 1.
  EXPECT_EQ(layout->disps.size(), 133u);
  ASSERT_EQ(layout->order.size(), keys.size());
  EXPECT_EQ(std::set<std::size_t>(layout->order.begin(), layout->order.end()).size(), keys.size());

  std::vector<Entry> entries;
  for (std::size_t idx : layout->order) entries.push_back({keys[idx]});
  PhfMap<Entry> map{layout->key, layout->disps, entries};
  for (auto k : keys) {
    const Entry* e = map.find(k);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->path, k);
  }
  // A stranger can hash to an occupied slot too, so find must compare the stored path.
  for (const char* stranger : {"", "/", "/static/chunk-0.JS", "/static/chunk-7919.js/", "/index.html"}) {
    EXPECT_EQ(map.find(stranger), nullptr) << stranger;
  }
}

TEST(PerfectHash, SmallAndDegenerateKeySets) {
  std::vector<std::string_view> two{"/index.html", "/404.html"};
  auto layout = build_phf(two, 3);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->disps.size(), 1u);
  // Equal paths hash alike under any key, so no layout can part them.
  std::vector<std::string_view> dup{"/a", "/b", "/a"};
  EXPECT_FALSE(build_phf(dup, 3));
  EXPECT_FALSE(build_phf({}, 3));
  PhfMap<Entry> empty{};
  EXPECT_EQ(empty.find("/index.html"), nullptr);
}

}  // namespace
}  // namespace halvora::desktop::assets
