// Writes a table's parsed points through the host on a few threads of the table's own.
//
// Writing a point waits for the bus to report the publication done, and on the MQTT bus that
// round trip costs far more than parsing the message did. A parse worker that waited for it
// would leave its script idle most of the time; so the worker hands the points of each
// message to a lane and goes on with the next message, and the lanes wait for the bus side
// by side. The points of one message go to one lane, in order; so do the messages of one
// device (the lane is chosen by the device of the message's first point), which keeps each
// device's points in the order its messages were parsed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sdk/driver/entity/point.h"

namespace internal::services {

class PointWriter {
 public:
  using Sink = std::function<void(const base::Context&, const std::vector<sdk::driver::entity::Point>&)>;

  // `lanes` threads, each holding at most `perLane` messages' points; a full lane makes the
  // submitting worker wait, which leaves later messages in the parse queue.
  PointWriter(int lanes, size_t perLane, Sink sink);
  // Writes what is still queued, then ends the lanes.
  ~PointWriter();
  PointWriter(const PointWriter&) = delete;
  PointWriter& operator=(const PointWriter&) = delete;

  void Submit(const base::Context& ctx, std::vector<sdk::driver::entity::Point> points);

 private:
  struct Job {
    base::Context ctx;
    std::vector<sdk::driver::entity::Point> points;
  };
  struct Lane {
    std::mutex mu;
    std::condition_variable notEmpty, notFull;
    std::deque<Job> jobs;  // guarded by mu
    bool stop = false;     // guarded by mu
    std::jthread thread;   // started last
  };
  void Run(Lane& lane);

  const size_t perLane_;
  const Sink sink_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace internal::services
