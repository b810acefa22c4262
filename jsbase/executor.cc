// Executors: the threads that own a JSContext each, the engine's process-wide set-up, the
// shared pool and the watchdog of the call limit.
#include <js/BuildId.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <js/experimental/TypedData.h>
#include <jsfriendapi.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <semaphore>
#include <tuple>

#include "base/cores.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/memory.h"
#include "base/thread_name.h"
#include "jsbase/helper_threads.h"
#include "jsbase/internal.h"
#include "jsbase/runtime.h"
#include "logger/logger.h"

namespace jsbase {

namespace {

// The least time between two trims of the allocator after idle collections.
constexpr std::chrono::seconds kTrimEvery{10};

constexpr size_t kNativeStackQuota = 4u << 20;

std::once_flag g_engine_once;
bool g_engine_ok = false;
std::atomic<int> g_live_executors{0};

struct ShortCall {
  const void* owner;
  std::function<void(const ExecutorPtr&)> fn;
};
struct Pool {
  std::mutex mu;
  std::vector<ExecutorPtr> executors;  // guarded by mu
  std::deque<ShortCall> waiting;       // guarded by mu: PostShortCall's, oldest first
};
Pool& SharedPool() {
  static Pool pool;
  return pool;
}
// The shared pool starts with two executors and grows, up to one per core (and beyond, for
// executors that wait: see SharedExecutor), while every executor it has is busy with
// short-lived VMs: a command response takes an executor for the whole of its fresh VM's life,
// and on a machine with more cores a burst of responses would otherwise queue behind two of
// them.
constexpr size_t kMinSharedExecutors = 2;
size_t SharedExecutorsForCores() {
  return std::max<size_t>(kMinSharedExecutors, static_cast<size_t>(base::UsableCores()));
}

// The parse pool (see PlaceParseWorker). Never destroyed: a worker may end, and take itself
// off, after the static destructors have run; ShutdownEngine lets go of its executors.
struct ParsePool {
  struct Member {
    ExecutorPtr exec;
    int workers = 0;
  };
  std::mutex mu;
  std::vector<Member> members;  // guarded by mu
  size_t heap_limit = 0;        // guarded by mu: the bound the members were made for
  size_t executor_limit = 0;    // guarded by mu: SetParseExecutorLimit
};
ParsePool& ParseExecutorPool() {
  static ParsePool* pool = new ParsePool();
  return *pool;
}

std::atomic<int64_t> g_call_limit_ms{0};
std::atomic<size_t> g_heap_limit{kDefaultHeapLimit};

// A failed call stopped by the time limit or the memory bound; the text and the cause chain
// are the failure's own.
class StopError : public base::ErrorValue {
 public:
  StopError(StopCause cause, base::Error err) : cause_(cause), err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  std::string DetailText() const override { return err_.DetailText(); }
  base::Error Unwrap() const override { return err_; }
  StopCause cause() const { return cause_; }

 private:
  StopCause cause_;
  base::Error err_;
};

size_t UsableSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// The bytes a typed array holds itself: one made with a length keeps them until a script
// asks for its `buffer`, and the engine's own measurement leaves them out (it counts an
// ArrayBuffer's), so a script keeping typed arrays or Buffers would grow past the bound
// unseen. The walk offers every object to this visitor, which names such views and counts
// their length. A view of an ArrayBuffer is counted with the buffer; the bytes of a small
// view live inside the object, in the GC heap; a wrapper is never a view itself.
class OwnViewBytesVisitor : public JS::ObjectPrivateVisitor {
 public:
  OwnViewBytesVisitor() : JS::ObjectPrivateVisitor(&Name) {}
  size_t sizeOfIncludingThis(nsISupports* named) override {
    return JS_GetArrayBufferViewByteLength(reinterpret_cast<JSObject*>(named));
  }

 private:
  // The view's reserved slot that holds its ArrayBuffer, or a boolean while the bytes are
  // the view's own; the slot before the length slot the engine's header names.
  static constexpr size_t kViewBufferSlot = 0;
  static_assert(js::detail::TypedArrayLengthSlot == kViewBufferSlot + 1);
  static constexpr size_t kInlineViewBytes = 96;

