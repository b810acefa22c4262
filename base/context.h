// Cancellation contexts: a deadline, a cancel signal that flows from parent to children,
// and immutable attached values (the log fields ride on these).
//
// A Context is two shared pointers: cheap to copy, safe to share between threads. Attaching
// a value or deriving a child never changes the context it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// Err() of a context that was cancelled / whose deadline passed.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct CancelNode;
struct ValueNode;

// What a done callback runs: any callable behind one virtual call. Nearly every unit sees
// this header through the logger, and <functional> would add a fifth to each of them.
struct DoneTask {
  virtual ~DoneTask() = default;
  virtual void Run() = 0;
};

template <class F>
struct DoneTaskOf final : DoneTask {
  explicit DoneTaskOf(F f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  F fn;
};
}  // namespace detail

// The identity of an attached value. Declare one per kind of value, with static storage:
//   inline const base::ContextKey<std::string> kModuleKey;
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;

// Runs a callback once the context is done (at once if it already is). Destroying the
// registration before then removes the callback; after destruction it never runs.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept;
  DoneCallback& operator=(DoneCallback&&) noexcept;
  ~DoneCallback();
  void Reset();

 private:
  friend class Context;
  std::shared_ptr<detail::CancelNode> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never done and carries no values.
  static Context Background();
  Context() = default;  // same as Background()

  // Whether the context was cancelled or its deadline passed.
  bool Done() const;
  // Nil while not done; Canceled() or DeadlineExceeded() afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or the time runs out; returns Done().
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context is done. Do not call on a context that can never be done.
  void Wait() const;

  template <class F>
  DoneCallback OnDone(F fn) const {
    return OnDoneTask(std::make_unique<detail::DoneTaskOf<F>>(std::move(fn)));
  }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const;

  // The nearest value attached under `key`, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const;

 private:
  friend struct ContextAccess;
  std::shared_ptr<detail::CancelNode> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;

  const void* FindValue(const void* key) const;
  Context WithRawValue(const void* key, std::shared_ptr<const void> value) const;
  DoneCallback OnDoneTask(std::unique_ptr<detail::DoneTask> task) const;
};

// Cancels the context it came with (and its children). Safe to call more than once and
// from any thread. Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextAccess;
  std::shared_ptr<detail::CancelNode> node_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);
// The values of `parent` without its cancellation or deadline: for work that outlives the
// request that started it but should log like it.
Context WithoutCancel(const Context& parent);

namespace detail {
struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::shared_ptr<const void> value;
};
}  // namespace detail

template <class T>
Context Context::WithValue(const ContextKey<T>& key, T value) const {
  return WithRawValue(&key, std::make_shared<const T>(std::move(value)));
}

template <class T>
const T* Context::Value(const ContextKey<T>& key) const {
  return static_cast<const T*>(FindValue(&key));
}

}  // namespace base
