// Script VMs on SpiderMonkey executor threads.
//
// A JSContext belongs to the thread that made it, and making one costs tens of
// milliseconds, so contexts live on executor threads: each executor owns one context and
// hosts many VMs, each VM a global of its own in a realm of its own. A VM stays on its
// executor for life; host calls to it are queued there and run one at a time, which is the
// "one call at a time" rule of the bindings. A call made on the executor's own thread runs
// inline, so a task posted to the executor pays no hand-off for its VM's calls:
//
//   auto exec = jsbase::PlaceParseWorker();
//   auto vm = jsbase::GetVmOn(*exec);
//   exec.value()->Post([vm = *vm] { vm->Run([&](jsbase::Scope& s) { ... }); });
//
// Engine values (JS::Value, JSObject*) may only be touched inside Vm::Run, through Scope.
#pragma once

#include <jsapi.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"

namespace jsbase {

class Vm;
class Scope;
class Executor;
class Watchdog;
using VmPtr = std::shared_ptr<Vm>;
using ExecutorPtr = std::shared_ptr<Executor>;

// A host function callable from scripts. It runs on the VM's executor thread with the VM's
// realm entered. Return false with a pending exception to throw, or StopScript(...) to end
// the script without any try/catch/finally of it running.
using HostFunction = std::function<bool(Scope& scope, JS::CallArgs& args)>;

// Ends the running script uncatchably: records `message` as the failure of the host call
// that runs it, and returns false (the native must return this value).
bool StopScript(JSContext* cx, std::string message);

// The time one host call into a VM (Vm::Run: a handler call, a VM's top-level run) may take
// before it is stopped uncatchably, for every executor of the process; zero turns the limit
// off. A stopped call fails with "script stopped after <limit>", and the stop holds until the
// call has ended, whatever natives the script is inside.
void SetCallLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds CallLimit();
// The text of a call stopped by the limit.
std::string CallLimitText(std::chrono::milliseconds limit);

// The memory the scripts of one executor may hold: its GC heap and what its things hold
// outside it (string characters, array storage, the bytes of ArrayBuffers, typed arrays and
// Buffers), for executors made after the call; zero turns the bound off. A call that
// allocates past it fails with "script stopped: out of memory (above <bound>)", uncatchably
// like a call past its time; the executor then collects its garbage and serves the next
// call. What the engine holds outside its GC heap is measured after the collections that
// growth starts and while a call runs, every 100 ms and more often as it nears the bound
// (down to 10 ms), so a call may pass the bound by what it allocates in that time.
//
// The shared executors hold the command and response VMs of every table: their bound
// is this one plus kSharedHeapBytesPerVm for each VM they hold, so that many tables' VMs at
// rest do not fill it, while a runaway call there is still stopped.
inline constexpr size_t kDefaultHeapLimit = 256u << 20;
inline constexpr size_t kSharedHeapBytesPerVm = 8u << 20;
// The same for the parse pool's executors, counted from their second VM: a parse VM alone on
// its executor has the bound it had when each parse worker had an executor of its own.
inline constexpr size_t kParseHeapBytesPerVm = 8u << 20;
void SetHeapLimit(size_t bytes);
size_t HeapLimit();
// The text of a call stopped by the memory bound.
std::string HeapLimitText(size_t bytes);

// What stopped a failed call: the time limit, the memory bound, or neither (any other
// failure, Vm::Interrupt included). Looks through the error's chain.
enum class StopCause { kNone, kTime, kMemory };
StopCause StopCauseOf(const base::Error& err);

// In a native on the executor thread: the time the running call has left before the time
// limit stops it (zero when it is up); none when the call has no limit.
std::optional<std::chrono::steady_clock::duration> CallTimeLeft(JSContext* cx);

// In a native on the executor thread, around a wait for another party (the driver manager's
// answer, a broker's acknowledgement, a script's sleep): the executor counts as waiting, not
// working, while the object lives, so the shared pool may add an executor beyond one per core
// for the VMs queued behind it (see SharedExecutor). Nests.
class WaitingCall {
 public:
  explicit WaitingCall(JSContext* cx);
  ~WaitingCall();
  WaitingCall(const WaitingCall&) = delete;
  WaitingCall& operator=(const WaitingCall&) = delete;

