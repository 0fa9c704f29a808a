// The 64-bit SipHash-1-3 against OpenSSL's, and the process's hash key.
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <random>
#include <string>

namespace halvora {
namespace {

std::uint64_t reference(std::uint64_t k0, std::uint64_t k1, const std::string& data) {
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int size = 8, c = 1, d = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char out[8];
  size_t len = 0;
  EVP_MAC_final(ctx, out, &len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_EQ(len, 8u);
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];
  return h;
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
