#include "sdk/driver/request_pool.h"

#include <exception>
#include <thread>
#include <utility>

#include "logger/logger.h"

namespace sdk::driver {

bool RequestPool::Submit(Task task) {
  std::lock_guard lk(mu_);
  if (closed_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(task));
  depth_.Add(1);
  if (idle_ >= queue_.size() || workers_ >= max_workers_) {
    cv_.notify_one();
    return true;
  }
  try {
    {
      std::lock_guard live_lk(live_->mu);
      ++live_->count;
    }
    std::thread([pool = shared_from_this()] { pool->Loop(); }).detach();
    ++workers_;
  } catch (const std::exception&) {
    {
      std::lock_guard live_lk(live_->mu);
      --live_->count;
    }
    if (workers_ == 0) {  // nobody would ever take it
      queue_.pop_back();
      depth_.Add(-1);
      return false;
    }
    cv_.notify_one();
  }
  return true;
}

void RequestPool::Close() {
  std::deque<Task> left;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    left.swap(queue_);
    depth_.Add(-static_cast<int64_t>(left.size()));
  }
  cv_.notify_all();
  for (auto& task : left) {
    if (task.abandon) task.abandon();
  }
}

void RequestPool::Loop() {
  {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) break;  // closed
      Task task = std::move(queue_.front());
      queue_.pop_front();
      depth_.Add(-1);
      lk.unlock();
      // The handlers catch their own; this keeps anything else (an allocation failing
      // while answering) from ending the process through a worker.
      try {
        task.run();
      } catch (...) {
        logger::Errorf("请求处理异常");
      }
      task = Task{};
      lk.lock();
    }
  }
  std::lock_guard live_lk(live_->mu);
  --live_->count;
  live_->cv.notify_all();
}

}  // namespace sdk::driver
