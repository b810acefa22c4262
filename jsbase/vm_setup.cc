// Making a VM: the steps every new script VM goes through.
#include <mutex>
#include <string>

#include "errors/errors.h"
#include "jsbase/api/api.h"
#include "jsbase/internal.h"
#include "jsbase/jsbase.h"
#include "jsbase/log/log.h"

namespace jsbase {

namespace {

struct InjectedFailure {
  std::mutex mu;
  const Executor* executor = nullptr;  // guarded by mu
  internal::VmStep step{};             // guarded by mu
  std::string text;                    // guarded by mu
};
InjectedFailure& Injected() {
  static InjectedFailure failure;
  return failure;
}

// True (with an exception pending) when a test asked this step to fail.
bool InjectedFailureAt(Scope& scope, internal::VmStep step) {
  InjectedFailure& f = Injected();
  std::string text;
  {
    std::lock_guard lock(f.mu);
    if (f.executor != &scope.vm().executor() || f.step != step) return false;
    f.executor = nullptr;
    text = std::move(f.text);
  }
  JS_ReportErrorUTF8(scope.cx(), "%s", text.c_str());
  return true;
}

base::Error PrepareVm(Scope& scope) {
  JSContext* cx = scope.cx();
  if (auto err = internal::InstallRequire(scope)) return err;
  if (auto err = internal::InstallDefaultConsole(scope)) return err;

  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  base::Error err;
  if (!state || InjectedFailureAt(scope, internal::VmStep::kSetState)) {
    err = scope.TakeError();
  } else {
    JS::RootedValue v(cx, JS::ObjectValue(*state));
    err = scope.SetGlobal("_state", v);
  }
  if (err) return errors::WrapResponseWithField(err, 400, "", kCodeSetState, nullptr, "");

  // The libraries run on first use (see jsbase.h); each executor compiles a library's
  // program the first time one of its VMs reads it.
  base::Error libraries = InjectedFailureAt(scope, internal::VmStep::kInstallLibraries)
                              ? scope.TakeError()
                              : internal::InstallLibraries(scope);
  if (libraries) {
    return errors::WrapResponseWithField(libraries, 400, "", kCodeRunPrograms, nullptr, "");
  }

  if (!api::DefineLib(cx, scope.global())) return scope.TakeError();
  JS::RootedObject logger(cx, log::NewLogObject(cx, log::DefaultLog()));
  if (!logger) return scope.TakeError();
  JS::RootedValue lv(cx, JS::ObjectValue(*logger));
  if (auto e = scope.SetGlobal("logger", lv)) return e;

  // VM creation does not look at this result: a VM without crc is still usable.
  (void)AttachCrc(scope);
  return {};
}

base::Result<VmPtr> MakeVm(const ExecutorPtr& executor, const VmCallback* callback) {
  auto vm = NewBareVm(executor);
  if (!vm.ok()) return vm.error();
  base::Error err = (*vm)->Run([&](Scope& scope) -> base::Error {
    if (auto e = PrepareVm(scope)) return e;
    if (!callback) return {};
    (void)AttachCrc(scope);
    if (*callback) return (*callback)(scope);
    return {};
  });
  if (err) return err;
  return vm;
}

}  // namespace

namespace internal {
void FailNextVmAt(const Executor* executor, VmStep step, std::string text) {
  InjectedFailure& f = Injected();
  std::lock_guard lock(f.mu);
  f.executor = executor;
  f.step = step;
  f.text = std::move(text);
}
}  // namespace internal

base::Result<VmPtr> GetVmOn(const ExecutorPtr& executor) { return MakeVm(executor, nullptr); }

base::Result<VmPtr> GetVm() {
  auto exec = SharedExecutor();
  if (!exec.ok()) return exec.error();
  return GetVmOn(*exec);
}

base::Result<VmPtr> GetVmCallbackOn(const ExecutorPtr& executor, const VmCallback& callback) {
  return MakeVm(executor, &callback);
}

base::Result<VmPtr> GetVmCallback(const VmCallback& callback) {
  auto exec = SharedExecutor();
  if (!exec.ok()) return exec.error();
  return GetVmCallbackOn(*exec, callback);
}

}  // namespace jsbase
