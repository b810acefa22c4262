// The connector's background work that is not tied to a connection: awaited commands (their
// wait periods and re-sends) and the handling of command responses.
//
// Thousands of commands may await answers at once, so a wait costs an entry in one timer
// queue, not a thread: one timer thread hands due work to a small fixed pool, which also runs
// the response scripts (off the connection's reading thread, which must stay free to read).
//
//   TaskScheduler s(4);
//   s.After(2s, [] { ... });   // on a pool thread, about 2 s from now
//   s.Post([] { ... });        // on a pool thread, as soon as one is free
//
// Threads start on first use. Shutdown (or the destructor) drops every task that has not run
// yet and waits for the ones running: a pending wait never holds up the process's exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace internal::services {

class TaskScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit TaskScheduler(int pool_threads);
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Runs `task` on the pool once `delay` has passed. False after Shutdown (the task is
  // dropped).
  bool After(Clock::duration delay, Task task);
  // Runs `task` on the pool as soon as a thread is free; false after Shutdown.
  bool Post(Task task);
  // Post, unless `limit` tasks already wait for a pool thread: then false and the task is
  // dropped. Keeps a flood from growing the queue without bound.
  bool TryPost(Task task, size_t limit);

  // Tasks waiting for their time, and tasks waiting for a pool thread.
  size_t Timed() const;
  size_t Queued() const;
  // Threads started so far (for tests: waits must not cost threads).
  int Threads() const;

  void Shutdown();

 private:
  void EnsureThreadsLocked();
  void TimerLoop(std::stop_token st);
  void WorkerLoop(std::stop_token st);

  const int pool_threads_;
  mutable std::mutex mu_;
  std::condition_variable_any timer_cv_, work_cv_;
  std::multimap<Clock::time_point, Task> timed_;  // guarded by mu_
  std::deque<Task> ready_;                        // guarded by mu_
  bool stopped_ = false;                          // guarded by mu_
  std::vector<std::jthread> threads_;             // guarded by mu_; the timer thread first
};

}  // namespace internal::services