  static bool Name(JSObject* obj, nsISupports** named) {
    *named = nullptr;
    if (JS::GetClass(obj)->isProxyObject()) return false;
    if (JS_IsArrayBufferViewObject(obj) && !JS::GetReservedSlot(obj, kViewBufferSlot).isObject() &&
        JS_GetArrayBufferViewByteLength(obj) > kInlineViewBytes) {
      *named = reinterpret_cast<nsISupports*>(obj);
    }
    return *named != nullptr;
  }
};

}  // namespace

// Stops calls that run past the call limit: one thread for the process, which looks at every
// executor's running call a few times per limit. Arming a call's deadline is a field written
// under the lock the call takes anyway: no timer and no thread per call.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog w;
    return w;
  }
  void Add(Executor* e) {
    std::lock_guard lock(mu_);
    executors_.push_back(e);
    if (e->heap_limit_) any_bound_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // Once this returns the watchdog no longer touches `e`.
  void Remove(Executor* e) {
    std::lock_guard lock(mu_);
    std::erase(executors_, e);
  }
  void Retire(ExecutorPtr e) {
    std::lock_guard lock(mu_);
    retired_.push_back(std::move(e));
  }
  // Releases what is retired now, and waits for what the watchdog's thread is releasing.
  void FlushRetired() {
    ReleaseRetired();
    std::unique_lock lock(mu_);
    released_cv_.wait(lock, [&] { return releasing_ == 0; });
  }
  ~Watchdog() {
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    ReleaseRetired();
  }

 private:
  void Loop(std::stop_token st) {
    base::NameThisThread("js-watchdog");
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      const int64_t limit = g_call_limit_ms.load(std::memory_order_relaxed);
      // A tenth of the limit, within 5 ms and 50 ms: a stop comes at most that much late.
      // With a memory bound, the shortest measurement interval: a call near its bound is
      // measured that often.
      int64_t tick_ms = limit <= 0 ? 50 : std::clamp<int64_t>(limit / 10, 5, 50);
      if (any_bound_) tick_ms = std::min<int64_t>(tick_ms, kMinMeasureInterval.count());
      const auto tick = std::chrono::milliseconds(tick_ms);
      cv_.wait_for(lock, st, tick, [] { return false; });
      if (st.stop_requested()) return;
      const auto now = std::chrono::steady_clock::now();
      for (Executor* e : executors_) Check(*e, now);
      if (!retired_.empty()) {
        lock.unlock();
        ReleaseRetired();
        lock.lock();
      }
    }
  }

  // Outside the lock: an executor's end removes it from the watchdog.
  void ReleaseRetired() {
    std::vector<ExecutorPtr> retired;
    {
      std::lock_guard lock(mu_);
      retired.swap(retired_);
      releasing_++;
    }
    retired.clear();
    {
      std::lock_guard lock(mu_);
      releasing_--;
    }
    released_cv_.notify_all();
  }

  static void Check(Executor& e, std::chrono::steady_clock::time_point now) {
    {
      std::lock_guard lock(e.interrupt_mu_);
      if (!e.running_) return;
      if (e.heap_limit_ && now >= e.next_measure_ && !e.measure_requested_) {
        e.measure_requested_ = true;
        e.next_measure_ = std::chrono::steady_clock::time_point::max();
        JS_RequestInterruptCallback(e.cx_);
      }
      if (e.running_deadline_ == std::chrono::steady_clock::time_point{} ||
          now < e.running_deadline_ || e.interrupt_pending_) {
        return;
      }
      e.interrupt_pending_ = true;
      e.interrupt_holds_ = true;
      e.interrupt_cause_ = StopCause::kTime;
      e.interrupt_text_ = CallLimitText(std::chrono::milliseconds(
          std::chrono::duration_cast<std::chrono::milliseconds>(e.running_limit_)));
    }
    JS_RequestInterruptCallback(e.cx_);
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Executor*> executors_;  // guarded by mu_
  std::vector<ExecutorPtr> retired_;  // guarded by mu_; released on the watchdog's thread
  int releasing_ = 0;                 // guarded by mu_: releases under way
  std::condition_variable_any released_cv_;
  bool any_bound_ = false;  // an executor with a memory bound was added; mu_
  std::jthread thread_;     // guarded by mu_
};

void RetireExecutor(ExecutorPtr exec) {
  if (exec) Watchdog::Get().Retire(std::move(exec));
}

void FlushRetiredExecutors() { Watchdog::Get().FlushRetired(); }

void SetCallLimit(std::chrono::milliseconds limit) {
  g_call_limit_ms.store(limit.count() > 0 ? limit.count() : 0, std::memory_order_relaxed);
}

std::chrono::milliseconds CallLimit() {
  return std::chrono::milliseconds(g_call_limit_ms.load(std::memory_order_relaxed));
}

std::string CallLimitText(std::chrono::milliseconds limit) {
  return base::Format("script stopped after %s", base::FormatDuration(limit));
}

void SetHeapLimit(size_t bytes) { g_heap_limit.store(bytes, std::memory_order_relaxed); }

size_t HeapLimit() { return g_heap_limit.load(std::memory_order_relaxed); }

std::string HeapLimitText(size_t bytes) {
  if (bytes % (1u << 20) == 0) {
    return base::Format("script stopped: out of memory (above %d MiB)", bytes >> 20);
  }
  return base::Format("script stopped: out of memory (above %d bytes)", bytes);
}

StopCause StopCauseOf(const base::Error& err) {
  const auto* stop = err.As<StopError>();
  return stop ? stop->cause() : StopCause::kNone;
}

base::Error MarkStopCause(StopCause cause, base::Error err) {
  if (cause == StopCause::kNone || !err) return err;
  return base::Error(std::make_shared<StopError>(cause, std::move(err)));
}

std::optional<std::chrono::steady_clock::duration> CallTimeLeft(JSContext* cx) {
  auto* e = static_cast<Executor*>(JS_GetContextPrivate(cx));
  if (!e) return std::nullopt;
  std::lock_guard lock(e->interrupt_mu_);
  if (!e->running_ || e->running_deadline_ == std::chrono::steady_clock::time_point{}) {
    return std::nullopt;
  }
  return std::max(e->running_deadline_ - std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::duration::zero());
}