 private:
  Executor* executor_;
};

// In a native that waits or loops on the executor thread: whether the running call has been
// stopped (by the time limit or Vm::Interrupt). When it has, the stop is recorded as the
// call's failure; the native must then return false without a pending exception.
bool CallStopped(JSContext* cx);

// Explicit garbage collection: dropped globals are not reclaimed by the automatic GC in
// time, so each executor collects after this many dropped VMs, or when the heap has grown
// by `heap_growth_bytes` since the last collection.
struct GcPolicy {
  int dropped_vms = 10;
  size_t heap_growth_bytes = 64u << 20;
  // The memory bound of the executor, for all its VMs together (see SetHeapLimit); zero
  // takes HeapLimit() when the executor is made. The engine's own default GC heap limit
  // (32 MiB) is meant for one web page: an executor would refuse new VMs with "out of
  // memory" after a few dozen VMs that touched a library.
  size_t max_heap_bytes = 0;
  // Added to the bound for each VM the executor holds beyond the first `vms_in_max_heap`
  // (the shared executors' and the parse pool's).
  size_t heap_bytes_per_vm = 0;
  int vms_in_max_heap = 0;
  // The largest nursery (young generation) of the context; 16 MiB by the engine's default.
  // What a parse call allocates dies young and needs little room: 256 KiB saved about
  // 0.7 MB per busy parse worker against 1 MiB, with no measurable cost per call.
  uint32_t max_nursery_bytes = 256u << 10;
  // The heap size (MiB) at which the first major collection starts; later thresholds follow
  // what survives. The engine's default is tens of MiB, which a parse worker reached with
  // garbage only: with a 1 MiB nursery, a worker parsing without pause held about 34 MB at
  // that default, 10 MB at 4 MiB, 8 MB at 2 MiB and 5 MB at 1 MiB, with no measurable cost
  // per call (a VM that runs all nine libraries at creation took longer below 2 MiB).
  uint32_t allocation_threshold_mb = 2;
  // Keep the compiled form of the scripts the executor's VMs evaluate (a table's script, the
  // handler look-ups), so that the next VM with the same script and file name instantiates
  // it instead of compiling it again. For executors that make VMs of the same scripts over
  // and over (the shared ones: a VM per command response); a parse worker evaluates its
  // script once and would only hold the copy.
  bool cache_scripts = false;
};

// How long an executor that has run tasks waits for the next before it collects what they
// left (once; the next task starts the wait again).
inline constexpr std::chrono::milliseconds kIdleCollectAfter{2000};

// One thread with one JSContext.
class Executor : public std::enable_shared_from_this<Executor> {
 public:
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `fn` on the executor's thread and waits for it; runs inline when called there.
  void Run(const std::function<void()>& fn);
  // Runs `fn` on the executor's thread after what is queued, without waiting for it (a parse
  // worker's batch). An exception it throws is logged and dropped. Tasks still queued when the
  // executor ends run before it goes.
  void Post(std::function<void()> fn);
  // Post, ahead of what is queued: for work a task found due now, which waited already (a
  // parse worker's turn for messages its own executor just read).
  void PostNext(std::function<void()> fn);
  // Post, counted in in_flight() until it has run, as a Run is.
  void PostCounted(std::function<void()> fn);
  bool OnThread() const { return std::this_thread::get_id() == thread_id_.load(); }
  // Calls `ready` once on the executor's thread, as the next task (ahead of those queued: a
  // read costs little and what it brings has waited already), when `fd` can be read or has
  // an error or hang-up; a token for CancelWatch (never 0). The thread looks
  // at its watched sockets while it waits for tasks and after each task, so a socket whose
  // data the executor's own scripts consume is read without a hand-over between threads.
  uint64_t WatchReadable(int fd, std::function<void()> ready);
  // Takes a watch back: true when it had not fired (`ready` will never run), false when it
  // had (its task is queued or has run) or the token is unknown.
  bool CancelWatch(uint64_t token);
  const std::string& name() const { return name_; }
  bool caches_scripts() const { return policy_.cache_scripts; }
  int live_vms() const { return live_vms_.load(); }
  // Calls handed to the executor from other threads that have not finished yet.
  int in_flight() const { return in_flight_.load(); }
  // Whether its running call waits for another party (WaitingCall).
  bool waiting() const { return waiting_.load() > 0; }
  // Collections made so far (for tests and benchmarks), and those made because the executor
  // had been idle for kIdleCollectAfter.
  uint64_t gc_count() const { return gc_count_.load(); }
  uint64_t idle_gc_count() const { return idle_gc_count_.load(); }
  // Bytes of the engine's GC heap after the last task (approximate, for monitoring).
  size_t heap_bytes() const { return heap_bytes_.load(); }
  // A full, shrinking collection now (empty heap chunks go back to the system); the GC
  // heap's bytes after it. For tests and benchmarks that need a settled heap.
  size_t CollectNow();
  // The memory the executor's scripts hold now, as the memory bound counts it (a walk of
  // the heap). For tests and benchmarks.
  size_t MeasureHeld();

