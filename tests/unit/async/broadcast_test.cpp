// The broadcast channel: every value to every receiver in order, exact lag reports, close.
#include "core/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "tests/unit/async/test_support.hpp"

namespace halvora::async {
namespace {

using test::Stepper;
using Recv = BroadcastRecv<int>;
using Status = Recv::Status;

// Collects values until Closed; a lag is recorded as -skipped.
Task<std::vector<int>> collect(Broadcast<int>::Receiver rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.status == Status::Closed) co_return got;
    // The values sent to this collector are zero or more, so a negative entry can only be a lag:
    // 44 skipped values are stored as -44.
    got.push_back(r.status == Status::Value ? *r.value : -static_cast<int>(r.skipped));
  }
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  Stepper st;
  auto [tx, rx] = Broadcast<int>::create(256);
  std::vector<std::shared_ptr<test::Outcome<std::vector<int>>>> outs;
  outs.push_back(st.start(collect(std::move(rx))));
  // tx.subscribe() runs before the task starts, so all three receivers are registered before the
  // first send and each send reports 3.
  outs.push_back(st.start(collect(tx.subscribe())));
  outs.push_back(st.start(collect(tx.subscribe())));
  st.poll();
  std::vector<int> sent;
  for (int burst = 0; burst < 10; ++burst) {
    // A burst of 200 fits into the 256 slots, but two unread bursts would not: without the poll
    // after each one the receivers would lag.
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(tx.send(static_cast<int>(sent.size())), 3u);
      sent.push_back(static_cast<int>(sent.size()));
    }
    st.poll();  // the receivers keep up between bursts
  }
  { auto last = std::move(tx); }
  st.poll();
  for (auto& o : outs) {
    ASSERT_TRUE(o->done);
    EXPECT_EQ(o->value.value_or(std::vector<int>{}), sent);
  }
}

struct LagCase {
  size_t capacity;
  int sent;
  uint64_t skipped;  // 0: no lag report
};

class BroadcastLag : public testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, LaggingReceiverLearnsTheExactCountAndGoesOnFromTheOldestKept) {
  const auto& c = GetParam();
  auto [tx, rx] = Broadcast<int>::create(c.capacity);
  for (int i = 0; i < c.sent; ++i) tx.send(i);
  int expect = 0;
  if (c.skipped > 0) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, Status::Lagged);
    EXPECT_EQ(r->skipped, c.skipped);
    // Values count up from 0, so the number lost is also the oldest value kept: with capacity 4
    // and 10 sent, 0 to 5 are gone and 6 comes next.
    expect = static_cast<int>(c.skipped);
  }
  for (; expect < c.sent; ++expect) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, Status::Value);
    EXPECT_EQ(*r->value, expect);
  }
  EXPECT_FALSE(rx.try_recv());  // caught up, senders still there
}

// skipped is sent minus capacity: 300 - 256 = 44. The cases with 256 and 257 sent mark the edge,
// where a full buffer loses nothing and one more value costs the oldest.
INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         testing::Values(LagCase{256, 256, 0}, LagCase{256, 257, 1}, LagCase{256, 300, 44},
                                         LagCase{256, 1000, 744}, LagCase{4, 10, 6}, LagCase{1, 3, 2}));

TEST(Broadcast, LagIsPerReceiver) {
  auto [tx, slow] = Broadcast<int>::create(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 4; ++i) tx.send(i);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*fast.try_recv()->value, i);
  // Sending 4 and 5 overwrites 0 and 1. fast has read both, but slow has not, so slow alone is
  // told of 2 lost values and goes on at 2.
  for (int i = 4; i < 6; ++i) tx.send(i);
  EXPECT_EQ(*fast.try_recv()->value, 4);
  auto r = slow.try_recv();
  EXPECT_EQ(r->status, Status::Lagged);
  EXPECT_EQ(r->skipped, 2u);
  EXPECT_EQ(*slow.try_recv()->value, 2);
}

TEST(Broadcast, SendWithoutReceiversReturnsZeroAndDropsTheValue) {
  auto [tx, rx] = Broadcast<int>::create(8);
  EXPECT_EQ(tx.send(1), 1u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(2), 0u);
  auto later = tx.subscribe();  // sees only what is sent after it came
  EXPECT_FALSE(later.try_recv());
  EXPECT_EQ(tx.send(3), 1u);
  EXPECT_EQ(*later.try_recv()->value, 3);
}

