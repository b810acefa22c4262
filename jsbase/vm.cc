// VMs: a global each, in a realm of its own on its executor, and the host call into one.
#include <js/Realm.h>
#include <jsfriendapi.h>

#include "jsbase/internal.h"
#include "jsbase/runtime.h"

namespace jsbase {

const JSClass kGlobalClass = {"global",           JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps,
                              JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,    JS_NULL_OBJECT_OPS};

// ---- Vm ------------------------------------------------------------------------------------

base::Result<VmPtr> NewBareVm(const ExecutorPtr& exec) {
  VmPtr vm(new Vm(exec));
  base::Error err;
  exec->Run([&] {
    JSContext* cx = exec->cx();
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentInExistingZone(exec->zone_anchor());
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
      JS_ClearPendingException(cx);
      err = base::NewError("creating a script global failed");
      return;
    }
    JSAutoRealm ar(cx, global);
    JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), vm.get());
    vm->global_ = std::make_unique<JS::PersistentRootedObject>(cx, global);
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
    pins.clear();
    buffer_from.reset();
    buffer_class.reset();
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
    // Read once for both: the call's deadline and its first memory measurement.
    const auto start = limit.count() > 0 || e.heap_limit_ ? std::chrono::steady_clock::now()
                                                          : std::chrono::steady_clock::time_point{};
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
        auto deadline = start + limit;
        if (prev_deadline == std::chrono::steady_clock::time_point{} || deadline < prev_deadline) {
          e.running_deadline_ = deadline;
          e.running_limit_ = limit;
        }
      }
      if (!prev) {
        e.interrupt_pending_ = false;
        e.interrupt_holds_ = false;
        e.measure_requested_ = false;
        if (e.heap_limit_) e.next_measure_ = start + kFirstMeasure;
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
    StopCause cause = StopCause::kNone;
    {
      std::lock_guard lock(e.interrupt_mu_);
      // A call past its time failed for that reason, whatever a native made of the stop on
      // the way out (an ordinary error, or nothing at all).
      if (e.interrupt_pending_ && e.interrupt_holds_ && e.running_seq_ == run_seq_) {
        stopped = true;
        cause = e.interrupt_cause_;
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
    err = MarkStopCause(cause, std::move(err));
    if (cause == StopCause::kMemory) e.memory_stops_++;
    // What a call that ran out of memory left behind goes at once, before the next call.
    if (!prev && (e.out_of_memory_ || cause == StopCause::kMemory)) e.CollectAfterOutOfMemory();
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

}  // namespace jsbase