  // ---- used by the runtime's own code on the executor thread ---------------------------
  JSContext* cx() const { return cx_; }
  JSObject* zone_anchor() const { return zone_anchor_ ? zone_anchor_->get() : nullptr; }
  void SetStop(std::string message);  // the failure text of the current host call
  bool TakeStop(std::string* message);
  // Calls stopped by the memory bound so far (for tests and monitoring).
  uint64_t memory_stops() const { return memory_stops_.load(); }
  // The memory bound in force: the executor's own plus its VMs' share (zero: no bound).
  size_t heap_bound() const { return heap_bound_.load(); }
  void NoteVmCreated();
  void NoteVmDropped();
  void AfterTask();

 private:
  friend base::Result<ExecutorPtr> NewExecutor(std::string name, GcPolicy policy);
  friend class Vm;
  Executor(std::string name, GcPolicy policy);
  void Loop(std::stop_token st, std::promise<base::Error>* started);
  static bool InterruptCallback(JSContext* cx);
  static void OutOfMemoryCallback(JSContext* cx, void* data);
  static void GcSliceCallback(JSContext* cx, JS::GCProgress progress,
                              const JS::GCDescription& desc);
  // Executor thread: stops the running call for the memory bound (a stop that holds).
  void StopForMemory();
  // Executor thread: whether the engine's heap and what it holds outside it pass the bound;
  // schedules the next measurement.
  bool OverHeapLimit();
  // Executor thread: what the scripts hold, GC heap and outside it; false when the walk
  // failed.
  bool Held(size_t* held);
  // Executor thread: the bound for the VMs held now, also as the engine's GC heap bound.
  void UpdateHeapBound();
  // Executor thread: a full, shrinking collection after a call that ran out of memory.
  void CollectAfterOutOfMemory();
  // Executor thread: a full, shrinking collection (empty heap chunks go back to the system);
  // the GC heap's bytes after it.
  size_t CollectShrinking();
  // Executor thread: a full, shrinking collection once the executor has had no task for
  // kIdleCollectAfter since it last ran one.
  void CollectWhenIdle();

  const std::string name_;
  const GcPolicy policy_;
  std::atomic<std::thread::id> thread_id_;
  JSContext* cx_ = nullptr;  // made, used and destroyed on the executor thread only
  // A global that only names the zone all VMs of this executor share; executor thread only.
  std::unique_ptr<JS::PersistentRootedObject> zone_anchor_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  struct Watch {
    uint64_t token;
    int fd;
    std::function<void()> ready;
  };
  std::vector<Watch> watches_;  // guarded by mu_
  uint64_t next_watch_ = 1;     // guarded by mu_
  // Guarded by mu_: the thread waits in poll(2) rather than on cv_, and wakes through
  // wake_fd_ (an eventfd, made with the first watch and closed with the executor).
  bool polling_ = false;
  int wake_fd_ = -1;
  // Whether watches_ is non-empty, read without the lock between tasks.
  std::atomic<bool> watching_{false};
  // PollWatches' own (executor thread only): no allocation for each poll between two tasks.
  std::vector<pollfd> poll_fds_;
  std::vector<uint64_t> poll_tokens_;
  // Executor thread, with mu_ held in `lock`: waits up to `timeout` (zero: none, negative: no
  // bound) for a watched socket or a wake-up and queues the tasks of the sockets that fired;
  // false when the time ran out with nothing.
  bool PollWatches(std::unique_lock<std::mutex>& lock, int timeout_ms);
  // With mu_ held: wakes a thread waiting in poll(2).
  void WakePollLocked();
  // Post (`first` false) and PostNext (true).
  void Enqueue(std::function<void()> fn, bool first);
  // Starts the shared pool's waiting calls (PostShortCall) that its executors may take now.
  void TakeWaitingShortCalls();
  // Set once, when the shared pool makes the executor.
  std::atomic<bool> in_shared_pool_{false};
  friend struct SharedPoolAccess;

