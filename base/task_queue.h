// A bounded first-in first-out queue of tasks served by a few worker threads of its own.
//
// The places that hand work from a thread that must not wait (a connection's reading thread,
// a stream's receiving loop) to threads that may: workers start as tasks arrive, up to the
// bound, and stay until the queue stops. With one worker the tasks run in the order they
// were pushed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace base {

class TaskQueue {
 public:
  struct Options {
    size_t threads = 1;                                    // at most this many workers
    size_t capacity = std::numeric_limits<size_t>::max();  // tasks waiting, not running
    std::string name =
        {};  // of the worker threads, for tools (base::NameThisThread); none if empty
    // A worker that has waited this long for a task ends (the next task starts another);
    // zero keeps workers until the queue stops. For queues that are mostly idle, such as a
    // connection's notifications: a thread each would be most of a large installation's
    // threads at rest.
    std::chrono::milliseconds idle_timeout{0};
  };

  explicit TaskQueue(Options options);
  // Stops and joins (see Join).
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues `run`; `dropped` runs instead if Stop discards the task before it starts. False,
  // with neither called, when the queue is stopped or full, or has no worker and none could
  // be started. A task must not throw: nobody would be there to hear it.
  bool Push(std::function<void()> run, std::function<void()> dropped = nullptr);

  // Ends intake and discards the tasks not started (their `dropped` run here, on the calling
  // thread). Running tasks finish on their own; this does not wait for them.
  void Stop();

  // Workers now (for tests and monitoring).
  size_t Workers() const;

  // Stops, then waits until every worker has ended. From one of the queue's own tasks it
  // waits for the other workers only (that task's worker ends after it). One caller at a
  // time.
  void Join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
