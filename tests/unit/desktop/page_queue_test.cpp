// What the shell queues for its page: bounded while the page does not take it, in order otherwise.
#include "desktop/shell/page_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace halvora::desktop::shell {
namespace {

// A page that records what it was handed and takes it when told to.
struct FakePage {
  std::vector<std::pair<std::string, std::uint64_t>> handed;  // script, page load
  PageDeliveryQueue queue;

  explicit FakePage(PageDeliveryQueue::Limits limits)
      : queue([this](const std::string& script, std::uint64_t load) { handed.emplace_back(script, load); }, limits) {}

  // The page runs the oldest `n` scripts it holds.
  void take(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) queue.taken(handed.at(taken_++).second);
  }
  // The page runs everything it is handed, also what comes while it runs.
  void take_all() {
    while (taken_ < handed.size()) take(1);
  }
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& h : handed) out.push_back(h.first);
    return out;
  }
  std::size_t taken_ = 0;
};

std::string msg(int i) { return "m" + std::to_string(i); }

TEST(PageDeliveryQueue, APageThatTakesWhatItIsGivenGetsEverythingInOrder) {
  FakePage page({.in_flight = 2, .waiting = 3, .waiting_bytes = 1000});
  for (int i = 0; i < 5; ++i) page.queue.push(msg(i));
  EXPECT_EQ(page.scripts(), (std::vector<std::string>{"m0", "m1"}));  // two with the page, three wait
  EXPECT_EQ(page.queue.waiting(), 3u);
  page.take_all();
  EXPECT_EQ(page.scripts(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(page.queue.in_flight(), 0u);
  EXPECT_EQ(page.queue.waiting(), 0u);
  EXPECT_EQ(page.queue.dropped(), 0u);
}

TEST(PageDeliveryQueue, APageThatTakesNothingHoldsNoMoreThanTheBounds) {
  struct Case {
    const char* name;
    PageDeliveryQueue::Limits limits;
    std::size_t script_size;
    std::size_t waiting;  // what waits after 10,000 scripts
  };
  const std::vector<Case> cases = {
      {"bounded by count", {.in_flight = 4, .waiting = 16, .waiting_bytes = 1 << 20}, 10, 16},
      {"bounded by bytes", {.in_flight = 4, .waiting = 1000, .waiting_bytes = 1000}, 100, 10},
      // A script larger than the byte bound alone waits for nothing.
      {"one script over the bytes", {.in_flight = 1, .waiting = 10, .waiting_bytes = 50}, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePage page(c.limits);
    for (int i = 0; i < 10'000; ++i) page.queue.push(msg(i) + std::string(c.script_size - msg(i).size(), '.'));
    EXPECT_EQ(page.handed.size(), c.limits.in_flight);
    EXPECT_EQ(page.queue.waiting(), c.waiting);
    EXPECT_LE(page.queue.waiting_bytes(), c.limits.waiting_bytes);
    EXPECT_EQ(page.queue.dropped(), 10'000 - c.limits.in_flight - c.waiting);
    // When the page takes them again, the newest of what was sent comes after what it already held.
    page.take_all();
    ASSERT_EQ(page.handed.size(), c.limits.in_flight + c.waiting);
    if (c.waiting > 0) {
      EXPECT_EQ(page.handed.back().first.substr(0, 5), "m9999");
    }
    EXPECT_EQ(page.queue.dropped(), 0u);
  }
}

TEST(PageDeliveryQueue, APageThatWentAwayNoLongerCounts) {
  FakePage page({.in_flight = 2, .waiting = 4, .waiting_bytes = 1000});
  for (int i = 0; i < 6; ++i) page.queue.push(msg(i));
  page.queue.page_gone();
  EXPECT_EQ(page.queue.in_flight(), 0u);
  EXPECT_EQ(page.queue.waiting(), 0u);
  // The old page finishing its scripts late frees nothing of the new page's share.
  page.queue.push("new0");
  page.queue.push("new1");
  page.queue.push("new2");
  page.take(2);  // the two scripts of the page that went away
  EXPECT_EQ(page.queue.in_flight(), 2u);
  EXPECT_EQ(page.scripts(), (std::vector<std::string>{"m0", "m1", "new0", "new1"}));
  page.take(1);
  EXPECT_EQ(page.scripts().back(), "new2");
}

}  // namespace
}  // namespace halvora::desktop::shell