WaitingCall::WaitingCall(JSContext* cx)
    : executor_(static_cast<Executor*>(JS_GetContextPrivate(cx))) {
  if (!executor_) return;
  executor_->waiting_++;
  // One more executor may serve now: calls that wait for one need not wait for this call.
  if (executor_->in_shared_pool_.load(std::memory_order_relaxed)) {
    executor_->TakeWaitingShortCalls();
  }
}

WaitingCall::~WaitingCall() {
  if (executor_) executor_->waiting_--;
}

bool CallStopped(JSContext* cx) {
  auto* e = static_cast<Executor*>(JS_GetContextPrivate(cx));
  if (!e) return false;
  std::string text;
  {
    std::lock_guard lock(e->interrupt_mu_);
    if (!e->interrupt_pending_) return false;
    text = e->interrupt_text_;
    if (!e->interrupt_holds_) e->interrupt_pending_ = false;
  }
  e->SetStop(std::move(text));
  return true;
}

struct SharedPoolAccess {
  static void Mark(Executor& e) { e.in_shared_pool_.store(true); }
};

namespace {

// The engine keeps process-wide state that must be torn down with JS_ShutDown once every
// context is gone; left to the static destructors, the process crashes at exit. The
// handler is registered after the first context exists, so it runs before the engine's
// own function-local statics are destroyed.
void ShutdownEngine() {
  std::vector<ExecutorPtr> executors;
  {
    // Calls that never started are dropped, not run on the way out, while the executors
    // that what they hold may need are still there.
    std::deque<ShortCall> dropped;
    {
      std::lock_guard lock(SharedPool().mu);
      executors.swap(SharedPool().executors);
      dropped.swap(SharedPool().waiting);
    }
  }
  {
    ParsePool& parse = ParseExecutorPool();
    std::lock_guard lock(parse.mu);
    for (auto& m : parse.members) executors.push_back(std::move(m.exec));
    parse.members.clear();
  }
  executors.clear();
  if (g_live_executors.load() == 0) JS_ShutDown();
}

// The engine's own library code ("self-hosted" code), encoded once by the first executor and
// decoded by every later one. Each context would otherwise parse it from source: a context
// that decodes it held about 2 MB less (an idle executor 0.8 MB instead of 3 MB) and starts
// faster. The engine may read the buffer until JS_ShutDown, so it is never freed.
struct SelfHosted {
  std::mutex mu;  // held while the first context encodes it
  std::atomic<const std::vector<uint8_t>*> encoded{nullptr};
};
SelfHosted& SelfHostedCode() {
  static SelfHosted* code = new SelfHosted();
  return *code;
}

bool KeepSelfHosted(JSContext*, JS::SelfHostedCache cache) {
  SelfHostedCode().encoded.store(new std::vector<uint8_t>(cache.begin(), cache.end()));
  return true;
}

bool InitSelfHosted(JSContext* cx) {
  SelfHosted& code = SelfHostedCode();
  if (const auto* encoded = code.encoded.load()) {
    return JS::InitSelfHostedCode(cx, JS::SelfHostedCache(encoded->data(), encoded->size()));
  }
  std::lock_guard lock(code.mu);
  if (const auto* encoded = code.encoded.load()) {
    return JS::InitSelfHostedCode(cx, JS::SelfHostedCache(encoded->data(), encoded->size()));
  }
  return JS::InitSelfHostedCode(cx, nullptr, &KeepSelfHosted);
}

// The encoded self-hosted code never leaves the process, so any fixed id tags it.
bool ProcessBuildId(JS::BuildIdCharVector* id) {
  static constexpr char kId[] = "jsbase-self-hosted";
  return id->append(kId, sizeof(kId) - 1);
}

void InitEngine() {
  std::call_once(g_engine_once, [] {
    JS::SetProcessBuildIdOp(&ProcessBuildId);
    g_engine_ok = JS_Init();
    if (g_engine_ok) internal::UseOwnHelperThreads();
  });
}

}  // namespace

// ---- Executor ----------------------------------------------------------------------------

Executor::Executor(std::string name, GcPolicy policy)
    : name_(std::move(name)),
      policy_(policy),
      heap_limit_(policy.max_heap_bytes ? policy.max_heap_bytes : HeapLimit()),
      heap_bound_(heap_limit_) {}

Executor::~Executor() {
  Watchdog::Get().Remove(this);
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    WakePollLocked();
  }
  cv_.notify_all();
  // The last reference is never released on the executor's own thread: VMs are released
  // synchronously through Run, and pool and worker handles live on other threads.
  if (thread_.joinable() && !OnThread()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  g_live_executors--;
}

base::Result<ExecutorPtr> NewExecutor(std::string name, GcPolicy policy) {
  InitEngine();
  if (!g_engine_ok) return base::NewError("JS_Init failed");
  ExecutorPtr exec(new Executor(std::move(name), policy));
  g_live_executors++;
  std::promise<base::Error> started;
  auto ready = started.get_future();
  exec->thread_ =
      std::jthread([e = exec.get(), &started](std::stop_token st) { e->Loop(st, &started); });
  base::Error err = ready.get();
  if (err) return err;
  Watchdog::Get().Add(exec.get());
  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] {
    // The pool must exist before the handler is registered, or it is destroyed before the
    // handler runs when the first executor is a dedicated one.
    (void)SharedPool();
    std::atexit(ShutdownEngine);
  });
  return exec;
}

