#include "base/siphash.hpp"

#include <sys/random.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvora {

namespace siphash_detail {

RandomSources system_random_sources() {
  return {
      .kernel = [](unsigned char* out, std::size_t size) -> long { return ::getrandom(out, size, 0); },
      .library = [](unsigned char* out, std::size_t size) {
        return RAND_bytes(out, static_cast<int>(size)) == 1;
      },
  };
}

namespace {

// All of `size` bytes from the kernel's generator, or false when a call fails for a reason other
// than an interruption (a call that returns nothing counts as failed: it would never finish).
bool read_kernel(const RandomSources& sources, unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    errno = 0;
    const long n = sources.kernel(out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HashKey draw_hash_key(const RandomSources& sources) {
  unsigned char bytes[16] = {};
  if (!read_kernel(sources, bytes, sizeof bytes) && !sources.library(bytes, sizeof bytes)) {
    std::fputs("halvora: no random key for hashing outside text could be drawn (getrandom and OpenSSL's "
               "generator both failed); stopping\n",
               stderr);
    std::abort();
  }
  HashKey key;
  std::memcpy(&key.k0, bytes, 8);
  std::memcpy(&key.k1, bytes + 8, 8);
  return key;
}

}  // namespace siphash_detail

const HashKey& process_hash_key() {
  static const HashKey key = siphash_detail::draw_hash_key(siphash_detail::system_random_sources());
  return key;
}

}  // namespace halvora