  // The VM whose host call is running and the interrupt asked for it.
  friend class Watchdog;
  friend bool CallStopped(JSContext* cx);
  friend std::optional<std::chrono::steady_clock::duration> CallTimeLeft(JSContext* cx);
  friend class WaitingCall;
  std::mutex interrupt_mu_;
  const Vm* running_ = nullptr;  // guarded by interrupt_mu_
  uint64_t running_seq_ = 0;     // guarded by interrupt_mu_
  // When the running call is past its time (none: no limit).
  std::chrono::steady_clock::time_point running_deadline_;  // guarded by interrupt_mu_
  std::chrono::steady_clock::duration running_limit_{};     // guarded by interrupt_mu_
  bool interrupt_pending_ = false;                          // guarded by interrupt_mu_
  // A stop that holds: every later interrupt check of the same call fails again.
  bool interrupt_holds_ = false;                  // guarded by interrupt_mu_
  std::string interrupt_text_;                    // guarded by interrupt_mu_
  StopCause interrupt_cause_ = StopCause::kNone;  // of a stop that holds; interrupt_mu_
  // The running call's memory is measured at the next interrupt check (asked by the
  // watchdog for a call that runs long, or after a collection for outside memory), and
  // when the watchdog asks next.
  bool measure_requested_ = false;                      // guarded by interrupt_mu_
  std::chrono::steady_clock::time_point next_measure_;  // guarded by interrupt_mu_

  // Thread-confined to the executor thread.
  std::string stop_message_;
  bool stop_set_ = false;
  int dropped_since_gc_ = 0;
  size_t bytes_after_gc_ = 0;
  size_t heap_limit_ = 0;  // set before the thread starts; 0: no bound
  // heap_limit_ and the VMs' share; written on the executor thread only.
  std::atomic<size_t> heap_bound_{0};
  // The engine ran out of memory (its bound or the system's) since the last collection.
  bool out_of_memory_ = false;

  std::atomic<int> live_vms_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> waiting_{0};  // WaitingCall objects alive on the executor's thread
  std::atomic<uint64_t> gc_count_{0};
  std::atomic<uint64_t> idle_gc_count_{0};
  std::atomic<size_t> heap_bytes_{0};
  std::atomic<uint64_t> memory_stops_{0};

