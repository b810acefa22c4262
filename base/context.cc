#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

const Error& Canceled() {
  static const Error e = NewError("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

namespace detail {

struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::optional<Clock::time_point> deadline;  // effective: the earliest of the chain
  std::weak_ptr<CancelNode> parent;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  // Once done: Canceled() or DeadlineExceeded(), which live for the whole process. A
  // pointer, not a copy: copying an Error touches its shared count, and every context of
  // every thread would then write to the same two counts.
  const Error* err = nullptr;                               // guarded by mu
  std::vector<std::weak_ptr<CancelNode>> children;          // guarded by mu
  size_t prune_at = 8;                                      // guarded by mu
  std::map<uint64_t, std::unique_ptr<DoneTask>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  // Whether the deadline timer watches this node. Only a node with callbacks needs it:
  // every other question about the deadline is answered from the clock.
  bool armed = false;  // guarded by mu

  // Serialises running callbacks against their removal, so that a DoneCallback that was
  // destroyed is known not to be running any more.
  std::mutex run_mu;
  std::atomic<std::thread::id> running_thread{};

  bool IsDone() const {
    if (done.load(std::memory_order_acquire)) return true;
    return DeadlinePassed();
  }

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  Error GetErr() {
    if (done.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      return *err;
    }
    if (deadline && Clock::now() >= *deadline) return DeadlineExceeded();
    return {};
  }

  // `why`: Canceled() or DeadlineExceeded().
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelNode>> kids;
    std::map<uint64_t, std::unique_ptr<DoneTask>> cbs;
    const Error* reason;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      // A deadline that passed unwatched ended the context first.
      reason = err = DeadlinePassed() ? &DeadlineExceeded() : &why;
      done.store(true, std::memory_order_release);
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(*reason);
    }
    if (!cbs.empty()) {
      std::lock_guard run(run_mu);
      running_thread.store(std::this_thread::get_id());
      for (auto& [id, fn] : cbs) {
        if (fn) fn->Run();
      }
      running_thread.store(std::thread::id());
    }
  }

  void AddChild(const std::shared_ptr<CancelNode>& child) {
    const Error* parent_err = nullptr;
    {
      std::lock_guard lock(mu);
      if (!done.load(std::memory_order_relaxed)) {
        if (children.size() >= prune_at) {
          std::erase_if(children, [](const auto& w) { return w.expired(); });
          prune_at = std::max<size_t>(8, children.size() * 2);
        }
        children.push_back(child);
        return;
      }
      parent_err = err;
    }
    child->Cancel(*parent_err);
  }

  void RemoveChild(const CancelNode* child) {
    std::lock_guard lock(mu);
    std::erase_if(children, [&](const auto& w) {
      auto p = w.lock();
      return !p || p.get() == child;
    });
  }
};

namespace {

// Fires deadlines. One thread for the process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<CancelNode>& node) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      // Contexts released before their deadline leave dead entries behind; with long
      // time-outs on a busy path they would pile up (each pinning its node's memory) until
      // they expire. Drop them whenever the queue has doubled since the last sweep.
      if (queue_.size() >= 2 * swept_size_ && queue_.size() >= 1024) Sweep();
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, node});
    }
    // The thread sleeps until the earliest deadline: only an earlier one needs to wake it.
    if (earliest) cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<CancelNode> node;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto node = queue_.top().node.lock();
      queue_.pop();
      if (!node) continue;
      lock.unlock();
      node->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Keeps the entries whose node is still alive. Called with mu_ held.
  void Sweep() {
    std::vector<Entry> live;
    live.reserve(queue_.size() / 2);
    while (!queue_.empty()) {
      if (!queue_.top().node.expired()) live.push_back(queue_.top());
      queue_.pop();
    }
    queue_ = std::priority_queue<Entry, std::vector<Entry>, std::greater<>>(std::greater<>(),
                                                                            std::move(live));
    swept_size_ = queue_.size();
  }

  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;  // guarded by mu_
  size_t swept_size_ = 0;                                                 // guarded by mu_
  bool stop_ = false;                                                     // guarded by mu_
  std::thread thread_;
};

}  // namespace
}  // namespace detail

struct ContextAccess {
  static Context Make(std::shared_ptr<detail::CancelNode> c,
                      std::shared_ptr<const detail::ValueNode> v) {
    Context ctx;
    ctx.cancel_ = std::move(c);
    ctx.values_ = std::move(v);
    return ctx;
  }
  static const std::shared_ptr<detail::CancelNode>& Node(const Context& c) { return c.cancel_; }
  static const std::shared_ptr<const detail::ValueNode>& Values(const Context& c) {
    return c.values_;
  }
  static CancelFunc MakeCancel(std::shared_ptr<detail::CancelNode> n) {
    CancelFunc f;
    f.node_ = std::move(n);
    return f;
  }
};

