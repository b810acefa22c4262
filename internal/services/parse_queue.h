// The queue between a model client's MQTT connection and its parse workers.
//
// The queue holds `capacity` messages (one per device of the table). A message that arrives
// when it is full waits behind them, in arrival order, until a worker has room: it is
// counted as waiting, and the workers take it in turn. The receiving thread itself never
// waits: the MQTT library runs every connection of the process (the bus's too) on one
// receiving thread, so holding it up would also hold up the completions that the workers
// wait for when they publish points, and everything would stall. Waiting messages are
// bounded by their bytes; beyond that a message is refused, and the caller reports it.
//
// Closing the queue (the end of the start that made it) drops what is left and ends the
// workers' waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/metrics.h"

namespace internal::services {

template <class T>
class ParseQueue {
 public:
  // `depth` and `waiting` are shared by every queue of one table (a restart makes a new
  // queue), so they are moved by differences, never set.
  ParseQueue(size_t capacity, size_t maxWaitingBytes, base::metrics::Gauge* depth,
             base::metrics::Gauge* waiting)
      : capacity_(capacity == 0 ? 1 : capacity),
        maxWaitingBytes_(maxWaitingBytes),
        depth_(depth),
        waiting_(waiting) {}
  ~ParseQueue() { Close(); }
  ParseQueue(const ParseQueue&) = delete;
  ParseQueue& operator=(const ParseQueue&) = delete;

  enum class PushResult { kQueued, kWaiting, kRefused, kClosed };

  // Never blocks. `bytes` is the item's size, for the bound on waiting items.
  PushResult Push(T item, size_t bytes) {
    PushResult r;
    {
      std::lock_guard lock(mu_);
      if (closed_) return PushResult::kClosed;
      if (items_.size() < capacity_) {
        r = PushResult::kQueued;
        if (depth_) depth_->Add(1);
      } else {
        if (waitingBytes_ + bytes > maxWaitingBytes_) return PushResult::kRefused;
        r = PushResult::kWaiting;
        if (waiting_) waiting_->Add(1);
      }
      items_.push_back(Entry{std::move(item), bytes});
      totalBytes_ += bytes;
      if (items_.size() > capacity_) waitingBytes_ += bytes;
    }
    cv_.notify_one();
    return r;
  }

  // Waits for an item; nullopt once the queue is closed.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (closed_) return std::nullopt;
    Entry e = std::move(items_.front());
    items_.pop_front();
    totalBytes_ -= e.bytes;
    // The first waiting item (if any) moved into the queue proper.
    if (items_.size() >= capacity_) {
      waitingBytes_ -= items_[capacity_ - 1].bytes;
      if (waiting_) waiting_->Add(-1);
    } else if (depth_) {
      depth_->Add(-1);
    }
    return std::move(e.item);
  }

  // Drops what is queued and ends every waiting Pop. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      const size_t n = items_.size();
      const size_t inQueue = n < capacity_ ? n : capacity_;
      if (depth_) depth_->Add(-static_cast<int64_t>(inQueue));
      if (waiting_) waiting_->Add(-static_cast<int64_t>(n - inQueue));
      items_.clear();
      totalBytes_ = waitingBytes_ = 0;
    }
    cv_.notify_all();
  }

  size_t capacity() const { return capacity_; }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    T item;
    size_t bytes;
  };
  const size_t capacity_;
  const size_t maxWaitingBytes_;
  base::metrics::Gauge* const depth_;
  base::metrics::Gauge* const waiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> items_;  // guarded by mu_
  size_t totalBytes_ = 0;    // guarded by mu_
  size_t waitingBytes_ = 0;  // guarded by mu_: bytes of the items beyond capacity_
  bool closed_ = false;      // guarded by mu_
};

}  // namespace internal::services