  std::jthread thread_;  // last: started after everything above exists
};

// A new executor thread with its own context.
base::Result<ExecutorPtr> NewExecutor(std::string name, GcPolicy policy = {});
// Lets go of `exec` from any thread, its own included: the reference is released on the
// script watchdog's thread within a few tens of milliseconds (an executor's last reference
// must never go on its own thread, which its end waits for).
void RetireExecutor(ExecutorPtr exec);
// Waits until every executor retired so far is released and its thread has ended (never on
// an executor's thread: it may be one of them).
void FlushRetiredExecutors();
// The shared pool for command, response and debug VMs. A VM that lives on (a table's
// command VM) goes to the one of the pool's first two executors with the fewest live VMs. A
// VM made for one call (a command response's) goes to the least busy executor; when all are
// busy the pool adds one, up to one per usable core, and one more for each executor whose
// call waits for another party (up to twice the cores): a response script reporting its
// command waits for the driver manager's answer, and on one executor per core the queued
// responses waited with it while the cores had time to spare.
enum class VmLife { kLong, kShort };
base::Result<ExecutorPtr> SharedExecutor(VmLife life = VmLife::kLong);

// A call that makes a VM for itself alone (a command response's) on the shared pool, with no
// thread of the caller's waiting for it: `fn` runs on the executor's thread and is given the
// executor. It starts at once on an executor that SharedExecutor(VmLife::kShort) finds idle
// (growing the pool by its rule); while none is, it waits in the pool's own queue, in order,
// and the first executor of the pool to go idle takes it, so that a call never waits behind
// one that waits for another party. False, with `fn` dropped, when `limit` calls wait
// already. When the pool has no executor and cannot make one, `fn` runs at once on the
// caller's thread and is given none, so that it can report the failure. `owner` tags the
// call for DropShortCalls.
bool PostShortCall(const void* owner, std::function<void(const ExecutorPtr&)> fn, size_t limit);
// Drops the waiting calls of `owner`; those started end as they do. Waiting calls hold what
// their functions captured until they run or are dropped.
void DropShortCalls(const void* owner);
// Calls that wait for an executor, all owners together.
size_t WaitingShortCalls();

// The parse pool: the executors of every table's parse workers, at most one per usable core,
// made as workers need them. A worker cannot own its executor's thread: it runs as tasks of
// it, taking turns with the other workers placed there. PlaceParseWorker gives the executor
// with the fewest workers placed on it (an idle executor before a new one), so that a
// table's workers and the tables spread over the cores; UnplaceParseWorker takes the worker
// off when it ends. The executors keep the parse workers' collection policy (GcPolicy's
// defaults); their memory bound is HeapLimit() and kParseHeapBytesPerVm for each VM beyond
// the first. The pool is made for the bound in force: once SetHeapLimit has changed it, new
// workers go to new executors and the old ones go as their last workers end.
base::Result<ExecutorPtr> PlaceParseWorker();
void UnplaceParseWorker(const Executor& exec);
// New workers go to the pool's first `n` executors only (0: one per usable core), for tests
// that need several tables on one executor.
void SetParseExecutorLimit(size_t n);
// Executors the parse pool holds now.
size_t ParseExecutorCount();

// Host-side values handed to scripts by CallGlobal/CallValue.
struct Undefined {};
struct BytesArg {
  std::span<const uint8_t> bytes;  // becomes a new Buffer (copied)
};
struct JsonArg {
  std::string_view text;  // parsed into a script value
};
using HostArg = std::variant<Undefined, std::nullptr_t, bool, double, int64_t, std::string,
                             std::string_view, BytesArg, JsonArg, nlohmann::json>;

// One script VM. Shared ownership; dropping the last reference releases the global on its
// executor (synchronously) and counts towards the executor's next collection.
class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs `fn` on the VM's executor with its realm entered; waits for it. Calls are serialised
  // by the executor. An error returned by `fn` is returned.
  base::Error Run(const std::function<base::Error(Scope&)>& fn);

  // From any thread: interrupt the host call running in this VM right now, if there is one;
  // it returns an error with `text`. The VM stays usable. Returns false when no call ran.
  bool Interrupt(std::string text);

  // Conveniences over Run.
  // Calls the global handler `name` (a top-level function, let/const binding or global
  // property) with host arguments; the result as JSON text ("" when it has no JSON form).
  base::Result<std::string> CallGlobalJson(std::string_view name, const std::vector<HostArg>& args);
  // Evaluates a script; the completion value as JSON text.
  base::Result<std::string> EvalJson(std::string_view code, std::string_view filename = "eval");

  Executor& executor() const { return *executor_; }
  const ExecutorPtr& executor_ptr() const { return executor_; }

  // ---- for the runtime's code on the executor thread ------------------------------------
  JSObject* global() const { return global_ ? global_->get() : nullptr; }
  // Executor thread only. A bit per library whose program ran to the end in this VM (a
  // failed run leaves it clear, so the next read tries again), and per alias settled.
  uint32_t loaded_libraries = 0;
  uint32_t loading_libraries = 0;  // bit per library program running right now
  // The buffer library's own Buffer class and Buffer.from, kept when the library loads (null
  // before). While the global Buffer's `from` is still that function, a Buffer for host bytes
  // is made here as that function makes it, without a call into the script: for a parse
  // worker that call was a quarter of each message's time.
  std::unique_ptr<JS::PersistentRootedObject> buffer_class;
  std::unique_ptr<JS::PersistentRootedObject> buffer_from;
  // Values kept out of the scripts' reach (handlers, the module cache), by key, for
  // Scope::Pin and Scope::Pinned: a handler is found here on every message, without a lookup
  // in the engine.
  std::map<std::string, std::unique_ptr<JS::PersistentRootedValue>, std::less<>> pins;

