// The bounded queue between a model client's MQTT connection and its parse workers.
//
// A full queue makes the pushing thread (the MQTT client's receiving thread) wait: the
// client then stops reading from its socket and TCP pushes back on the broker, so nothing is
// dropped and nothing piles up in memory. Closing the queue (the end of the start that made
// it) releases every waiter; what is still queued is dropped with the client.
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
  ParseQueue(size_t capacity, base::metrics::Gauge* depth, base::metrics::Gauge* waiting)
      : capacity_(capacity == 0 ? 1 : capacity), depth_(depth), waiting_(waiting) {}
  ~ParseQueue() { Close(); }
  ParseQueue(const ParseQueue&) = delete;
  ParseQueue& operator=(const ParseQueue&) = delete;

  // Waits while the queue is full. False when the queue is (or gets) closed: the item is
  // dropped.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_ && !closed_) {
      if (waiting_) waiting_->Add(1);
      notFull_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
      if (waiting_) waiting_->Add(-1);
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (depth_) depth_->Add(1);
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once the queue is closed.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (depth_) depth_->Add(-1);
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  // Drops what is queued and releases every waiting Push and Pop. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (depth_) depth_->Add(-static_cast<int64_t>(items_.size()));
      items_.clear();
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  size_t capacity() const { return capacity_; }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  base::metrics::Gauge* const depth_;
  base::metrics::Gauge* const waiting_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace internal::services
