// Prints a fingerprint of this process's hash key (the hash of a fixed text under it, never the
// key itself), for the test that two processes draw different keys.
#include <cinttypes>
#include <cstdio>

#include "base/siphash.hpp"

int main() {
  const halvora::HashKey& key = halvora::process_hash_key();
  std::printf("%016" PRIx64 "\n", halvora::siphash13(key.k0, key.k1, "fingerprint"));
  return 0;
}
