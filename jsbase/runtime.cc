#include "jsbase/runtime.h"

#include <algorithm>
#include <future>
#include <semaphore>

#include <js/Conversions.h>
#include <js/BuildId.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/Object.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/experimental/TypedData.h>
#include <jsfriendapi.h>

#include "base/duration.h"
#include "base/format.h"
#include "jsbase/internal.h"
#include "jsbase/jsbase.h"

namespace jsbase {

namespace {

constexpr size_t kNativeStackQuota = 4u << 20;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps,
                               JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

std::once_flag g_engine_once;
bool g_engine_ok = false;
std::atomic<int> g_live_executors{0};


struct Pool {
  std::mutex mu;
  std::vector<ExecutorPtr> executors;  // guarded by mu
};
Pool& SharedPool() {
  static Pool pool;
  return pool;
}
constexpr size_t kSharedPoolSize = 2;

std::atomic<int64_t> g_call_limit_ms{0};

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
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // Once this returns the watchdog no longer touches `e`.
  void Remove(Executor* e) {
    std::lock_guard lock(mu_);
    std::erase(executors_, e);
  }
  ~Watchdog() {
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      const int64_t limit = g_call_limit_ms.load(std::memory_order_relaxed);
      // A tenth of the limit, within 5 ms and 250 ms: a stop comes at most that much late.
      const auto tick = std::chrono::milliseconds(
          limit <= 0 ? 250 : std::clamp<int64_t>(limit / 10, 5, 250));
      cv_.wait_for(lock, st, tick, [] { return false; });
      if (st.stop_requested()) return;
      const auto now = std::chrono::steady_clock::now();
      for (Executor* e : executors_) Check(*e, now);
    }
  }

