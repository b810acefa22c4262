/*
 * Runs base::TaskQueue on real worker threads and checks order, idle exit, thread names, its two
 * limits, stopping, and destruction from inside a task. Where a test must act while a worker is
 * occupied, the task first fulfils a promise to show that it is running and then blocks on a Gate
 * until the test opens it. What the tasks record lives in the test's locals, so it must outlive
 * the work that refers to it.
 */
#include "base/task_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;

// A latch a test opens once: tasks wait on it to stay busy.
struct Gate {
  // Must stay declared before opened, whose initializer takes the future from it. The shared
  // future lets several tasks wait on one gate, and a second Open would throw std::future_error.
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  void Open() { promise.set_value(); }
  void Wait() const { opened.wait(); }
};

TEST(TaskQueueTest, OneWorkerRunsTasksInOrder) {
  std::mutex mu;
  std::vector<int> seen;
  std::promise<void> last;
  {
    base::TaskQueue queue({.threads = 1});
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(queue.Push([&, i] {
        std::lock_guard lock(mu);
        seen.push_back(i);
        // Fulfilled after the push_back, so a ready future also makes the entries visible to the
        // test, which then reads seen without the lock.
        if (i == 99) last.set_value();
      }));
    }
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  }
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
}

// An idle worker leaves after the idle time; the next task starts another, and order holds.
TEST(TaskQueueTest, IdleWorkersEndAndTheNextTaskStartsOne) {
  base::TaskQueue q({.threads = 1, .idle_timeout = 50ms});
  EXPECT_EQ(q.Workers(), 0u);
  std::mutex mu;
  std::vector<int> seen;
  // The returned task copies i, because the parameter is gone once note returns.
  auto note = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      seen.push_back(i);
    };
  };
  ASSERT_TRUE(q.Push(note(1)));
  ASSERT_TRUE(q.Push(note(2)));
  EXPECT_EQ(q.Workers(), 1u);
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Polls for up to 5 s instead of sleeping for just the 50 ms idle time, so a slow machine does
  // not fail the test.
  while (q.Workers() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(q.Workers(), 0u);
  std::promise<void> third;
  ASSERT_TRUE(q.Push([&] {
    note(3)();
    third.set_value();
  }));
  EXPECT_EQ(q.Workers(), 1u);
  ASSERT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
  // Locals die in reverse order, so mu, seen and third would go before q. Joining here finishes
  // the worker's use of them first.
  q.Join();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(TaskQueueTest, WorkersCarryTheQueuesName) {
  base::TaskQueue q({.threads = 1, .name = "bus-events"});
  std::promise<std::string> seen;
  ASSERT_TRUE(q.Push([&] {
    char buf[32] = {};
    // Read inside the task because pthread_self must be the worker. Linux keeps at most 15
    // characters of a thread name, and this one has 10.
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.set_value(buf);
  }));
  EXPECT_EQ(seen.get_future().get(), "bus-events");
}

TEST(TaskQueueTest, RefusesWhatExceedsTheBoundAndServesTheRest) {
  Gate gate;
  std::promise<void> busy;
  std::atomic<int> ran{0};
  base::TaskQueue queue({.threads = 1, .capacity = 2});
  ASSERT_TRUE(queue.Push([&] {
    busy.set_value();
    gate.Wait();
    ++ran;
  }));
  // Without this wait the first task might still be queued and take one of the two places, and a
  // later Push would be refused too early.
  ASSERT_EQ(busy.get_future().wait_for(10s), std::future_status::ready);
  // The running task does not count against the bound; the two waiting ones do.
  std::promise<void> last;
  EXPECT_TRUE(queue.Push([&] { ++ran; }));
  EXPECT_TRUE(queue.Push([&] {
    ++ran;
    last.set_value();
  }));
  // Adds 100 so that a run of the refused task would stand out from the expected 3.
  EXPECT_FALSE(queue.Push([&] { ran += 100; }));
  gate.Open();
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 3);
  // Room again once the worker took them.
  EXPECT_TRUE(queue.Push([] {}));
}

TEST(TaskQueueTest, RunsUpToItsWorkersAtOnceAndNoMore) {
  constexpr int kWorkers = 3;
  Gate gate;
  std::atomic<int> running{0}, most{0}, started{0};
  std::promise<void> all_busy;
  base::TaskQueue queue({.threads = kWorkers});
  for (int i = 0; i < 2 * kWorkers; ++i) {
    ASSERT_TRUE(queue.Push([&] {
      int now = ++running;
      int seen = most.load();
      // Raises most to now unless another task has stored as much. A failed exchange reloads seen:
      // with now = 2 and seen = 1, if another task stores 3 first, seen becomes 3 and the loop
      // ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Compared with == because the later tasks take started on to 6, and a promise can be
      // fulfilled only once.
      if (++started == kWorkers) all_busy.set_value();
      gate.Wait();
      --running;
    }));
  }
  // Three tasks wait on the gate together: only three workers make that possible.
  ASSERT_EQ(all_busy.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // a fourth worker, if any, would start here
  EXPECT_EQ(started.load(), kWorkers);
  gate.Open();
  queue.Join();
  EXPECT_EQ(most.load(), kWorkers);
}

TEST(TaskQueueTest, StopDropsWhatHasNotStartedAndLetsTheRunningTaskFinish) {
  Gate gate;
  std::promise<void> busy;
  std::atomic<bool> finished{false};
  std::atomic<int> ran{0}, dropped{0};
  base::TaskQueue queue({.threads = 1});
  ASSERT_TRUE(queue.Push([&] {
    busy.set_value();
    gate.Wait();
    finished = true;
  }));
  ASSERT_EQ(busy.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    // The second callable is run in place of the task when the queue drops it. The count is
    // checked right after Stop, so these calls must be over when Stop returns.
    ASSERT_TRUE(queue.Push([&] { ++ran; }, [&] { ++dropped; }));
  }
  queue.Stop();
  EXPECT_EQ(dropped.load(), 3);
  // A refused Push runs neither callable: dropped is still 3 at the end.
  EXPECT_FALSE(queue.Push([&] { ++ran; }, [&] { ++dropped; }));
  EXPECT_FALSE(finished.load());  // Stop does not wait
  gate.Open();
  queue.Join();  // Join does
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 3);
}

TEST(TaskQueueTest, ATaskMayDestroyItsOwnQueue) {
  auto queue = std::make_shared<base::TaskQueue>(base::TaskQueue::Options{.threads = 2});
  Gate released;
  std::promise<void> done;
  std::weak_ptr<base::TaskQueue> watch = queue;
  // The task holds the last reference: the queue is destroyed, and joined, on its own worker.
  ASSERT_TRUE(queue->Push([q = queue, &released, &done]() mutable {
    // Holds the task until the test has given up its own reference; otherwise the reset below
    // would not be the last one.
    released.Wait();
    q.reset();
    // Reached only if destroying the queue on its own worker returns instead of waiting for
    // itself.
    done.set_value();
  }));
  queue.reset();
  released.Open();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