 private:
  friend base::Result<VmPtr> NewBareVm(const ExecutorPtr& exec);
  friend class Executor;
  explicit Vm(ExecutorPtr exec) : executor_(std::move(exec)) {}

  ExecutorPtr executor_;
  // Created and destroyed on the executor thread.
  std::unique_ptr<JS::PersistentRootedObject> global_;
  std::atomic<uint64_t> run_seq_{0};
};

// A fresh global with the standard classes only (the runtime's VM steps come on top).
base::Result<VmPtr> NewBareVm(const ExecutorPtr& exec);

// The access to one VM inside Vm::Run.
class Scope {
 public:
  Scope(JSContext* cx, Vm& vm) : cx_(cx), vm_(vm), global_(cx, vm.global()) {}
  JSContext* cx() const { return cx_; }
  Vm& vm() const { return vm_; }
  JS::HandleObject global() const { return global_; }

  // The failure of the last engine call that returned false: the pending exception's text
  // (with its location), or the stop/interrupt text; clears it.
  base::Error TakeError();

  base::Error Eval(std::string_view code, std::string_view filename, JS::MutableHandleValue out);
  // A global binding resolved as a script would: top-level let/const/class first, then the
  // global object's properties. Undefined when there is none.
  base::Error GetBinding(std::string_view name, JS::MutableHandleValue out);
  base::Error SetGlobal(std::string_view name, JS::HandleValue value);
  base::Error Call(JS::HandleValue fn, JS::HandleValue this_value, JS::HandleValueArray args,
                   JS::MutableHandleValue out);
  base::Error CallGlobal(std::string_view name, const std::vector<HostArg>& args,
                         JS::MutableHandleValue out);

  base::Error ToValue(const HostArg& arg, JS::MutableHandleValue out);
  base::Error FromJson(std::string_view text, JS::MutableHandleValue out);
  // JSON.stringify of the value; ok with "" when the value has no JSON form (undefined,
  // a function).
  base::Result<std::string> ToJson(JS::HandleValue value);
  base::Result<nlohmann::json> ToHost(JS::HandleValue value);
  // The host value JSON.parse(JSON.stringify(value)) would give, built without the text,
  // when the value holds only plain objects, arrays, strings, numbers, booleans and null;
  // nullopt otherwise (or when it has no JSON form), for the caller to take ToJson.
  std::optional<nlohmann::json> PlainToHost(JS::HandleValue value);
  // PlainToHost one level at a time, for readers that build their own host records from a
  // value in one pass. Each is false where PlainToHost would give nullopt, or where `each`
  // says so, with nothing left pending, so that the caller can take the text path.
  // The elements of a plain array in order, holes read as JSON.stringify reads them.
  bool PlainElements(JS::HandleValue value,
                     const std::function<bool(JS::HandleValue element)>& each);
  // The members of a plain object that JSON.stringify takes (own, enumerable, string keys, in
  // its order), keys in UTF-8; the value may still be one that JSON leaves out.
  bool PlainMembers(JS::HandleValue value,
                    const std::function<bool(std::string_view key, JS::HandleValue member)>& each);
  // A member's or element's host value as PlainToHost builds it; `absent` for what JSON
  // leaves out (undefined, functions, symbols).
  bool PlainValue(JS::HandleValue value, nlohmann::json& out, bool& absent);
  // The script's text form of a value (String(v)); never fails (falls back to a type name).
  std::string ToText(JS::HandleValue value);
  JSString* NewString(std::string_view utf8);

  // A host function as a script function object, and the same defined as a property.
  JSObject* NewFunction(const char* name, unsigned nargs, HostFunction fn);
  base::Error DefineFunction(JS::HandleObject obj, const char* name, unsigned nargs,
                             HostFunction fn);

  // Values kept for the VM's life in a place scripts cannot reach (handler handles).
  base::Error Pin(std::string_view key, JS::HandleValue value);
  bool Pinned(std::string_view key, JS::MutableHandleValue out);

 private:
  JSContext* cx_;
  Vm& vm_;
  JS::RootedObject global_;
};

// The Vm running on this thread right now, when called from a native.
Vm* CurrentVm(JSContext* cx);

}  // namespace jsbase
