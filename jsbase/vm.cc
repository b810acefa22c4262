// Making a VM: the steps every new script VM goes through.
#include "errors/errors.h"
#include "jsbase/api/api.h"
#include "jsbase/internal.h"
#include "jsbase/jsbase.h"
#include "jsbase/log/log.h"

namespace jsbase {

namespace {

base::Error PrepareVm(Scope& scope) {
  JSContext* cx = scope.cx();
  if (auto err = internal::InstallRequire(scope)) return err;
  if (auto err = internal::InstallDefaultConsole(scope)) return err;

  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  base::Error err;
  if (!state) {
    err = scope.TakeError();
  } else {
    JS::RootedValue v(cx, JS::ObjectValue(*state));
    err = scope.SetGlobal("_state", v);
  }
  if (err) return errors::WrapResponseWithField(err, 400, "", kCodeSetState, nullptr, "");

  // The libraries run on first use (see jsbase.h); their programs were compiled when the
  // first executor started.
  if (auto e = internal::InstallLibraries(scope)) {
    return errors::WrapResponseWithField(e, 400, "", kCodeRunPrograms, nullptr, "");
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