namespace {

// With pool.mu held: a new executor of the shared pool.
base::Result<ExecutorPtr> AddSharedLocked(Pool& pool) {
  // A collection here marks every table's command VM and the cached scripts' functions
  // each time; collecting after 20 dropped response VMs instead of 10 made a response VM
  // 3-10% cheaper (0.35-0.39 ms against 0.37-0.43, two cores) for about 2 MB more garbage
  // at the peak, and after 40 instead of 20 another 4% (3.15 against 3.29 million
  // instructions a response VM, counted) for 1.3 MB more; after 80 gained nothing more.
  auto exec = NewExecutor(
      base::Format("js-shared-%d", pool.executors.size() + 1),
      GcPolicy{
          .dropped_vms = 40, .heap_bytes_per_vm = kSharedHeapBytesPerVm, .cache_scripts = true});
  if (!exec.ok()) return exec.error();
  SharedPoolAccess::Mark(**exec);
  pool.executors.push_back(*exec);
  return *exec;
}

// With pool.mu held: how many of the pool's executors serve VMs made for one call. One per
// core, and one more for each that waits for another party: the extra ones serve only while
// executors wait, so that VMs that keep the cores busy do not spread over more threads than
// cores once the pool has grown.
size_t ShortLimitLocked(const Pool& pool) {
  const size_t cores = SharedExecutorsForCores();
  size_t waiting = 0;
  for (auto& e : pool.executors) waiting += e->waiting() ? 1 : 0;
  return cores + std::min(waiting, cores);
}

// With pool.mu held: where a VM made for one call goes (SharedExecutor(VmLife::kShort)).
base::Result<ExecutorPtr> PickShortLocked(Pool& pool) {
  if (pool.executors.size() < kMinSharedExecutors) return AddSharedLocked(pool);
  const size_t limit = ShortLimitLocked(pool);
  const size_t usable = std::min(pool.executors.size(), limit);
  // The least busy one; among those alike, one that is working before one that waits (its
  // call may wait for long), then the one holding the fewest VMs.
  auto rank = [](const ExecutorPtr& e) {
    return std::tuple(e->in_flight(), e->waiting(), e->live_vms());
  };
  ExecutorPtr best;
  for (size_t i = 0; i < usable; ++i) {
    if (!best || rank(pool.executors[i]) < rank(best)) best = pool.executors[i];
  }
  if (best->in_flight() == 0 || pool.executors.size() >= limit) return best;
  auto grown = AddSharedLocked(pool);
  if (!grown.ok()) return best;  // a busy executor still serves, only later
  return grown;
}

// Lets go of a shared executor's reference on its own thread, where it must never be the
// last: the pool holds one unless the engine is shutting down (ShutdownEngine), and then the
// watchdog's thread lets it go.
struct ReleaseOffThread {
  ExecutorPtr& exec;
  ~ReleaseOffThread() {
    Pool& pool = SharedPool();
    std::lock_guard lock(pool.mu);
    if (std::find(pool.executors.begin(), pool.executors.end(), exec) == pool.executors.end()) {
      RetireExecutor(std::move(exec));
    } else {
      exec.reset();
    }
  }
};

// With pool.mu held: `fn` starts on `exec`, which counts it in flight from now on.
void StartShortCallLocked(const ExecutorPtr& exec, std::function<void(const ExecutorPtr&)> fn) {
  exec->PostCounted([e = exec.get(), fn = std::move(fn)] {
    // The task holds no reference while it waits: an executor that ends runs what is
    // queued first, and then there is none to give.
    ExecutorPtr self = e->weak_from_this().lock();
    if (!self) return;
    ReleaseOffThread release{self};
    fn(self);
  });
}

// With pool.mu held: the waiting calls start, oldest first, while the pool has an idle
// executor for them or may add one. `self`, idle on its own thread, takes the first: a call
// handed to another idle executor would cost a wake-up there and a sleep here.
void StartWaitingLocked(Pool& pool, Executor* self) {
  auto start_oldest = [&](const ExecutorPtr& exec) {
    StartShortCallLocked(exec, std::move(pool.waiting.front().fn));
    pool.waiting.pop_front();
  };
  if (self && !pool.waiting.empty() && self->in_flight() == 0) {
    const size_t usable = std::min(pool.executors.size(), ShortLimitLocked(pool));
    auto end = pool.executors.begin() + static_cast<std::ptrdiff_t>(usable);
    auto it = std::find_if(pool.executors.begin(), end,
                           [&](const ExecutorPtr& e) { return e.get() == self; });
    if (it != end) start_oldest(*it);
  }
  while (!pool.waiting.empty()) {
    auto exec = PickShortLocked(pool);
    if (!exec.ok() || (*exec)->in_flight() > 0) return;
    start_oldest(*exec);
  }
}

}  // namespace

base::Result<ExecutorPtr> SharedExecutor(VmLife life) {
  Pool& pool = SharedPool();
  std::lock_guard lock(pool.mu);
  if (life == VmLife::kShort) return PickShortLocked(pool);
  if (pool.executors.size() < kMinSharedExecutors) return AddSharedLocked(pool);
  // The first two only, the one holding the fewest VMs: what lives on stays where the pool
  // always has it, and a burst that grew the pool leaves no table's VM on the extra ones.
  ExecutorPtr best = pool.executors.front();
  for (size_t i = 1; i < kMinSharedExecutors; ++i) {
    if (pool.executors[i]->live_vms() < best->live_vms()) best = pool.executors[i];
  }
  return best;
}

