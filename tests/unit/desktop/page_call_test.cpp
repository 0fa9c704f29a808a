// The arguments of a page call: read in time that grows with their length, a key given twice refused
// by name, and a wide call answered through the dispatcher.
#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "desktop/args.hpp"
#include "invoke_fixture.hpp"

namespace halvora::desktop {
namespace {

// {"k0":0,"k1":1,...} with `n` keys, and `tail` (members of its own) after them.
std::string wide_args(std::size_t n, std::string_view tail = {}) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  text += tail.empty() ? std::string(R"("last":true)") : std::string(tail);
  return text + "}";
}

TEST(PageCallArgs, AKeyGivenTwiceAnywhereIsRefusedByName) {
  const struct {
    const char* args;
    const char* key;
  } cases[] = {
      {R"({"doc":{"version":2,"version":1,"servers":[]}})", "version"},
      {R"({"doc":{"version":1,"servers":[{"id":"a","name":"one","origin":"https://10.0.0.2:8443","name":"two"}]}})",
       "name"},
      {R"({"doc":{"version":1,"servers":[]},"doc":{"version":1,"servers":[]}})", "doc"},
      {R"({"request":{"url":"/x","method":"GET","headers":[],"body":{"a":[{"b":{"c":1,"c":2}}]}}})", "c"},
      {R"({"a\u0062":1,"ab":2})", "ab"},  // one key, spelled two ways
  };
  for (const auto& c : cases) {
    auto got = read_page_call_args(c.args);
    ASSERT_FALSE(got.ok()) << c.args;
    EXPECT_EQ(got.error(), std::string("The message to the application holds the key \"") + c.key + "\" twice");
  }
  // Keys that recur in other objects, and the other refusals of the reader.
  EXPECT_TRUE(read_page_call_args(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})").ok());
  EXPECT_EQ(read_page_call_args(R"({"a":)").error(), "The message to the application is not JSON");
  EXPECT_EQ(read_page_call_args(std::string(65, '[') + std::string(65, ']')).error(),
            "The message to the application is nested deeper than 64 levels");

}

// The processor time of this thread for reading `text`, best of `runs`: time that the machine gives
// to other processes does not count.
double best_seconds(const std::string& text, int runs) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double start = now();
    auto got = read_page_call_args(text);
    const double took = now() - start;
    EXPECT_TRUE(got.ok());
    best = std::min(best, took);
  }
  return best;
}

TEST(PageCallArgs, ReadingTimeGrowsWithTheNumberOfKeys) {
  // Ten times the keys may take at most some thirty times as long (the middle, on a log scale,
  // between linear and quadratic): a scan of the keys read so far for each new one would take a
  // hundred times as long, while a machine busy with other tests has been seen to stretch the
  // linear reading's ratio to 17. Measured in this run, the sizes alternated,
  // best of five. The allocator keeps the memory that a reading gives back, so that the larger size
  // does not alone pay the kernel for fresh pages at every run (on a loaded virtual machine that
  // alone moves the figure by half).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const auto small = wide_args(10'000);
  const auto large = wide_args(100'000);
  double t_small = 1e9, t_large = 1e9;
  for (int round = 0; round < 5; ++round) {
    t_small = std::min(t_small, best_seconds(small, 2));
    t_large = std::min(t_large, best_seconds(large, 1));
  }
  const double ratio = t_large / t_small;
  RecordProperty("ratio", std::to_string(ratio));
  EXPECT_LE(ratio, 32.0) << "10,000 keys " << t_small << " s, 100,000 keys " << t_large << " s";
}

TEST(PageCallArgs, AFourMegabyteCallOf300000KeysIsAnsweredThroughTheDispatcher) {
  // The issue's message: a command that takes arguments, its own among 300,000 others (some 4 MB).
  const auto text = wide_args(300'000, R"("id":4294967295)");
  ASSERT_GT(text.size(), 4'000'000u);
  auto args = read_page_call_args(text);
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->size(), 300'001u);
  testing::Harness h;
  auto answer = h.invoke("edge_ws_close", std::move(args).value());
  // No such socket: the command's own answer, once the dispatcher's argument check found its key.
  EXPECT_EQ(answer.value.dump().find("invalid args"), std::string::npos) << answer.value.dump();
}

}  // namespace
}  // namespace halvora::desktop