TEST(Broadcast, ClosedOnlyAfterTheLastSenderAndEverythingRead) {
  Stepper st;
  auto [tx, rx] = Broadcast<int>::create(8);
  auto waiting = tx.subscribe();
  // The closure is destroyed at the end of this statement while its coroutine is still suspended,
  // so it captures nothing and takes the receiver as a parameter. waiting must outlive the task,
  // which holds only a reference.
  auto pending = st.start([](Broadcast<int>::Receiver& r) -> Task<int> {
    auto got = co_await r.recv();
    co_return static_cast<int>(got.status);
  }(waiting));
  st.poll();
  EXPECT_FALSE(pending->done);

  std::optional<Broadcast<int>::Sender> copy(tx);
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv()->status, Status::Value);
  EXPECT_FALSE(rx.try_recv());  // a sender still lives
  copy->send(2);
  copy.reset();
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Value);  // the last value comes before the end
  EXPECT_EQ(*r->value, 2);
  EXPECT_EQ(rx.try_recv()->status, Status::Closed);
  EXPECT_EQ(rx.try_recv()->status, Status::Closed);

  // The waiting task is polled only now, after the close, and still gets the 1 that was sent
  // first, since its receiver had not read it.
  st.poll();
  ASSERT_TRUE(pending->done);
  EXPECT_EQ(pending->value.value_or(-1), static_cast<int>(Status::Value));
}

TEST(Broadcast, WaitingReceiverIsWokenByTheLastSenderLeaving) {
  Stepper st;
  auto [tx, rx] = Broadcast<int>::create(8);
  auto out = st.start(collect(std::move(rx)));
  st.poll();
  EXPECT_FALSE(out->done);
  { auto gone = std::move(tx); }
  st.poll();
  ASSERT_TRUE(out->done);
  // The fallback vector is not empty, so a task without a result fails here instead of passing for
  // an empty one.
  EXPECT_TRUE(out->value.value_or(std::vector<int>{1}).empty());
}

// Senders and receivers on several threads: each receiver sees rising values, and what it got plus
// what it was told it missed is exactly what was sent.
TEST(Broadcast, ConcurrentReceiversAccountForEveryValue) {
  Runtime rt(4, 1);
  constexpr int kReceivers = 6, kValues = 20000;
  auto [tx, rx] = Broadcast<int>::create(256);
  std::vector<Broadcast<int>::Receiver> rxs;
  rxs.push_back(std::move(rx));
  for (int i = 1; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  // Sized once and never grown, because the tasks keep pointers to its elements.
  std::vector<std::promise<std::pair<bool, long>>> results(kReceivers);
  for (int i = 0; i < kReceivers; ++i) {
    rt.spawn([](Broadcast<int>::Receiver r, std::promise<std::pair<bool, long>>* out) -> Task<void> {
      bool rising = true;
      long accounted = 0;
      int last = -1;
      for (;;) {
        auto got = co_await r.recv();
        if (got.status == Status::Closed) break;
        if (got.status == Status::Lagged) {
          accounted += static_cast<long>(got.skipped);
          // A lag moves the expected value forward: after 9 with 5 skipped, 10 to 14 are gone,
          // last becomes 14 and 15 must follow.
          last += static_cast<int>(got.skipped);
          continue;
        }
        rising = rising && *got.value == last + 1;
        last = *got.value;
        ++accounted;
      }
      out->set_value({rising, accounted});
    }(std::move(rxs[i]), &results[i]));
  }
  // The coroutine owns the only sender, so its end closes the channel; that is what lets the
  // receivers leave their loops and set their results.
  rt.spawn([](Broadcast<int>::Sender s) -> Task<void> {
    for (int v = 0; v < kValues; ++v) {
      s.send(v);
      if (v % 64 == 0) co_await test::yield();
    }
  }(std::move(tx)));
  for (auto& p : results) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(test::kHangLimit), std::future_status::ready);
    auto [rising, accounted] = f.get();
    EXPECT_TRUE(rising);
    EXPECT_EQ(accounted, kValues);
  }
}

}  // namespace
}  // namespace halvora::async
