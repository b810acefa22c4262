#include "internal/services/task_scheduler.h"

#include <utility>

#include "base/thread_name.h"
#include "logger/logger.h"

namespace internal::services {

TaskScheduler::TaskScheduler(int pool_threads)
    : pool_threads_(pool_threads < 1 ? 1 : pool_threads) {}

TaskScheduler::~TaskScheduler() { Shutdown(); }

void TaskScheduler::EnsureThreadsLocked() {
  if (!threads_.empty()) return;
  threads_.emplace_back([this](std::stop_token st) { TimerLoop(st); });
  for (int i = 0; i < pool_threads_; ++i) {
    threads_.emplace_back([this](std::stop_token st) { WorkerLoop(st); });
  }
}

bool TaskScheduler::After(Clock::duration delay, Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    EnsureThreadsLocked();
    const auto when =
        Clock::now() + (delay < Clock::duration::zero() ? Clock::duration::zero() : delay);
    // Equal times keep their order: a multimap inserts after its equals.
    auto it = timed_.emplace(when, std::move(task));
    // Only a new earliest deadline changes what the timer thread sleeps for.
    if (it != timed_.begin()) return true;
  }
  timer_cv_.notify_one();
  return true;
}

bool TaskScheduler::Post(Task task) { return TryPost(std::move(task), SIZE_MAX); }

bool TaskScheduler::TryPost(Task task, size_t limit) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || ready_.size() >= limit) return false;
    EnsureThreadsLocked();
    ready_.push_back(std::move(task));
  }
  work_cv_.notify_one();
  return true;
}

size_t TaskScheduler::Timed() const {
  std::lock_guard lock(mu_);
  return timed_.size();
}

size_t TaskScheduler::Queued() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

int TaskScheduler::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void TaskScheduler::TimerLoop(std::stop_token st) {
  base::NameThisThread("cmd-timer");
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (timed_.empty()) {
      timer_cv_.wait(lock, st, [&] { return !timed_.empty(); });
      continue;
    }
    const auto next = timed_.begin()->first;
    if (Clock::now() < next) {
      // Woken early by a new earliest deadline, by a stop, or by the time itself.
      timer_cv_.wait_until(lock, st, next,
                           [&] { return timed_.empty() || timed_.begin()->first < next; });
      continue;
    }
    size_t moved = 0;
    const auto now = Clock::now();
    while (!timed_.empty() && timed_.begin()->first <= now) {
      ready_.push_back(std::move(timed_.begin()->second));
      timed_.erase(timed_.begin());
      ++moved;
    }
    if (moved == 1) {
      work_cv_.notify_one();
    } else if (moved > 1) {
      work_cv_.notify_all();
    }
  }
}

void TaskScheduler::WorkerLoop(std::stop_token st) {
  base::NameThisThread("cmd-task");
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      if (!work_cv_.wait(lock, st, [&] { return !ready_.empty(); })) return;
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    // A task that throws (a response, a re-send) fails alone: out of this loop it would end
    // the process.
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("指令任务执行异常, %s", std::string(e.what()));
    } catch (...) {
      logger::Errorf("指令任务执行异常, %s", "unknown exception");
    }
    // Destroyed here, outside the lock: a task may hold the last reference to a client.
    task = nullptr;
  }
}

void TaskScheduler::Shutdown() {
  std::multimap<Clock::time_point, Task> timed;
  std::deque<Task> ready;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timed.swap(timed_);
    ready.swap(ready_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // The dropped tasks go last, with no thread of ours left to touch what they hold.
}

}  // namespace internal::services
