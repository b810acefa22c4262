// The workers and bounded queue that run the requests of one open stream of the link.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/metrics.h"

namespace sdk::driver {

// Threads of every request pool still alive, so that the Client can wait for them for a
// while without joining: a handler that ignores its cancelled context must not hold up the
// process's shutdown.
struct LiveWorkers {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;  // guarded by mu
};

// A few workers and a bounded queue for the requests of one open stream. Workers start on
// demand up to the bound and stay until the stream's pool is closed. They are detached and
// counted in LiveWorkers instead of joined: the Client waits for them only as long as its
// shutdown allows (see ~Client).
class RequestPool : public std::enable_shared_from_this<RequestPool> {
 public:
  struct Task {
    std::function<void()> run;
    std::function<void()> abandon;  // the request will never run (its stream ended first)
  };

  RequestPool(size_t workers, size_t capacity, std::shared_ptr<LiveWorkers> live,
              base::metrics::Gauge& depth)
      : max_workers_(workers), capacity_(capacity), live_(std::move(live)), depth_(depth) {}

  // False when the queue is full, or when no worker exists and none could be started.
  bool Submit(Task task);

  // Ends intake; requests still queued are abandoned here, running ones finish on their own.
  void Close();

 private:
  void Loop();

  const size_t max_workers_;
  const size_t capacity_;
  std::shared_ptr<LiveWorkers> live_;
  base::metrics::Gauge& depth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;  // guarded by mu_
  size_t workers_ = 0;      // guarded by mu_
  size_t idle_ = 0;         // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

}  // namespace sdk::driver