  static void Check(Executor& e, std::chrono::steady_clock::time_point now) {
    {
      std::lock_guard lock(e.interrupt_mu_);
      if (!e.running_ || e.running_deadline_ == std::chrono::steady_clock::time_point{} ||
          now < e.running_deadline_ || e.interrupt_pending_) {
        return;
      }
      e.interrupt_pending_ = true;
      e.interrupt_holds_ = true;
      e.interrupt_text_ = CallLimitText(std::chrono::milliseconds(
          std::chrono::duration_cast<std::chrono::milliseconds>(e.running_limit_)));
    }
    JS_RequestInterruptCallback(e.cx_);
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Executor*> executors_;  // guarded by mu_
  std::jthread thread_;               // guarded by mu_
};

void SetCallLimit(std::chrono::milliseconds limit) {
  g_call_limit_ms.store(limit.count() > 0 ? limit.count() : 0, std::memory_order_relaxed);
}

std::chrono::milliseconds CallLimit() {
  return std::chrono::milliseconds(g_call_limit_ms.load(std::memory_order_relaxed));
}

std::string CallLimitText(std::chrono::milliseconds limit) {
  return base::Format("script stopped after %s", base::FormatDuration(limit));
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

namespace {

// The engine keeps process-wide state that must be torn down with JS_ShutDown once every
// context is gone; left to the static destructors, the process crashes at exit. The
// handler is registered after the first context exists, so it runs before the engine's
// own function-local statics are destroyed.
void ShutdownEngine() {
  std::vector<ExecutorPtr> executors;
  {
    std::lock_guard lock(SharedPool().mu);
    executors.swap(SharedPool().executors);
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
  });
}

// Host functions: the std::function lives in a finalizable holder object that the script
// function keeps in its reserved slot.
void HostFunctionFinalize(JS::GCContext*, JSObject* obj) {
  auto* fn = JS::GetMaybePtrFromReservedSlot<HostFunction>(obj, 0);
  delete fn;
}
const JSClassOps kHostFunctionOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, HostFunctionFinalize, nullptr, nullptr, nullptr};
const JSClass kHostFunctionClass = {
    "HostFunction", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
    &kHostFunctionOps, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

bool CallHostFunction(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* holder = &js::GetFunctionNativeReserved(&args.callee(), 0).toObject();
  auto* fn = JS::GetMaybePtrFromReservedSlot<HostFunction>(holder, 0);
  Vm* vm = CurrentVm(cx);
  if (!fn || !vm) {
    JS_ReportErrorASCII(cx, "host function called outside of its VM");
    return false;
  }
  Scope scope(cx, *vm);
  return (*fn)(scope, args);
}

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = name[i];
    bool ok = c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9') || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- UTF-16 to UTF-8 ----------------------------------------------------------------------

void AppendUtf16AsUtf8(std::string& out, const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
}

// ---- Executor ----------------------------------------------------------------------------

Executor::Executor(std::string name, GcPolicy policy)
    : name_(std::move(name)), policy_(policy) {}

Executor::~Executor() {
  Watchdog::Get().Remove(this);
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
  }
  cv_.notify_all();
  // The last reference is never released on the executor's own thread: VMs are released
  // synchronously through Run, and pool and worker handles live on other threads.
  if (thread_.joinable() && !OnThread()) thread_.join();
  g_live_executors--;
}

base::Result<ExecutorPtr> NewExecutor(std::string name, GcPolicy policy) {
  InitEngine();
  if (!g_engine_ok) return base::NewError("JS_Init failed");
  ExecutorPtr exec(new Executor(std::move(name), policy));
  g_live_executors++;
  std::promise<base::Error> started;
  auto ready = started.get_future();
  exec->thread_ = std::jthread([e = exec.get(), &started](std::stop_token st) { e->Loop(st, &started); });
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

base::Result<ExecutorPtr> SharedExecutor() {
  Pool& pool = SharedPool();
  std::lock_guard lock(pool.mu);
  if (pool.executors.size() < kSharedPoolSize) {
    auto exec = NewExecutor(base::Format("js-shared-%d", pool.executors.size() + 1));
    if (!exec.ok()) return exec.error();
    pool.executors.push_back(*exec);
    return *exec;
  }
  ExecutorPtr best = pool.executors.front();
  for (auto& e : pool.executors) {
    if (e->live_vms() < best->live_vms()) best = e;
  }
  return best;
}

void Executor::Loop(std::stop_token st, std::promise<base::Error>* started) {
  thread_id_ = std::this_thread::get_id();
  cx_ = JS_NewContext(policy_.max_heap_bytes);
  if (!cx_) {
    started->set_value(base::NewError("JS_NewContext failed"));
    return;
  }
  JS_SetContextPrivate(cx_, this);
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
  started->set_value({});

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || st.stop_requested(); });
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    AfterTask();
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
  std::binary_semaphore done(0);
  std::exception_ptr failure;
  {
    std::lock_guard lock(mu_);
    queue_.push_back([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
      done.release();
    });
  }
  cv_.notify_one();
  done.acquire();
  if (failure) std::rethrow_exception(failure);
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

void Executor::NoteVmDropped() {
  live_vms_--;
  dropped_since_gc_++;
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

size_t Executor::CollectNow() {
  size_t bytes = 0;
  Run([&] {
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
    bytes = JS_GetGCParameter(cx_, JSGC_BYTES);
    bytes_after_gc_ = bytes;
    dropped_since_gc_ = 0;
    gc_count_++;
    heap_bytes_ = bytes;
  });
  return bytes;
}

bool Executor::InterruptCallback(JSContext* cx) {
  auto* e = static_cast<Executor*>(JS_GetContextPrivate(cx));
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

// ---- Vm ------------------------------------------------------------------------------------

base::Result<VmPtr> NewBareVm(const ExecutorPtr& exec) {
  VmPtr vm(new Vm(exec));
  base::Error err;
  exec->Run([&] {
    JSContext* cx = exec->cx();
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentInExistingZone(exec->zone_anchor());
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr,
                                                   JS::FireOnNewGlobalHook, options));
    if (!global) {
      JS_ClearPendingException(cx);
      err = base::NewError("creating a script global failed");
      return;
    }
    JSAutoRealm ar(cx, global);
    JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), vm.get());
    JS::RootedObject hidden(cx, JS_NewObjectWithGivenProto(cx, nullptr, nullptr));
    if (!hidden) {
      JS_ClearPendingException(cx);
      err = base::NewError("creating a script global failed");
      return;
    }
    vm->global_ = std::make_unique<JS::PersistentRootedObject>(cx, global);
    vm->hidden_ = std::make_unique<JS::PersistentRootedObject>(cx, hidden);
    exec->NoteVmCreated();
  });
  if (err) return err;
  return vm;
}

