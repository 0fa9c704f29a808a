// The watch channel: wake on change, latest value only, end when the senders are gone.
#include "core/async/watch.hpp"

#include <gtest/gtest.h>

#include "tests/unit/async/test_support.hpp"

namespace halvora::async {
namespace {

using test::Stepper;

Task<int> next_change(Watch<int>::Receiver& rx) {
  bool changed = co_await rx.changed();
  co_return changed ? rx.borrow() : -1;
}

TEST(Watch, ChangedWakesOnSendAndSeesOnlyTheLatestValue) {
  Stepper st;
  auto [tx, rx] = Watch<int>::create(0);
  EXPECT_EQ(rx.borrow(), 0);

  auto first = st.start(next_change(rx));
  st.poll();
  EXPECT_FALSE(first->done);  // the initial value counts as seen
  tx.send(1);
  st.poll();
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->value.value_or(0), 1);

  // Several sends before the receiver looks: one wake-up, with the last value.
  tx.send(2);
  tx.send(3);
  tx.send(4);
  auto second = st.start(next_change(rx));
  st.poll();
  EXPECT_EQ(second->value.value_or(0), 4);
  auto third = st.start(next_change(rx));
  st.poll();
  EXPECT_FALSE(third->done);
  tx.send(5);
  st.poll();
  EXPECT_EQ(third->value.value_or(0), 5);
}

TEST(Watch, ReceiversAreIndependent) {
  Stepper st;
  auto [tx, rx] = Watch<int>::create(0);
  auto late = tx.subscribe();
  tx.send(7);
  auto a = st.start(next_change(rx));
  auto b = st.start(next_change(late));
  st.poll();
  EXPECT_EQ(a->value.value_or(0), 7);
  EXPECT_EQ(b->value.value_or(0), 7);
  auto fresh = tx.subscribe();  // sees the current value as already seen
  auto c = st.start(next_change(fresh));
  st.poll();
  EXPECT_FALSE(c->done);
  tx.send(8);
  st.poll();
  EXPECT_EQ(c->value.value_or(0), 8);
}

TEST(Watch, ChangedIsFalseOnceEverySenderIsGone) {
  Stepper st;
  auto [tx, rx] = Watch<int>::create(0);
  auto waiter = st.start(next_change(rx));
  st.poll();
  std::optional<Watch<int>::Sender> copy(tx);
  { auto gone = std::move(tx); }
  st.poll();
  EXPECT_FALSE(waiter->done);  // a copy still lives
  copy.reset();
  st.poll();
  ASSERT_TRUE(waiter->done);
  EXPECT_EQ(waiter->value.value_or(0), -1);
}

TEST(Watch, ValueSentBeforeTheLastSenderWentIsStillSeen) {
  Stepper st;
  auto [tx, rx] = Watch<int>::create(0);
  {
    auto copy = tx;
    auto gone = std::move(tx);
    copy.send(9);
  }
  auto a = st.start(next_change(rx));
  st.poll();
  EXPECT_EQ(a->value.value_or(0), 9);
  auto b = st.start(next_change(rx));
  st.poll();
  EXPECT_EQ(b->value.value_or(0), -1);
}

}  // namespace
}  // namespace halvora::async
