// The workers and bounded queue that run the requests of one open stream of the link.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/metrics.h"
#include "base/task_queue.h"

namespace sdk::driver {

// Requests of every pool still queued or running, so that the Client can wait for them for a
// while without joining: a handler that ignores its cancelled context must not hold up the
// process's shutdown.
struct LiveWorkers {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;  // guarded by mu
};

// A few workers and a bounded queue for the requests of one open stream. Workers start on
// demand up to the bound and stay until the stream's pool is closed. Closing does not wait
// for the running requests: the Client waits for them only as long as its shutdown allows
// (see ~Client). The pool itself goes with the last request that holds its stream, so its
// destruction never waits for a handler either.
class RequestPool {
 public:
  struct Task {
    std::function<void()> run;
    std::function<void()> abandon;  // the request will never run (its stream ended first)
  };

  RequestPool(std::string name, size_t workers, size_t capacity, std::shared_ptr<LiveWorkers> live,
              base::metrics::Gauge& depth)
      : queue_({.threads = workers, .capacity = capacity, .name = std::move(name)}),
        live_(std::move(live)),
        depth_(depth) {}

  // False when the queue is full, or when no worker exists and none could be started.
  bool Submit(Task task);

  // Ends intake; requests still queued are abandoned here, running ones finish on their own.
  void Close() { queue_.Stop(); }

 private:
  base::TaskQueue queue_;
  std::shared_ptr<LiveWorkers> live_;
  base::metrics::Gauge& depth_;
};

}  // namespace sdk::driver