bool PostShortCall(const void* owner, std::function<void(const ExecutorPtr&)> fn, size_t limit) {
  Pool& pool = SharedPool();
  std::unique_lock lock(pool.mu);
  if (pool.waiting.empty()) {
    auto exec = PickShortLocked(pool);
    if (!exec.ok()) {
      lock.unlock();
      fn(nullptr);
      return true;
    }
    if ((*exec)->in_flight() == 0) {
      StartShortCallLocked(*exec, std::move(fn));
      return true;
    }
  }
  if (pool.waiting.size() >= limit) return false;
  pool.waiting.push_back(ShortCall{owner, std::move(fn)});
  return true;
}

void DropShortCalls(const void* owner) {
  std::deque<ShortCall> dropped;
  {
    Pool& pool = SharedPool();
    std::lock_guard lock(pool.mu);
    std::deque<ShortCall> kept;
    for (auto& call : pool.waiting) {
      (call.owner == owner ? dropped : kept).push_back(std::move(call));
    }
    pool.waiting.swap(kept);
  }
  // What the calls hold goes outside the pool's lock.
}

size_t WaitingShortCalls() {
  Pool& pool = SharedPool();
  std::lock_guard lock(pool.mu);
  return pool.waiting.size();
}

void Executor::TakeWaitingShortCalls() {
  Pool& pool = SharedPool();
  std::lock_guard lock(pool.mu);
  StartWaitingLocked(pool, OnThread() ? this : nullptr);
}

base::Result<ExecutorPtr> PlaceParseWorker() {
  ParsePool& pool = ParseExecutorPool();
  std::vector<ExecutorPtr> old;
  base::Result<ExecutorPtr> placed = base::NewError("no parse executor");
  {
    std::lock_guard lock(pool.mu);
    const size_t heap_limit = HeapLimit();
    if (heap_limit != pool.heap_limit) {
      // Made for another bound: their workers keep them until they end.
      for (auto& m : pool.members) old.push_back(std::move(m.exec));
      pool.members.clear();
      pool.heap_limit = heap_limit;
    }
    size_t size = static_cast<size_t>(base::UsableCores());
    if (pool.executor_limit > 0) size = std::min(size, pool.executor_limit);
    ParsePool::Member* best = nullptr;
    for (size_t i = 0; i < std::min(size, pool.members.size()); ++i) {
      if (!best || pool.members[i].workers < best->workers) best = &pool.members[i];
    }
    if (!best || (best->workers > 0 && pool.members.size() < size)) {
      auto exec =
          NewExecutor(base::Format("js-parse-%d", pool.members.size() + 1),
                      GcPolicy{.heap_bytes_per_vm = kParseHeapBytesPerVm, .vms_in_max_heap = 1});
      if (exec.ok()) {
        pool.members.push_back({*exec, 0});
        best = &pool.members.back();
      } else if (!best) {
        placed = exec.error();
      }
      // Otherwise a busy executor still serves.
    }
    if (best) {
      best->workers++;
      placed = best->exec;
    }
  }
  // Released off this thread, which may be one of theirs.
  for (auto& e : old) RetireExecutor(std::move(e));
  return placed;
}

void UnplaceParseWorker(const Executor& exec) {
  ParsePool& pool = ParseExecutorPool();
  std::lock_guard lock(pool.mu);
  for (auto& m : pool.members) {
    if (m.exec.get() == &exec) {
      m.workers--;
      return;
    }
  }
}

void SetParseExecutorLimit(size_t n) {
  ParsePool& pool = ParseExecutorPool();
  std::lock_guard lock(pool.mu);
  pool.executor_limit = n;
}

size_t ParseExecutorCount() {
  ParsePool& pool = ParseExecutorPool();
  std::lock_guard lock(pool.mu);
  return pool.members.size();
}