Vm::~Vm() {
  if (!global_) return;
  ExecutorPtr exec = executor_;
  exec->Run([&] {
    JSObject* g = global_->get();
    if (g) JS::SetRealmPrivate(JS::GetObjectRealmOrNull(g), nullptr);
    hidden_.reset();
    global_.reset();
    exec->NoteVmDropped();
  });
}

base::Error Vm::Run(const std::function<base::Error(Scope&)>& fn) {
  base::Error err;
  Executor& e = *executor_;
  e.Run([&] {
    JSContext* cx = e.cx();
    JSAutoRealm ar(cx, global());
    const Vm* prev;
    uint64_t prev_seq;
    std::chrono::steady_clock::time_point prev_deadline;
    std::chrono::steady_clock::duration prev_limit;
    const auto limit = CallLimit();
    {
      std::lock_guard lock(e.interrupt_mu_);
      prev = e.running_;
      prev_seq = e.running_seq_;
      prev_deadline = e.running_deadline_;
      prev_limit = e.running_limit_;
      e.running_ = this;
      e.running_seq_ = ++run_seq_;
      // A call made inside another call keeps the outer call's deadline when it is sooner.
      if (limit.count() > 0) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        if (prev_deadline == std::chrono::steady_clock::time_point{} || deadline < prev_deadline) {
          e.running_deadline_ = deadline;
          e.running_limit_ = limit;
        }
      }
      if (!prev) {
        e.interrupt_pending_ = false;
        e.interrupt_holds_ = false;
      }
    }
    {
      Scope scope(cx, *this);
      err = fn(scope);
      // Jobs a call leaves behind run now, in its own time and under its own stop: left in
      // the queue they would run inside the next call, perhaps another VM's.
      js::RunJobs(cx);
    }
    if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
    std::string stop;
    // A stop seen while the jobs ran is the call's failure, not a success.
    bool stopped = e.TakeStop(&stop);
    {
      std::lock_guard lock(e.interrupt_mu_);
      // A call past its time failed for that reason, whatever a native made of the stop on
      // the way out (an ordinary error, or nothing at all).
      if (e.interrupt_pending_ && e.interrupt_holds_ && e.running_seq_ == run_seq_) {
        stopped = true;
        stop = e.interrupt_text_;
        // Kept when it already says so (a handler's own wording around the stop).
        if (err && err.Text().find(stop) == std::string::npos) err = {};
      }
      e.running_ = prev;
      e.running_seq_ = prev_seq;
      e.running_deadline_ = prev_deadline;
      e.running_limit_ = prev_limit;
      if (!prev) {
        e.interrupt_pending_ = false;
        e.interrupt_holds_ = false;
      }
    }
    if (stopped && !err) err = base::NewError(std::move(stop));
  });
  return err;
}

bool Vm::Interrupt(std::string text) {
  Executor& e = *executor_;
  {
    std::lock_guard lock(e.interrupt_mu_);
    if (e.running_ != this) return false;
    e.interrupt_pending_ = true;
    e.interrupt_text_ = std::move(text);
  }
  JS_RequestInterruptCallback(e.cx_);
  return true;
}

namespace {

// Runs `produce` on the VM and returns its value as JSON text.
template <class F>
base::Result<std::string> RunToJson(Vm& vm, F&& produce) {
  std::string json;
  base::Error err = vm.Run([&](Scope& s) -> base::Error {
    JS::RootedValue result(s.cx());
    if (auto e = produce(s, &result)) return e;
    auto text = s.ToJson(result);
    if (!text.ok()) return text.error();
    json = std::move(*text);
    return {};
  });
  if (err) return err;
  return json;
}

}  // namespace

