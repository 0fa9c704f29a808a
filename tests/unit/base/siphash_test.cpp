// The 64-bit SipHash-1-3 against OpenSSL's, and the process's hash key.
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/openssl_siphash.hpp"

namespace halvora {
namespace {

// The 8 asks for the 64-bit form of OpenSSL's result, and word 0 of it is what siphash13 is
// compared with.
std::uint64_t reference(std::uint64_t k0, std::uint64_t k1, const std::string& data) {
  return test::siphash_word(test::openssl_siphash13<8>(k0, k1, data), 0);
}

TEST(SipHash13, SixtyFourBitsMatchTheReferenceForEveryTailLength) {
  std::mt19937_64 rng(11);
  std::string data;
  // The text grows by one byte after each comparison, so the first round hashes an empty one.
  // Lengths 0 to 40 meet each remainder modulo 8, the size of SipHash's input block, at least five
  // times.
  for (int len = 0; len <= 40; ++len) {
    const std::uint64_t k0 = rng(), k1 = rng();
    EXPECT_EQ(siphash13(k0, k1, data), reference(k0, k1, data)) << "length " << len;
    data.push_back(static_cast<char>(rng()));
  }
}

TEST(SipHash13, ProcessKeyIsDrawnOnceAndNotZero) {
  const HashKey& a = process_hash_key();
  const HashKey& b = process_hash_key();
  // Comparing addresses shows that both calls return the same object; equal values alone would not
  // show that the key is drawn once.
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
}

// A kernel generator that follows a script: a positive step writes that many bytes (1, 2, 3, ... on
// from the last), 0 returns nothing, a negative one fails with that errno. The library's generator
// writes 0xA0, 0xA1, ... or fails.
struct ScriptedRandom {
  std::vector<int> steps;
  bool library_works = true;
  std::size_t step = 0;
  unsigned char next = 1;
  int library_calls = 0;

  siphash_detail::RandomSources sources() {
    // Both lambdas capture this, so the ScriptedRandom must stay alive and in place while the
    // returned sources are in use.
    return {
        .kernel = [this](unsigned char* out, std::size_t size) -> long {
          // ADD_FAILURE does not leave the lambda. The -EIO chosen below ends the draw without
          // reading past the script's end.
          if (step == steps.size()) ADD_FAILURE() << "the kernel's generator called after its script";
          const int s = step < steps.size() ? steps[step++] : -EIO;
          if (s < 0) {
            errno = -s;
            return -1;
          }
          const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(s), size);
          // next runs on across calls, so a read continued at the wrong offset shows up in the
          // key.
          for (std::size_t i = 0; i < n; ++i) out[i] = next++;
          return static_cast<long>(n);
        },
        .library = [this](unsigned char* out, std::size_t size) {
          ++library_calls;
          for (std::size_t i = 0; i < size && library_works; ++i) out[i] = static_cast<unsigned char>(0xA0 + i);
          return library_works;
        },
    };
  }
};

// Builds the key from sixteen rising bytes in the machine's own byte order. With first = 1, k0
// holds the bytes 1 to 8 and k1 the bytes 9 to 16.
HashKey key_of_bytes(unsigned char first) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  HashKey key;
  std::memcpy(&key.k0, bytes, 8);
  std::memcpy(&key.k1, bytes + 8, 8);
  return key;
}

// Interrupted calls and short reads go on to all sixteen bytes; a call that fails otherwise hands
// over to the library's generator, which then gives the whole key.
TEST(HashKeyDraw, KernelReadsAreContinuedAndFailuresFallBackWhole) {
  struct Case {
    const char* name;
    std::vector<int> steps;
    bool from_library;
  } cases[] = {
      {"interrupted twice", {-EINTR, -EINTR, 16}, false},
      {"short reads, interrupted between", {5, -EINTR, 3, 1, 7}, false},
      {"no such call", {-ENOSYS}, true},
      {"refused after some bytes", {7, -EPERM}, true},
      {"a call that gives nothing", {4, 0}, true},
  };
  for (const auto& c : cases) {
    ScriptedRandom random{.steps = c.steps};
    const HashKey key = siphash_detail::draw_hash_key(random.sources());
    // After {7, -EPERM} the expected key starts at 0xA0: the seven bytes the kernel gave must not
    // remain in it.
    const HashKey expected = key_of_bytes(c.from_library ? 0xA0 : 1);
    EXPECT_EQ(key.k0, expected.k0) << c.name;
    EXPECT_EQ(key.k1, expected.k1) << c.name;
    // Shows that no scripted step was left unused, while the ADD_FAILURE in the kernel lambda
    // reports a call too many.
    EXPECT_EQ(random.step, c.steps.size()) << c.name;
    EXPECT_EQ(random.library_calls, c.from_library ? 1 : 0) << c.name;
  }
}

TEST(HashKeyDrawDeathTest, NoKeyFromEitherGeneratorStopsTheProcess) {
  // The threadsafe style runs the test binary anew for the dying statement instead of going on in
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::vector<int>& steps : {std::vector<int>{-EIO}, std::vector<int>{9, -EAGAIN}}) {
    ScriptedRandom random{.steps = steps, .library_works = false};
    EXPECT_DEATH(siphash_detail::draw_hash_key(random.sources()), "no random key for hashing");
  }
}

std::string fingerprint_of_another_process() {
  FILE* pipe = ::popen(HALVORA_HASH_KEY_FINGERPRINT, "r");
  if (pipe == nullptr) return "popen failed";
  char line[64] = {};
  // The line is read before pclose, which closes the stream and waits for the program to end. Its
  // status is a wait status, so on Linux exit code 1 reads as 256.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  if (!read || status != 0) return "exit status " + std::to_string(status);
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(SipHash13, TwoProcessesDrawDifferentKeys) {
  const std::string a = fingerprint_of_another_process(), b = fingerprint_of_another_process();
  // A failure comes back as text too, so the size check prints it: "popen failed" has 12
  // characters, not 16.
  ASSERT_EQ(a.size(), 16u) << a;
  ASSERT_EQ(b.size(), 16u) << b;
  EXPECT_NE(a, b);
  char zero[17];
  std::snprintf(zero, sizeof zero, "%016" PRIx64, siphash13(0, 0, "fingerprint"));
  EXPECT_NE(a, zero);
  EXPECT_NE(b, zero);
}

}  // namespace
}  // namespace halvora
