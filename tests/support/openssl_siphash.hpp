// OpenSSL's SipHash-1-3 (one compression round, three finalisation rounds), the reference that the
// program's own SipHash is checked against: the 8- or 16-byte output as OpenSSL writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace halvora::test {

template <std::size_t N>
std::array<unsigned char, N> openssl_siphash13(std::uint64_t k0, std::uint64_t k1, const std::string& data) {
  static_assert(N == 8 || N == 16);
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int size = N, c = 1, d = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::array<unsigned char, N> out{};
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_EQ(len, N);
  return out;
}

// Little-endian 64-bit word `word` of an output.
template <std::size_t N>
std::uint64_t siphash_word(const std::array<unsigned char, N>& out, std::size_t word) {
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[8 * word + static_cast<std::size_t>(i)];
  return h;
}

}  // namespace halvora::test