base::Result<std::string> Vm::CallGlobalJson(std::string_view name,
                                             const std::vector<HostArg>& args) {
  return RunToJson(*this, [&](Scope& s, JS::MutableHandleValue result) {
    return s.CallGlobal(name, args, result);
  });
}

base::Result<std::string> Vm::EvalJson(std::string_view code, std::string_view filename) {
  return RunToJson(*this, [&](Scope& s, JS::MutableHandleValue result) {
    return s.Eval(code, filename, result);
  });
}

Vm* CurrentVm(JSContext* cx) {
  JS::Realm* realm = JS::GetCurrentRealmOrNull(cx);
  return realm ? static_cast<Vm*>(JS::GetRealmPrivate(realm)) : nullptr;
}

// ---- Scope ---------------------------------------------------------------------------------

base::Error Scope::TakeError() {
  if (JS_IsExceptionPending(cx_)) {
    JS::RootedValue exc(cx_);
    if (!JS_GetPendingException(cx_, &exc)) exc.setUndefined();
    JS_ClearPendingException(cx_);
    std::string text = ToText(exc);
    if (exc.isObject()) {
      JS::RootedObject obj(cx_, &exc.toObject());
      JSErrorReport* report = JS_ErrorFromException(cx_, obj);
      if (report && report->filename) {
        text += base::Format(" at %s:%d:%d", report->filename, report->lineno,
                             report->column + 1);
      }
    }
    std::string stop;
    vm_.executor().TakeStop(&stop);
    return base::NewError(std::move(text));
  }
  std::string message;
  if (vm_.executor().TakeStop(&message)) return base::NewError(std::move(message));
  return base::NewError("script terminated");
}

base::Error Scope::Eval(std::string_view code, std::string_view filename,
                        JS::MutableHandleValue out) {
  std::string file(filename);
  JS::CompileOptions options(cx_);
  options.setFileAndLine(file.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx_, code.data(), code.size(), JS::SourceOwnership::Borrowed)) {
    return TakeError();
  }
  if (!JS::Evaluate(cx_, options, source, out)) return TakeError();
  return {};
}

base::Error Scope::GetBinding(std::string_view name, JS::MutableHandleValue out) {
  out.setUndefined();
  if (!IsIdentifier(name)) return base::Errorf("invalid global name %q", std::string(name));
  // Top-level let/const/class bindings live in the global lexical scope, which only a
  // script can see; a plain property read would miss them.
  std::string code = base::Format("typeof %s === 'undefined' ? undefined : %s", name, name);
  return Eval(code, "binding", out);
}

base::Error Scope::SetGlobal(std::string_view name, JS::HandleValue value) {
  std::string n(name);
  if (!JS_SetProperty(cx_, global_, n.c_str(), value)) return TakeError();
  return {};
}

base::Error Scope::Call(JS::HandleValue fn, JS::HandleValue this_value,
                        JS::HandleValueArray args, JS::MutableHandleValue out) {
  if (!JS::Call(cx_, this_value, fn, args, out)) return TakeError();
  return {};
}

base::Error Scope::CallGlobal(std::string_view name, const std::vector<HostArg>& args,
                              JS::MutableHandleValue out) {
  JS::RootedValue fn(cx_);
  std::string key = "call:" + std::string(name);
  if (!Pinned(key, &fn)) {
    if (auto err = GetBinding(name, &fn)) return err;
    if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
      return base::Errorf("%s is not a function", std::string(name));
    }
    if (auto err = Pin(key, fn)) return err;
  }
  JS::RootedVector<JS::Value> argv(cx_);
  if (!argv.resize(args.size())) return base::NewError("out of memory");
  for (size_t i = 0; i < args.size(); i++) {
    if (auto err = ToValue(args[i], argv[i])) return err;
  }
  return Call(fn, JS::UndefinedHandleValue, argv, out);
}

