#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
using namespace std::chrono_literals;

const base::ContextKey<std::string> kName;
const base::ContextKey<int> kNumber;

TEST(ContextTest, ValuesAreImmutableAndInherited) {
  auto root = base::Context::Background();
  auto a = root.WithValue(kName, std::string("a"));
  auto b = a.WithValue(kName, std::string("b")).WithValue(kNumber, 3);
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(*b.Value(kNumber), 3);
  EXPECT_EQ(a.Value(kNumber), nullptr);
  auto [child, cancel] = base::WithCancel(b);
  EXPECT_EQ(*child.Value(kName), "b");
}

TEST(ContextTest, CancelFlowsToChildrenNotParents) {
  auto [parent, cancel_parent] = base::WithCancel(base::Context::Background());
  auto [child, cancel_child] = base::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = base::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(base::Canceled()));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A child made from a cancelled parent is born cancelled.
  auto [late, cancel_late] = base::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineFiresAndWaitWakes) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // The timer thread runs the callback; give it a moment after Done is observed.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  // A child cannot outlive its parent's deadline.
  auto [child, c2] = base::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, WaitForTimesOutWhenNotDone) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto start = base::Clock::now();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_GE(base::Clock::now() - start, 20ms);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(ContextTest, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int runs = 0;
  {
    auto reg = ctx.OnDone([&] { ++runs; });
  }
  auto kept = ctx.OnDone([&] { ++runs; });
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  // Registering on a done context runs the callback at once.
  auto late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// A deadline is watched by the timer only once a callback waits for it; everything else
// reads the clock. Each way of observing a passed deadline must agree.
TEST(ContextTest, UnwatchedDeadlineIsSeenEveryWay) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto [child, cancel_child] = base::WithCancel(ctx);
  std::atomic<int> fired{0};
  // Registered before the deadline, on the child only: the child's inherited deadline
  // must still run it.
  auto reg = child.OnDone([&] { ++fired; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");
  for (int i = 0; i < 5000 && fired == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired, 1);

  // Cancelling after the deadline passed does not change why the context ended.
  cancel();
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel_child();
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");

  // A child made after the deadline is born done, and a callback registered now runs at
  // once, on this thread.
  auto [late, cancel_late] = base::WithCancel(ctx);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err().Text(), "context deadline exceeded");
  int ran_now = 0;
  auto late_reg = late.OnDone([&] { ++ran_now; });
  EXPECT_EQ(ran_now, 1);
}

TEST(ContextTest, CancelBeforeTheDeadlineIsCanceled) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1h);
  auto [child, cancel_child] = base::WithCancel(ctx);
  int runs = 0;
  auto reg = child.OnDone([&] { ++runs; });
  cancel();
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_EQ(runs, 1);
  // Zero and negative time-outs end the context at once.
  for (auto d : {base::Clock::duration::zero(), -base::Clock::duration(1s)}) {
    auto [done, c] = base::WithTimeout(base::Context::Background(), d);
    EXPECT_TRUE(done.Done());
    EXPECT_EQ(done.Err().Text(), "context deadline exceeded");
  }
}

// Many short-lived contexts with deadlines from several threads: none needs the timer, and
// each ends as cancelled.
TEST(ContextTest, ManyShortLivedDeadlineContexts) {
  auto work = [] {
    for (int i = 0; i < 20000; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
      ASSERT_FALSE(ctx.Done());
      cancel();
      ASSERT_EQ(ctx.Err().Text(), "context canceled");
    }
  };
  std::jthread a(work), b(work);
}

}  // namespace
