#include "sdk/driver/request_pool.h"

#include <utility>

#include "logger/logger.h"

namespace sdk::driver {

namespace {

void Ended(LiveWorkers& live) {
  std::lock_guard live_lk(live.mu);
  --live.count;
  live.cv.notify_all();
}

}  // namespace

// The wrappers hold what they use rather than the pool: the last of them may destroy it.
bool RequestPool::Submit(Task task) {
  {
    std::lock_guard live_lk(live_->mu);
    ++live_->count;
  }
  depth_.Add(1);
  auto run = [&depth = depth_, live = live_, run = std::move(task.run)]() mutable {
    depth.Add(-1);
    // The handlers catch their own; this keeps anything else (an allocation failing while
    // answering) from ending the process through a worker.
    try {
      run();
    } catch (...) {
      logger::Errorf("请求处理异常");
    }
    run = nullptr;  // what the request holds goes before the Client may stop waiting
    Ended(*live);
  };
  auto abandon = [&depth = depth_, live = live_, abandon = std::move(task.abandon)]() mutable {
    depth.Add(-1);
    if (abandon) abandon();
    abandon = nullptr;
    Ended(*live);
  };
  if (queue_.Push(std::move(run), std::move(abandon))) return true;
  depth_.Add(-1);
  Ended(*live_);
  return false;
}

}  // namespace sdk::driver