void Executor::Loop(std::stop_token st, std::promise<base::Error>* started) {
  base::NameThisThread(name_);
  thread_id_ = std::this_thread::get_id();
  // The engine bounds its GC heap itself (in 32 bits; the largest value is no bound).
  cx_ =
      JS_NewContext(heap_limit_ ? uint32_t(std::min<size_t>(heap_limit_, UINT32_MAX)) : UINT32_MAX);
  if (!cx_) {
    started->set_value(base::NewError("JS_NewContext failed"));
    return;
  }
  JS_SetContextPrivate(cx_, this);
  // A process-wide option, set by the first executor before any script runs anywhere. The
  // engine's threshold (100) compiles a function or loop as soon as it has run a hundred
  // times; a VM that lives for one message (a command response, a debug run) then compiles
  // the buffer library's start-up loops in every VM and never runs the code again. A VM
  // that lives on (a parse worker's) reaches the higher threshold within its first
  // messages.
  static std::once_flag jit_once;
  std::call_once(jit_once, [this] {
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER,
                                  kBaselineWarmUpThreshold);
  });
  // Smaller than the engine's defaults, which suit one browser tab per process: on them a
  // busy parse worker's context grew a nursery of several MB and let garbage reach tens of
  // MB before its first major collection (see GcPolicy).
  JS_SetGCParameter(cx_, JSGC_MAX_NURSERY_BYTES, policy_.max_nursery_bytes);
  JS_SetGCParameter(cx_, JSGC_ALLOCATION_THRESHOLD, policy_.allocation_threshold_mb);
  JS_SetNativeStackQuota(cx_, kNativeStackQuota);
  // The internal job queue must be set up before the self-hosted code runs.
  if (!js::UseInternalJobQueues(cx_) || !InitSelfHosted(cx_) ||
      !JS_AddInterruptCallback(cx_, &Executor::InterruptCallback)) {
    JS_DestroyContext(cx_);
    cx_ = nullptr;
    started->set_value(base::NewError("initialising the script engine failed"));
    return;
  }
  // All VMs of the executor share one zone (each still in a compartment and realm of its
  // own). With a zone per VM, every VM compiled its own inline-cache stubs and JIT code for
  // the same library start-up code (each compile an mprotect of executable memory), and
  // kept its own arenas per kind of GC thing: a VM with lodash touched cost about twice the
  // time, and an untouched VM several times the memory.
  {
    JS::RealmOptions options;
    JSObject* anchor =
        JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
    if (!anchor) {
      JS_DestroyContext(cx_);
      cx_ = nullptr;
      started->set_value(base::NewError("initialising the script engine failed"));
      return;
    }
    zone_anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);
  }
  JS::SetOutOfMemoryCallback(cx_, &Executor::OutOfMemoryCallback, this);
  if (heap_limit_) {
    JS::SetGCSliceCallback(cx_, &Executor::GcSliceCallback);
    // What things hold outside the GC heap starts a collection (and with it a measurement)
    // once it has grown by this much; the engine's default (38 MB, then half as much again
    // as survived) let a fast allocator pass a 64 MiB bound by three quarters first.
    JS_SetGCParameter(cx_, JSGC_MALLOC_THRESHOLD_BASE,
                      uint32_t(std::max<size_t>(1, (heap_limit_ >> 20) / 8)));
    // The next collection for outside memory comes when it has grown by the heap growth
    // factor over what the last one kept. The engine's factor for small heaps collected
    // often is 3: a fast allocator that had 40 MiB kept at one collection passed a 64 MiB
    // bound by three quarters before the next. The smallest factor the engine accepts
    // keeps the overshoot to a fifth; a heap that stays level is not collected more often.
    for (JSGCParamKey key :
         {JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH, JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH,
          JSGC_LOW_FREQUENCY_HEAP_GROWTH}) {
      JS_SetGCParameter(cx_, key, kBoundedHeapGrowthPercent);
    }
  }
  started->set_value({});

  // Tasks ran since the executor last collected while idle.
  bool busy_since_idle_gc = false;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      bool timed_out = false;
      if (queue_.empty() && !st.stop_requested()) {
        if (!watches_.empty()) {
          const auto idle =
              std::chrono::duration_cast<std::chrono::milliseconds>(kIdleCollectAfter);
          timed_out = !PollWatches(lock, busy_since_idle_gc ? static_cast<int>(idle.count()) : -1);
        } else {
          // A watch added meanwhile ends the wait too: the sockets are polled from then on.
          auto woken = [&] { return !queue_.empty() || st.stop_requested() || !watches_.empty(); };
          if (!busy_since_idle_gc) {
            cv_.wait(lock, woken);
          } else {
            timed_out = !cv_.wait_for(lock, kIdleCollectAfter, woken);
          }
        }
      }
      if (timed_out) {
        lock.unlock();
        CollectWhenIdle();
        busy_since_idle_gc = false;
        continue;
      }
      if (queue_.empty()) {
        if (st.stop_requested()) break;
        continue;  // a wake-up or a watch that changed: wait again
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run's tasks catch what they throw themselves, for their caller; Post's are caught here,
    // so that a posted task costs no wrapper of its own.
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("%s: task failed: %s", name_, e.what());
    } catch (...) {
      logger::Errorf("%s: task failed", name_);
    }
    AfterTask();
    busy_since_idle_gc = true;
    // An executor of the shared pool that has nothing more in flight takes the calls that
    // wait for one. A call is queued only after its poster saw every usable executor busy,
    // under the pool's lock, which this takes after the count went down: none is missed.
    if (in_shared_pool_.load(std::memory_order_relaxed) && in_flight_.load() == 0) {
      TakeWaitingShortCalls();
    }
    // A busy executor reads its sockets too, between two tasks. With no task queued the wait
    // above polls them next anyway: a look now would cost a second poll per wake-up.
    if (watching_.load(std::memory_order_relaxed)) {
      std::unique_lock lock(mu_);
      if (!watches_.empty() && !queue_.empty()) PollWatches(lock, 0);
    }
  }
  // Stencils must not outlive the runtime that compiled them.
  internal::ReleaseRegistryFor(cx_);
  internal::ReleasePrograms();
  zone_anchor_.reset();
  JS_DestroyContext(cx_);
  cx_ = nullptr;
}

void Executor::Run(const std::function<void()>& fn) {
  if (OnThread()) {
    fn();
    return;
  }
  // A semaphore, not a condition variable: its acquire yields the CPU a few times before it
  // sleeps, and on two busy cores the caller then mostly finds the call done without a
  // wake-up (a condition variable handled fewer commands a second in three of four pairs of
  // runs).
  std::binary_semaphore done(0);
  std::exception_ptr failure;
  in_flight_++;
  {
    std::lock_guard lock(mu_);
    queue_.push_back([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
      in_flight_--;
      done.release();
    });
    WakePollLocked();
  }
  cv_.notify_one();
  done.acquire();
  if (failure) std::rethrow_exception(failure);
}