base::Error Scope::ToValue(const HostArg& arg, JS::MutableHandleValue out) {
  return std::visit(
      [&](const auto& v) -> base::Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          out.setUndefined();
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.setNull();
        } else if constexpr (std::is_same_v<T, bool>) {
          out.setBoolean(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.setDouble(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.setNumber(double(v));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          JSString* s = NewString(v);
          if (!s) return TakeError();
          out.setString(s);
        } else if constexpr (std::is_same_v<T, BytesArg>) {
          return BytesToBuffer(*this, v.bytes, out);
        } else if constexpr (std::is_same_v<T, JsonArg>) {
          return FromJson(v.text, out);
        } else {
          return FromJson(v.dump(), out);
        }
        return {};
      },
      arg);
}

base::Error Scope::FromJson(std::string_view text, JS::MutableHandleValue out) {
  JSString* s = NewString(text);
  if (!s) return TakeError();
  JS::RootedString str(cx_, s);
  if (!JS_ParseJSON(cx_, str, out)) return TakeError();
  return {};
}

namespace {
bool AppendJson(const char16_t* buf, uint32_t len, void* data) {
  AppendUtf16AsUtf8(*static_cast<std::string*>(data), buf, len);
  return true;
}
}  // namespace

base::Result<std::string> Scope::ToJson(JS::HandleValue value) {
  std::string out;
  JS::RootedValue v(cx_, value);
  if (!JS_Stringify(cx_, &v, nullptr, JS::NullHandleValue, AppendJson, &out)) {
    return TakeError();
  }
  return out;
}

base::Result<nlohmann::json> Scope::ToHost(JS::HandleValue value) {
  auto text = ToJson(value);
  if (!text.ok()) return text.error();
  if (text->empty()) return nlohmann::json();
  try {
    return nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }
}

std::string Scope::ToText(JS::HandleValue value) {
  JS::RootedString str(cx_, JS::ToString(cx_, value));
  if (!str) {
    JS_ClearPendingException(cx_);
    return value.isObject() ? "[object]" : "<value>";
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx_, str);
  if (!chars) {
    JS_ClearPendingException(cx_);
    return "<value>";
  }
  return std::string(chars.get());
}

JSString* Scope::NewString(std::string_view utf8) {
  return JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(utf8.data(), utf8.size()));
}

JSObject* Scope::NewFunction(const char* name, unsigned nargs, HostFunction fn) {
  JS::RootedObject holder(cx_, JS_NewObjectWithGivenProto(cx_, &kHostFunctionClass, nullptr));
  if (!holder) return nullptr;
  JS::SetReservedSlot(holder, 0, JS::PrivateValue(new HostFunction(std::move(fn))));
  JS::RootedObject fun(cx_, JS_GetFunctionObject(
                                js::NewFunctionWithReserved(cx_, CallHostFunction, nargs, 0, name)));
  if (!fun) return nullptr;
  js::SetFunctionNativeReserved(fun, 0, JS::ObjectValue(*holder));
  return fun;
}

base::Error Scope::DefineFunction(JS::HandleObject obj, const char* name, unsigned nargs,
                                  HostFunction fn) {
  JS::RootedObject fun(cx_, NewFunction(name, nargs, std::move(fn)));
  if (!fun) return TakeError();
  JS::RootedValue v(cx_, JS::ObjectValue(*fun));
  if (!JS_DefineProperty(cx_, obj, name, v, JSPROP_ENUMERATE)) return TakeError();
  return {};
}

base::Error Scope::Pin(std::string_view key, JS::HandleValue value) {
  JS::RootedObject hidden(cx_, vm_.hidden());
  std::string k(key);
  if (!JS_DefineProperty(cx_, hidden, k.c_str(), value, JSPROP_ENUMERATE)) return TakeError();
  return {};
}

bool Scope::Pinned(std::string_view key, JS::MutableHandleValue out) {
  JS::RootedObject hidden(cx_, vm_.hidden());
  std::string k(key);
  bool found = false;
  if (!JS_HasOwnProperty(cx_, hidden, k.c_str(), &found) || !found) {
    JS_ClearPendingException(cx_);
    return false;
  }
  if (!JS_GetProperty(cx_, hidden, k.c_str(), out)) {
    JS_ClearPendingException(cx_);
    return false;
  }
  return true;
}

}  // namespace jsbase