Context Context::Background() { return Context(); }

bool Context::Done() const { return cancel_ && cancel_->IsDone(); }

Error Context::Err() const { return cancel_ ? cancel_->GetErr() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!cancel_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  auto& n = *cancel_;
  if (n.deadline && *n.deadline < t) t = *n.deadline;
  std::unique_lock lock(n.mu);
  n.cv.wait_until(lock, t, [&] { return n.done.load(std::memory_order_acquire); });
  lock.unlock();
  return n.IsDone();
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!cancel_) {
    // Never done: block for good, as the caller asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  auto& n = *cancel_;
  while (!n.IsDone()) {
    std::unique_lock lock(n.mu);
    if (n.deadline) {
      n.cv.wait_until(lock, *n.deadline, [&] { return n.done.load(std::memory_order_acquire); });
    } else {
      n.cv.wait(lock, [&] { return n.done.load(std::memory_order_acquire); });
    }
  }
}

DoneCallback Context::OnDoneTask(std::unique_ptr<detail::DoneTask> fn) const {
  DoneCallback reg;
  if (!cancel_) return reg;
  auto& n = *cancel_;
  // A deadline that passed unwatched: end the context now, as the timer would have.
  if (!n.done.load(std::memory_order_acquire) && n.DeadlinePassed()) n.Cancel(DeadlineExceeded());
  bool arm = false;
  {
    std::lock_guard lock(n.mu);
    if (!n.done.load(std::memory_order_relaxed)) {
      reg.node_ = cancel_;
      reg.id_ = n.next_id++;
      n.callbacks.emplace(reg.id_, std::move(fn));
      if (n.deadline && !n.armed) arm = n.armed = true;
    }
  }
  if (reg.node_) {
    // The deadline (own or inherited) now has a callback to run: let the timer watch it.
    if (arm) detail::DeadlineTimer::Get().Add(*n.deadline, cancel_);
    return reg;
  }
  fn->Run();
  return reg;
}

DoneCallback::DoneCallback(DoneCallback&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneCallback::~DoneCallback() { Reset(); }

void DoneCallback::Reset() {
  if (!node_) return;
  bool removed;
  {
    std::lock_guard lock(node_->mu);
    removed = node_->callbacks.erase(id_) > 0;
  }
  if (!removed && node_->running_thread.load() != std::this_thread::get_id()) {
    // The callback may be running now: wait until it has finished.
    std::lock_guard run(node_->run_mu);
  }
  node_.reset();
  id_ = 0;
}

const void* Context::FindValue(const void* key) const {
  for (const detail::ValueNode* v = values_.get(); v; v = v->parent.get()) {
    if (v->key == key) return v->value.get();
  }
  return nullptr;
}

Context Context::WithRawValue(const void* key, std::shared_ptr<const void> value) const {
  auto node =
      std::make_shared<const detail::ValueNode>(detail::ValueNode{values_, key, std::move(value)});
  return ContextAccess::Make(cancel_, std::move(node));
}

void CancelFunc::operator()() const {
  if (!node_) return;
  node_->Cancel(Canceled());
  if (auto p = node_->parent.lock()) p->RemoveChild(node_.get());
}

// `may_have_passed`: false when the caller knows the deadline lies ahead, which spares a
// reading of the clock.
static WithCancelResult NewChild(const Context& parent, std::optional<Clock::time_point> deadline,
                                 bool may_have_passed = true) {
  const auto& pnode = ContextAccess::Node(parent);
  auto node = std::make_shared<detail::CancelNode>();
  if (pnode) {
    node->parent = pnode;
    node->deadline = pnode->deadline;
  }
  bool own_deadline = false;
  if (deadline && (!node->deadline || *deadline < *node->deadline)) {
    node->deadline = deadline;
    own_deadline = true;
  }
  if (pnode) pnode->AddChild(node);
  // The timer learns of the deadline only when a callback is registered (OnDone): most
  // contexts with a deadline only bound waits and are asked Done()/Err(), which read the
  // clock, and the timer's queue is shared by all threads.
  if (own_deadline && may_have_passed && Clock::now() >= *deadline) {
    node->Cancel(DeadlineExceeded());
  }
  return WithCancelResult{ContextAccess::Make(node, ContextAccess::Values(parent)),
                          ContextAccess::MakeCancel(node)};
}

WithCancelResult WithCancel(const Context& parent) { return NewChild(parent, std::nullopt); }

WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline) {
  return NewChild(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout) {
  return NewChild(parent, Clock::now() + timeout, timeout <= Clock::duration::zero());
}

Context WithoutCancel(const Context& parent) {
  return ContextAccess::Make(nullptr, ContextAccess::Values(parent));
}

}  // namespace base