void Executor::Post(std::function<void()> fn) { Enqueue(std::move(fn), false); }

void Executor::PostNext(std::function<void()> fn) { Enqueue(std::move(fn), true); }

void Executor::PostCounted(std::function<void()> fn) {
  in_flight_++;
  Enqueue(
      [this, fn = std::move(fn)] {
        // Before the executor looks for waiting calls after the task (see Loop).
        struct Done {
          std::atomic<int>& n;
          ~Done() { n--; }
        } done{in_flight_};
        fn();
      },
      false);
}

void Executor::Enqueue(std::function<void()> fn, bool first) {
  {
    std::lock_guard lock(mu_);
    if (first) {
      queue_.push_front(std::move(fn));
    } else {
      queue_.push_back(std::move(fn));
    }
    WakePollLocked();
  }
  cv_.notify_one();
}

void Executor::WakePollLocked() {
  if (!polling_ || wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  polling_ = false;  // one wake-up is enough
}

uint64_t Executor::WatchReadable(int fd, std::function<void()> ready) {
  uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    if (wake_fd_ < 0) {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) return 0;
    }
    token = next_watch_++;
    watches_.push_back(Watch{token, fd, std::move(ready)});
    watching_.store(true, std::memory_order_relaxed);
    WakePollLocked();
  }
  cv_.notify_one();
  return token;
}

bool Executor::CancelWatch(uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.token == token; });
  if (it == watches_.end()) return false;
  watches_.erase(it);
  watching_.store(!watches_.empty(), std::memory_order_relaxed);
  // A poll in progress may still report the socket; it finds the watch gone.
  return true;
}

bool Executor::PollWatches(std::unique_lock<std::mutex>& lock, int timeout_ms) {
  std::vector<pollfd>& fds = poll_fds_;
  std::vector<uint64_t>& tokens = poll_tokens_;
  fds.clear();
  tokens.clear();
  fds.push_back(pollfd{wake_fd_, POLLIN, 0});
  for (const Watch& w : watches_) {
    fds.push_back(pollfd{w.fd, POLLIN, 0});
    tokens.push_back(w.token);
  }
  polling_ = timeout_ms != 0;
  lock.unlock();
  const int n = ::poll(fds.data(), fds.size(), timeout_ms);
  lock.lock();
  polling_ = false;
  if (n == 0) return false;
  if (n < 0) return true;  // interrupted: the caller looks again
  if (fds[0].revents) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    // Cancelled while the poll ran: gone, and its socket may be closed and its number reused.
    auto it = std::find_if(watches_.begin(), watches_.end(),
                           [&](const Watch& w) { return w.token == tokens[i - 1]; });
    if (it == watches_.end()) continue;
    queue_.push_front(std::move(it->ready));
    watches_.erase(it);
  }
  watching_.store(!watches_.empty(), std::memory_order_relaxed);
  return true;
}

void Executor::SetStop(std::string message) {
  if (stop_set_) return;  // the first stop of a call is the one reported
  stop_message_ = std::move(message);
  stop_set_ = true;
}

bool Executor::TakeStop(std::string* message) {
  if (!stop_set_) return false;
  *message = std::move(stop_message_);
  stop_message_.clear();
  stop_set_ = false;
  return true;
}

void Executor::NoteVmCreated() {
  live_vms_++;
  UpdateHeapBound();
}

void Executor::NoteVmDropped() {
  live_vms_--;
  dropped_since_gc_++;
  UpdateHeapBound();
}

void Executor::UpdateHeapBound() {
  if (!heap_limit_ || !policy_.heap_bytes_per_vm) return;
  const size_t vms = size_t(std::max(live_vms_.load() - policy_.vms_in_max_heap, 0));
  const size_t bound = heap_limit_ + vms * policy_.heap_bytes_per_vm;
  heap_bound_ = bound;
  JS_SetGCParameter(cx_, JSGC_MAX_BYTES, uint32_t(std::min<size_t>(bound, UINT32_MAX)));
}

void Executor::AfterTask() {
  size_t bytes = JS_GetGCParameter(cx_, JSGC_BYTES);
  if (dropped_since_gc_ >= policy_.dropped_vms ||
      bytes > bytes_after_gc_ + policy_.heap_growth_bytes) {
    JS_GC(cx_);
    bytes = JS_GetGCParameter(cx_, JSGC_BYTES);
    bytes_after_gc_ = bytes;
    dropped_since_gc_ = 0;
    gc_count_++;
  }
  heap_bytes_ = bytes;
}

size_t Executor::CollectShrinking() {
  JS::PrepareForFullGC(cx_);
  JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
  bytes_after_gc_ = JS_GetGCParameter(cx_, JSGC_BYTES);
  heap_bytes_ = bytes_after_gc_;
  dropped_since_gc_ = 0;
  gc_count_++;
  return bytes_after_gc_;
}

size_t Executor::CollectNow() {
  size_t bytes = 0;
  Run([&] { bytes = CollectShrinking(); });
  return bytes;
}

