// The 64-bit SipHash-1-3 against OpenSSL's, and the process's hash key.
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/openssl_siphash.hpp"

namespace halvora {
namespace {

std::uint64_t reference(std::uint64_t k0, std::uint64_t k1, const std::string& data) {
  return test::siphash_word(test::openssl_siphash13<8>(k0, k1, data), 0);
}

TEST(SipHash13, SixtyFourBitsMatchTheReferenceForEveryTailLength) {
  std::mt19937_64 rng(11);
  std::string data;
  for (int len = 0; len <= 40; ++len) {
    const std::uint64_t k0 = rng(), k1 = rng();
    EXPECT_EQ(siphash13(k0, k1, data), reference(k0, k1, data)) << "length " << len;
    data.push_back(static_cast<char>(rng()));
  }
}

TEST(SipHash13, ProcessKeyIsDrawnOnceAndNotZero) {
  const HashKey& a = process_hash_key();
  const HashKey& b = process_hash_key();
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
}

}  // namespace
}  // namespace halvora
