// The queue between a model client's MQTT connection and its parse workers.
//
// The queue holds `capacity` messages (one per device of the table). When it is full, the
// pushing side waits for room: the pusher is the connection's own reading thread, so while it
// waits nothing more is read from the socket and the broker is held back through TCP; no
// message is lost and no memory grows here. The wait is given up when the reading thread is
// needed (the caller's `may_wait` turns false: someone awaits an answer of the broker on that
// connection, and only the reading thread can read it); the message then waits behind the
// queue, bounded by bytes, and beyond that bound it is refused and the caller reports it.
//
// Closing the queue (the end of the start that made it) drops what is left and ends every
// wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/metrics.h"

namespace internal::services {

template <class T>
class ParseQueue {
 public:
  // `depth` and `waiting` are shared by every queue of one table (a restart makes a new
  // queue), so they are moved by differences, never set.
  ParseQueue(size_t capacity, size_t max_waiting_bytes, base::metrics::Gauge* depth,
             base::metrics::Gauge* waiting)
      : capacity_(capacity == 0 ? 1 : capacity),
        max_waiting_bytes_(max_waiting_bytes),
        depth_(depth),
        waiting_(waiting) {}
  ~ParseQueue() { Close(); }
  ParseQueue(const ParseQueue&) = delete;
  ParseQueue& operator=(const ParseQueue&) = delete;

  enum class PushResult { kQueued, kWaiting, kRefused, kClosed };

  // How often a waiting push asks `may_wait` again.
  static constexpr std::chrono::milliseconds kRecheck{20};

  // `bytes` is the item's size, for the bound on items waiting behind the queue.
  template <class MayWait>
  PushResult Push(T item, size_t bytes, MayWait&& may_wait) {
    PushResult r;
    {
      std::unique_lock lock(mu_);
      if (!closed_ && items_.size() >= capacity_ && may_wait()) {
        // Counted as waiting for as long as the pusher is held.
        if (waiting_) waiting_->Add(1);
        while (!closed_ && items_.size() >= capacity_ && may_wait())
          not_full_.wait_for(lock, kRecheck);
        if (waiting_) waiting_->Add(-1);
      }
      if (closed_) return PushResult::kClosed;
      if (items_.size() < capacity_) {
        r = PushResult::kQueued;
        if (depth_) depth_->Add(1);
      } else {
        if (waiting_bytes_ + bytes > max_waiting_bytes_) return PushResult::kRefused;
        r = PushResult::kWaiting;
        if (waiting_) waiting_->Add(1);
      }
      items_.push_back(Entry{std::move(item), bytes});
      if (items_.size() > capacity_) waiting_bytes_ += bytes;
    }
    not_empty_.notify_one();
    return r;
  }
  PushResult Push(T item, size_t bytes) {
    return Push(std::move(item), bytes, [] { return true; });
  }

  // Waits for an item; nullopt once the queue is closed.
  std::optional<T> Pop() {
    std::vector<T> one;
    if (!PopSome(one, 1)) return std::nullopt;
    return std::move(one.front());
  }

  // Waits for at least one item and moves up to `max` into `out` (cleared first), oldest
  // first; false once the queue is closed. Taking several at a time saves the receiving
  // thread and the worker a lock hand-over per message under load.
  bool PopSome(std::vector<T>& out, size_t max) {
    out.clear();
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
      if (closed_) return false;
      TakeLocked(out, max);
    }
    not_full_.notify_one();
    return true;
  }

  // PopSome without the wait: `out` may stay empty. For a consumer that is told of new items
  // by other means (a parse worker's turn, posted when a push finds it idle).
  bool TryPopSome(std::vector<T>& out, size_t max) {
    out.clear();
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.empty()) return true;
      TakeLocked(out, max);
    }
    not_full_.notify_one();
    return true;
  }

  // Whether the queue holds its capacity or more (a push now would wait, or wait behind it).
  bool Full() const {
    std::lock_guard lock(mu_);
    return items_.size() >= capacity_;
  }

  // Whether a TryPopSome now would take an item or find the queue closed.
  bool Ready() const {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }

  // Drops what is queued and ends every waiting Pop; the number of items dropped (0 after
  // the first call).
  size_t Close() {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      closed_ = true;
      n = items_.size();
      const size_t in_queue = n < capacity_ ? n : capacity_;
      if (depth_) depth_->Add(-static_cast<int64_t>(in_queue));
      if (waiting_) waiting_->Add(-static_cast<int64_t>(n - in_queue));
      items_.clear();
      waiting_bytes_ = 0;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    return n;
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
  void TakeLocked(std::vector<T>& out, size_t max) {
    while (!items_.empty() && out.size() < max) {
      Entry e = std::move(items_.front());
      items_.pop_front();
      // The first waiting item (if any) moved into the queue proper.
      if (items_.size() >= capacity_) {
        waiting_bytes_ -= items_[capacity_ - 1].bytes;
        if (waiting_) waiting_->Add(-1);
      } else if (depth_) {
        depth_->Add(-1);
      }
      out.push_back(std::move(e.item));
    }
  }
  const size_t capacity_;
  const size_t max_waiting_bytes_;
  base::metrics::Gauge* const depth_;
  base::metrics::Gauge* const waiting_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Entry> items_;   // guarded by mu_
  size_t waiting_bytes_ = 0;  // guarded by mu_: bytes of the items beyond capacity_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace internal::services