void Executor::CollectWhenIdle() {
  // What the last tasks left (a start's libraries loading, a burst) would otherwise stay
  // until the next collection the policy asks for, which an executor at rest never reaches.
  // Shrinking, so that the emptied chunks go back too. It takes a few milliseconds (9 ms
  // with 50 parse VMs on two cores), which a message that comes just then waits; a busy
  // executor never does it.
  CollectShrinking();
  idle_gc_count_++;
  // What the collection freed outside the heap, with what the process freed since, goes
  // back to the system too; at most every 10 s for the whole process, as a trim holds each
  // of the allocator's arenas while it walks it.
  static std::atomic<int64_t> last_trim_ns{0};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_trim_ns.load();
  if (now - last >= std::chrono::nanoseconds(kTrimEvery).count() &&
      last_trim_ns.compare_exchange_strong(last, now)) {
    base::ReturnFreedMemory();
  }
}

void Executor::CollectAfterOutOfMemory() {
  // The engine's own last-ditch collection runs at most once a minute, so the garbage of a
  // call that ran out of memory would otherwise stay until the policy's next collection.
  CollectShrinking();
  out_of_memory_ = false;
}

void Executor::StopForMemory() {
  {
    std::lock_guard lock(interrupt_mu_);
    if (!running_ || (interrupt_pending_ && interrupt_holds_)) return;
    interrupt_pending_ = true;
    interrupt_holds_ = true;
    interrupt_cause_ = StopCause::kMemory;
    try {
      interrupt_text_ = HeapLimitText(heap_bound_.load());
    } catch (...) {
      interrupt_text_.clear();  // the stop holds even without its text
    }
  }
  JS_RequestInterruptCallback(cx_);
}

bool Executor::Held(size_t* held) {
  // The walk sees the tenured heap only: young things (an array that only grew since it
  // was made, with all its storage) are moved out of the nursery first.
  { JS::AutoDisableGenerationalGC evict(cx_); }
  JS::TabSizes sizes;
  JS::RootedObject anchor(cx_, zone_anchor());
  OwnViewBytesVisitor views;
  // All VMs of the executor live in the anchor's zone.
  if (!JS::AddSizeOfTab(cx_, anchor, &UsableSize, &views, &sizes)) {
    JS_ClearPendingException(cx_);
    return false;
  }
  *held = sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
  return true;
}

size_t Executor::MeasureHeld() {
  size_t held = 0;
  Run([&] { Held(&held); });
  return held;
}

bool Executor::OverHeapLimit() {
  const auto start = std::chrono::steady_clock::now();
  size_t held = 0;
  if (!Held(&held)) return false;
  const size_t bound = heap_bound_.load();
  const auto end = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(interrupt_mu_);
    if (running_) {
      // The less room is left, the sooner the next look.
      const double room = held >= bound ? 0.0 : double(bound - held) / double(bound);
      const auto interval = std::max<std::chrono::steady_clock::duration>(
          kMinMeasureInterval,
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kMeasureInterval * room));
      next_measure_ =
          end + std::max<std::chrono::steady_clock::duration>(interval, 10 * (end - start));
    }
  }
  return held > bound;
}

void Executor::OutOfMemoryCallback(JSContext*, void* data) {
  auto* e = static_cast<Executor*>(data);
  e->out_of_memory_ = true;
  e->StopForMemory();
}

void Executor::GcSliceCallback(JSContext* cx, JS::GCProgress progress,
                               const JS::GCDescription& desc) {
  if (progress != JS::GC_CYCLE_END) return;
  // The engine collects when what its things hold outside the GC heap has grown: measured
  // at once, whatever the call's age.
  if (desc.reason_ != JS::GCReason::TOO_MUCH_MALLOC) return;
  auto* e = static_cast<Executor*>(JS_GetContextPrivate(cx));
  if (!e) return;
  std::lock_guard lock(e->interrupt_mu_);
  if (!e->running_ || e->measure_requested_) return;
  // Measured at the next interrupt check: the heap cannot be walked inside a collection.
  e->measure_requested_ = true;
  JS_RequestInterruptCallback(cx);
}

bool Executor::InterruptCallback(JSContext* cx) {
  auto* e = static_cast<Executor*>(JS_GetContextPrivate(cx));
  bool measure = false;
  {
    std::lock_guard lock(e->interrupt_mu_);
    std::swap(measure, e->measure_requested_);
  }
  if (measure && e->OverHeapLimit()) e->StopForMemory();
  std::string text;
  bool holds = false;
  {
    std::lock_guard lock(e->interrupt_mu_);
    if (!e->interrupt_pending_) return true;
    holds = e->interrupt_holds_;
    if (holds) {
      text = e->interrupt_text_;
    } else {
      e->interrupt_pending_ = false;
      text = std::move(e->interrupt_text_);
    }
  }
  e->SetStop(std::move(text));
  // A native that treats the failure as an ordinary one and calls back into the script
  // meets the stop again at the script's next interrupt check.
  if (holds) JS_RequestInterruptCallback(cx);
  return false;
}

bool StopScript(JSContext* cx, std::string message) {
  auto* e = static_cast<Executor*>(JS_GetContextPrivate(cx));
  if (e) e->SetStop(std::move(message));
  return false;
}

}  // namespace jsbase
