/*
 * Runs a device script inside a JavaScript VM and turns its handlers into host calls. A script is
 * evaluated once, its handler functions are looked up and pinned, and each later call fetches the
 * pinned function, builds its arguments and converts the result to host types. The host functions
 * given to the script reach the MQTT and model clients through a shared State, whose client
 * pointers are written and read on the VM's executor. Clients must therefore be bound, at
 * construction or on connecting, before a script can publish or report. Script results are copied
 * out before the executor job ends.
 */
#include "internal/services/jsvm.h"

#include <js/Array.h>
#include <js/Class.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <mozilla/Maybe.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "jsbase/jsbase.h"
#include "jsbase/log/log.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "sdk/driver/settings.h"
#include "utils/debug_log.h"
#include "utils/errlog.h"

namespace internal::services {

namespace {

// The global function names a script defines to be called. Only ParseHandle is required; a script
// without one of the others still gets a VM, and the matching call then returns an error.
constexpr const char* kParseHandle = "ParseHandle";
constexpr const char* kOnConnectHandle = "OnConnectHandle";
constexpr const char* kCommandHandle = "CommandHandle";
constexpr const char* kResponseHandle = "ResponseHandle";
// Where the handles and `jsClient` are kept, out of the script's reach.
constexpr std::string_view kPinPrefix = "jsvm:";
constexpr std::string_view kPinClient = "jsvm:client";

// PinKey("ParseHandle") gives "jsvm:ParseHandle". GetHandle builds the same key by hand, so a
// change to the scheme has to be made in both places or every handler call ends in "no handle".
std::string PinKey(std::string_view name) { return std::string(kPinPrefix) + std::string(name); }

// Missing, undefined, NaN and null count as "no value".
bool IsNullish(JS::HandleValue v) {
  // isNumber comes first because toNumber may only be called on a number. Zero, false and the
  // empty string are values here, while a NaN such as the result of parseInt("x") is not.
  return v.isUndefined() || v.isNull() || (v.isNumber() && std::isnan(v.toNumber()));
}

// Copies the bytes as they are, with no check that they are valid UTF-8; Parse uses it to quote
// the payload in its error texts.
std::string AsText(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The kind of a script value as the host sees it, for log lines.
std::string HostTypeName(jsbase::Scope& s, JS::HandleValue v) {
  // The order matters: toObject further down is only valid once every primitive kind has been
  // ruled out.
  if (v.isUndefined()) return "undefined";
  if (v.isNull()) return "null";
  if (v.isBoolean()) return "bool";
  if (v.isNumber()) {
    double d = v.toNumber();
    // A whole number counts as an integer however the engine stores it: 3.0 gives "int64", while
    // 3.5, NaN and infinity give "float64".
    return std::isfinite(d) && std::trunc(d) == d ? "int64" : "float64";
  }
  if (v.isString()) return "string";
  if (v.isBigInt()) return "bigint";
  if (v.isSymbol()) return "symbol";
  JS::RootedObject obj(s.cx(), &v.toObject());
  if (JS::IsCallable(obj)) return "function";
  bool is_array = false;
  if (JS::IsArrayObject(s.cx(), obj, &is_array) && is_array) return "array";
  // The array test can itself fail and leave an exception pending, for example on a revoked proxy.
  // It is cleared because this function only names a type for a message and must not make the
  // surrounding script call fail.
  JS_ClearPendingException(s.cx());
  return "object";
}

base::Error GetHandle(jsbase::Scope& s, const char* name, JS::MutableHandleValue out) {
  // The caller's value is reset first, so a handle that was never pinned leaves undefined behind
  // and not a stale function.
  out.setUndefined();
  // Once per message: the key's text is made in place, without an allocation each time.
  thread_local std::string key;
  key.assign(kPinPrefix).append(name);
  return s.Pinned(key, out) ? base::Error() : base::NewError("no handle");
}

// A new script Error object with `message`, returned to the script (not thrown).
bool ReturnError(jsbase::Scope& s, JS::CallArgs& args, const std::string& message) {
  JSContext* cx = s.cx();
  JS::RootedString msg(cx, s.NewString(message));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  // Returning false from a native function tells the engine that an exception is already pending;
  // here that is the failed string allocation. A normal failure report returns true with the Error
  // object as the result.
  if (!msg || !file) return false;
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  JS::RootedValue err(cx);
  if (!JS::CreateError(cx, JSEXN_ERR, nullptr, file, 0, 0, nullptr, msg, cause, &err)) {
    return false;
  }
  args.rval().set(err);
  return true;
}

bool ReturnText(jsbase::Scope& s, JS::CallArgs& args, const std::string& text) {
  JSString* str = s.NewString(text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What the host functions of a VM share with its JSvm.
struct JSvm::State {
  // Both the JSvm and the script's host functions hold this object through a shared_ptr, so it
  // stays alive for as long as either side can still use it.
  std::string vm_id;
  base::Context driver_ctx;
  // An instance script's VM: `reportCommand` takes the table id as its second argument.
  bool instance = false;
  // Both clients are borrowed pointers and stay null until BindClients or OnConnect sets them. The
  // host functions check for null and report a failure to the script.
  MqttPublisher* mqtt_client = nullptr;  // executor-confined (see JSvm::state_)
  ModelClient* model_client = nullptr;   // executor-confined
};

namespace {

// `mqttClient.publish(topic, data, options)`: undefined on success, else a failure text.
bool Publish(JSvm::State& st, jsbase::Scope& s, JS::CallArgs& args);
// `client.reportCommand(serialNo, customId, state, result)`, or for an instance script
// `(serialNo, tableId, customId, state, result)`: undefined, or an Error object.
bool ReportCommand(JSvm::State& st, jsbase::Scope& s, JS::CallArgs& args);

}  // namespace

// ---- ParseResult ---------------------------------------------------------------------------

base::Error JsonRead(const nlohmann::json& j, ParseResult& out, json::ReadPath& path) {
  return json::ReadRecord(j, out, path, "ParseResult");
}

namespace {

base::Result<ParseResults> ParseResultsOf(const nlohmann::json& doc) {
  auto fail = [](const base::Error& e) {
    return base::Errorf("unable to unmarshal into dst: %s", e);
  };
  // One path serves all the items, and the first item that fails to decode fails the whole result:
  // no partial list is returned.
  json::ReadPath path;
  if (!doc.is_array()) return fail(json::TypeError(doc, "[]*ParseResult", path));
  ParseResults out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    // A null item keeps its position as an empty entry, so [null, {...}] yields two entries with
    // the first one absent.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    ParseResult r;
    if (auto e = JsonRead(item, r, path)) return fail(e);
    out.emplace_back(std::move(r));
  }
  return out;
}

}  // namespace

// Parse uses this only for results that have no plain equivalent. Syntax errors and type errors
// carry the same prefix, so a caller sees one kind of message for both.
base::Result<ParseResults> DecodeParseResults(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc.ok()) return base::Errorf("unable to unmarshal into dst: %s", doc.error());
  return ParseResultsOf(*doc);
}

namespace {

// How a key of a result names a ParseResult field: the decoding takes an exact key first and
// else any key equal to a field's without regard to case, in the document's key order. Only
// exact keys are read here; the rest leave the result to the text.
enum class ResultKey { kId, kCid, kTime, kValues, kOther, kFolded };

// "time" gives kTime, "Time" gives kFolded and "ts" gives kOther. Folded keys are told apart from
// unknown ones because the text decoding would accept them, while an unknown key can be ignored.
ResultKey ResultKeyOf(std::string_view key) {
  static constexpr std::pair<std::string_view, ResultKey> kFields[] = {
      {"id", ResultKey::kId},
      {"cid", ResultKey::kCid},
      {"time", ResultKey::kTime},
      {"values", ResultKey::kValues}};
  for (const auto& [name, field] : kFields) {
    if (key == name) return field;
  }
  for (const auto& [name, field] : kFields) {
    if (json::EqualFoldAscii(key, name)) return ResultKey::kFolded;
  }
  return ResultKey::kOther;
}

// One element of the result (a plain object) into `r`; false for anything the decoding of the
// text would refuse or that needs the text.
bool ReadPlainResult(jsbase::Scope& s, JS::HandleValue element, ParseResult& r) {
  // Members are visited one by one, and a false from the callback gives up on the whole result.
  // The caller then has to discard `r`, which may already be partly filled.
  return s.PlainMembers(element, [&](std::string_view key, JS::HandleValue v) {
    const ResultKey field = ResultKeyOf(key);
    // Which of several keys wins, say "ID" beside "id", depends on the document's key order, so
    // that decision is left to the text decoding.
    if (field == ResultKey::kFolded) return false;
    if (field == ResultKey::kValues) {
      if (v.isUndefined()) return true;  // left out of the text
      // Null sets an empty map and is accepted; it is not a type error.
      if (v.isNull()) {
        r.Values.clear();
        return true;
      }
      return s.PlainMembers(v, [&](std::string_view tag, JS::HandleValue tv) {
        nlohmann::json value;
        bool absent = false;
        if (!s.PlainValue(tv, value, absent)) return false;
        // An undefined tag value is skipped, as JSON text leaves such members out, but a null
        // value is kept as a JSON null under its tag.
        if (!absent) r.Values.insert_or_assign(std::string(tag), std::move(value));
        return true;
      });
    }
    // Every other member must have a JSON form too: the text of the whole result is made
    // before any key is read.
    nlohmann::json value;
    // Set by PlainValue for a member that the JSON text would leave out.
    bool absent = false;
    if (!s.PlainValue(v, value, absent)) return false;
    // A null leaves the field at its default, and an unknown key is dropped, but only after
    // PlainValue has shown that it converts.
    if (absent || value.is_null() || field == ResultKey::kOther) return true;
    if (field == ResultKey::kTime) {
      // Unsigned has to be tested first, because nlohmann's is_number_integer is true for unsigned
      // values as well. A time of 9223372036854775808, one above INT64_MAX, is refused here and
      // would otherwise wrap to a negative number.
      if (value.is_number_unsigned()) {
        const uint64_t t = value.get<uint64_t>();
        if (t > static_cast<uint64_t>(INT64_MAX)) return false;
        r.Time = static_cast<int64_t>(t);
        return true;
      }
      // A fractional time such as 1.5 is not rounded; it sends the result to the slower path,
      // which produces the proper error.
      if (!value.is_number_integer()) return false;
      r.Time = value.get<int64_t>();
      return true;
    }
    // Ids must be strings: {id: 7} is not converted to "7" here but handed over to the text
    // decoding.
    if (!value.is_string()) return false;
    (field == ResultKey::kId ? r.ID : r.CID) = std::move(value.get_ref<std::string&>());
    return true;
  });
}

}  // namespace

// Returns either the complete list or nothing. On nullopt the records read so far are thrown away
// and the caller starts again from the script value, so this function reports no error of its own.
std::optional<ParseResults> PlainParseResults(jsbase::Scope& s, JS::HandleValue result) {
  ParseResults out;
  const bool plain = s.PlainElements(result, [&](JS::HandleValue element) {
    // What JSON writes as null in an array is an absent entry.
    if (element.isNull() || element.isUndefined()) {
      out.emplace_back();
      return true;
    }
    // A number, string or boolean is no record, so the whole result falls back to the other
    // conversions.
    if (!element.isObject()) return false;
    ParseResult r;
    if (!ReadPlainResult(s, element, r)) return false;
    out.emplace_back(std::move(r));
    return true;
  });
  if (!plain) return std::nullopt;
  return out;
}

// ---- construction --------------------------------------------------------------------------

namespace {

// What tells a table's VM from the instance's: the owner named in the creation texts and
// the arguments of `reportCommand`.
struct Flavour {
  bool instance;
  // This format takes two arguments, the id and the handler's name; the three texts below take
  // only the id. A changed placeholder count has to be matched in NewBoundJsVM.
  const char* no_parse;
  const char* no_on_connect;
  const char* no_command;
  const char* no_response;
};
constexpr Flavour kTableFlavour{false, "设备表=%s未找到数据处理函数 %s",
                                "设备表=%s,未配置连接时初始化函数", "设备表=%s未配置指令发送函数",
                                "设备表=%s未配置指令响应处理函数"};
constexpr Flavour kInstanceFlavour{true, "实例=%s未找到数据处理函数 %s",
                                   "实例=%s,未配置连接时初始化函数", "实例=%s未配置指令发送函数",
                                   "实例=%s未配置指令响应处理函数"};

}  // namespace

// Construction has two steps: NewBoundJsVM evaluates the script and pins what it needs, and
// BindClients then supplies the clients. A VM that has only been through the first step can
// already parse.
struct JSvmAccess {
  static base::Result<std::shared_ptr<JSvm>> NewBoundJsVM(const base::Context& ctx,
                                                          const std::string& id,
                                                          const std::string& script,
                                                          const jsbase::ExecutorPtr& executor,
                                                          const Flavour& flavour);
  // Binds both clients on the VM's executor, where the host functions that read them run.
  static void BindClients(JSvm& vm, MqttPublisher* mqtt_client, ModelClient* model_client);
};

// Binds no clients: until they are set, `publish` answers with a text saying that the client is
// nil, and `reportCommand` finds no device and returns an Error object.
base::Result<std::shared_ptr<JSvm>> NewModelJsVM(const base::Context& ctx, const std::string& id,
                                                 const std::string& script,
                                                 const jsbase::ExecutorPtr& executor) {
  return JSvmAccess::NewBoundJsVM(ctx, id, script, executor, kTableFlavour);
}

base::Result<std::shared_ptr<JSvm>> NewInstanceJsVM(const base::Context& ctx,
                                                    const std::string& instance_id,
                                                    const std::string& script,
                                                    const jsbase::ExecutorPtr& executor) {
  return JSvmAccess::NewBoundJsVM(ctx, instance_id, script, executor, kInstanceFlavour);
}

base::Result<std::shared_ptr<JSvm>> JSvmAccess::NewBoundJsVM(const base::Context& ctx,
                                                             const std::string& id,
                                                             const std::string& script,
                                                             const jsbase::ExecutorPtr& executor,
                                                             const Flavour& flavour) {
  // The id is attached to the context here, and everything the VM logs later goes through this
  // derived context and not the caller's own.
  base::Context driver_ctx = logger::NewTableContext(ctx, id);
  logger::Logger log = logger::WithContext(driver_ctx);
  log.Debugf("新建VM,表id=%s", id);

  std::shared_ptr<JSvm> jsvm(new JSvm());
  jsvm->vm_id_ = id;
  jsvm->driver_ctx_ = driver_ctx;
  jsvm->state_ = std::make_shared<JSvm::State>();
  jsvm->state_->vm_id = id;
  jsvm->state_->driver_ctx = driver_ctx;
  jsvm->state_->instance = flavour.instance;
  // The host functions below copy this pointer and not `jsvm`, which would make the script's
  // functions keep their own VM's owner alive.
  std::shared_ptr<JSvm::State> state = jsvm->state_;

  // Everything after the VM's own preparation runs on its executor in the same hop, so a
  // response VM (one per received response) pays a single hand-off.
  base::Error script_err;
  auto bind = [&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    auto script_log = std::make_shared<jsbase::log::Log>();
    script_log->options.Module = "脚本日志";
    script_log->options.Key = id;
    JS::RootedObject log_obj(cx, jsbase::log::NewLogObject(cx, script_log));
    if (!log_obj) return s.TakeError();
    JS::RootedValue log_val(cx, JS::ObjectValue(*log_obj));
    // Set before the script is evaluated so that its top-level code can already log. `mqttClient`
    // and `client` are installed only after evaluation, so they are there for the handlers but not
    // for top-level code.
    if (auto e = s.SetGlobal("logger", log_val)) return e;

    JS::RootedValue ignored(cx);
    // The top-level value is ignored; what counts are the global bindings the script leaves
    // behind, which are looked up next.
    if (auto e = s.Eval(script, id, &ignored)) {
      return base::Errorf("脚本内容错误,请检查,%s", e);
    }

    struct Wanted {
      const char* name;
      bool* present;
    };
    // Pairs each handler name with the flag that later calls test, so that a missing handler is
    // reported without entering or searching the VM.
    const Wanted handlers[] = {{kParseHandle, &jsvm->has_parse_},
                               {kOnConnectHandle, &jsvm->has_on_connect_},
                               {kCommandHandle, &jsvm->has_command_},
                               {kResponseHandle, &jsvm->has_response_}};
    for (const auto& h : handlers) {
      JS::RootedValue fn(cx);
      if (auto e = s.GetBinding(h.name, &fn)) return e;
      *h.present = fn.isObject() && JS::IsCallable(&fn.toObject());
      // A binding that exists but is no function, such as a number named CommandHandle, counts as
      // missing. A pinned function is the one called from then on, even if the script later
      // assigns something else to its name.
      if (*h.present) {
        if (auto e = s.Pin(PinKey(h.name), fn)) return e;
      }
    }
    // Without a parse handler no VM is returned at all. The other three are optional, and their
    // absence is only logged at this point.
    if (!jsvm->has_parse_) return base::Errorf(flavour.no_parse, id, kParseHandle);
    if (!jsvm->has_on_connect_) log.Infof(flavour.no_on_connect, id);
    if (!jsvm->has_command_) log.Warnf(flavour.no_command, id);
    if (!jsvm->has_response_) log.Infof(flavour.no_response, id);

    JS::RootedObject mqtt(cx, JS_NewPlainObject(cx));
    if (!mqtt) return base::Errorf("初始化脚本内置MQTT客户端对象失败(publish), %w", s.TakeError());
    if (auto e = s.DefineFunction(
            mqtt, "publish", 3,
            [state](jsbase::Scope& sc, JS::CallArgs& args) { return Publish(*state, sc, args); })) {
      return base::Errorf("初始化脚本内置MQTT客户端对象失败(publish), %w", e);
    }
    JS::RootedValue mqtt_val(cx, JS::ObjectValue(*mqtt));
    if (auto e = s.SetGlobal("mqttClient", mqtt_val)) {
      return base::Errorf("初始化脚本全局内置MQTT客户端对象失败(mqttClient), %w", e);
    }

    JS::RootedObject client(cx, JS_NewPlainObject(cx));
    if (!client) {
      return base::Errorf("初始化脚本内置平台客户端对象失败(reportCommand), %w", s.TakeError());
    }
    // The count is the function's declared number of parameters and does not force the script to
    // pass them all: ReportCommand reads each one with args.get, which gives undefined for a
    // missing argument.
    if (auto e = s.DefineFunction(client, "reportCommand", flavour.instance ? 5 : 4,
                                  [state](jsbase::Scope& sc, JS::CallArgs& args) {
                                    return ReportCommand(*state, sc, args);
                                  })) {
      return base::Errorf("初始化脚本内置平台客户端对象失败(reportCommand), %w", e);
    }
    JS::RootedValue client_val(cx, JS::ObjectValue(*client));
    if (auto e = s.SetGlobal("client", client_val)) {
      return base::Errorf("初始化脚本全局内置平台客户端对象失败(client), %w", e);
    }
    // Pinned as well as global, because Command and Response pass this object to the handlers as
    // an argument. A script that overwrites the global `client` therefore still receives the
    // original.
    if (auto e = s.Pin(kPinClient, client_val)) {
      return base::Errorf("初始化脚本全局内置平台客户端对象失败(client), %w", e);
    }
    return {};
  };

  // With an executor the VM is created on that one, otherwise jsbase chooses. `bind` captures
  // locals by reference, so it must have finished before this function returns.
  auto vm = executor ? jsbase::GetVmCallbackOn(executor, bind) : jsbase::GetVmCallback(bind);
  if (!vm.ok()) return vm.error();
  jsvm->vm_ = std::move(*vm);
  return jsvm;
}

void JSvmAccess::BindClients(JSvm& vm, MqttPublisher* mqtt_client, ModelClient* model_client) {
  std::shared_ptr<JSvm::State> state = vm.state_;
  // The pointers are written on the executor because that is where the host functions read them,
  // which makes a lock unnecessary. Run returns after the job is done, so the next call already
  // sees the clients.
  vm.vm_->executor().Run([&] {
    state->mqtt_client = mqtt_client;
    state->model_client = model_client;
  });
}

base::Result<std::shared_ptr<JSvm>> NewJsVMWithMqttClient(
    const base::Context& ctx, const std::string& id, const std::string& script,
    MqttPublisher* mqtt_client, ModelClient* model_client, const jsbase::ExecutorPtr& executor) {
  // The clients are bound after the script has been evaluated, which is early enough because
  // top-level code has no access to `client` or `mqttClient` anyway. The caller keeps ownership of
  // both and has to keep them alive while the VM can use them.
  auto vm = NewModelJsVM(ctx, id, script, executor);
  if (!vm.ok()) return vm.error();
  JSvmAccess::BindClients(**vm, mqtt_client, model_client);
  return vm;
}

base::Error RespondInFreshVm(const base::Context& ctx, const std::string& vm_id,
                             const std::string& script, MqttPublisher* mqtt_client,
                             ModelClient* model_client, const std::string& topic,
                             std::span<const uint8_t> payload,
                             const jsbase::ExecutorPtr& executor) {
  // Takes the executor as a parameter so that creating the VM, binding the clients, running the
  // handler and releasing the VM all happen on one thread.
  auto respond = [&](const jsbase::ExecutorPtr& exec) -> base::Error {
    // The VM is released here too, before the call ends.
    auto vm = NewJsVMWithMqttClient(ctx, vm_id, script, mqtt_client, model_client, exec);
    if (!vm.ok()) return base::Errorf("创建脚本执行器失败, %+v", vm.error());
    return (*vm)->Response(topic, payload);
  };
  // The given executor is used only when the call is already running on its thread. From any other
  // thread the work goes to the shared executor for short-lived VMs, and `executor` is ignored.
  if (executor && executor->OnThread()) return respond(executor);
  auto exec = jsbase::SharedExecutor(jsbase::VmLife::kShort);
  if (!exec.ok()) return base::Errorf("创建脚本执行器失败, %+v", exec.error());
  base::Error err;
  // Every step finds itself on the executor's thread and runs inline.
  (*exec)->Run([&] { err = respond(*exec); });
  return err;
}

base::Result<std::shared_ptr<JSvm>> NewJsVMWithInstanceClient(
    const base::Context& ctx, const std::string& instance_id, const std::string& script,
    MqttPublisher* mqtt_client, ModelClient* instance_client, const jsbase::ExecutorPtr& executor) {
  // Same steps as for a table, but the instance flavour makes `reportCommand` expect the table id
  // as its second argument. InstanceClient passes itself as the client, so device lookups search
  // all of its tables.
  auto vm = NewInstanceJsVM(ctx, instance_id, script, executor);
  if (!vm.ok()) return vm.error();
  JSvmAccess::BindClients(**vm, mqtt_client, instance_client);
  return vm;
}

base::Result<std::shared_ptr<JSvm>> NewDebugJsVM(const base::Context& ctx, jsbase::VmPtr vm,
                                                 const std::string& handler,
                                                 jsbase::HostFunction report_command) {
  // Only parsing and commands can be debugged; any other handler name is refused before the VM is
  // touched.
  const bool parse = handler == kParseHandle, command = handler == kCommandHandle;
  if (!parse && !command) return base::Errorf("未找到数据处理函数 %s", handler);
  std::shared_ptr<JSvm> jsvm(new JSvm());
  jsvm->vm_id_ = "debug";
  jsvm->driver_ctx_ = ctx;
  jsvm->state_ = std::make_shared<JSvm::State>();
  jsvm->state_->vm_id = jsvm->vm_id_;
  jsvm->state_->driver_ctx = ctx;
  // The script must already have been evaluated in `vm`, since only its binding is looked up here.
  // No global is added: `client` is pinned and reaches the script only as an argument of
  // CommandHandle.
  base::Error err = vm->Run([&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    JS::RootedValue fn(cx);
    if (auto e = s.GetBinding(handler, &fn)) return e;
    if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
      return base::Errorf("未找到数据处理函数 %s", handler);
    }
    if (auto e = s.Pin(PinKey(handler), fn)) return e;
    JS::RootedObject client(cx, JS_NewPlainObject(cx));
    if (!client) return s.TakeError();
    // Without a callback the script still gets a `client` object, just one that has no
    // `reportCommand`, so Command does not fail for want of a client.
    if (report_command) {
      if (auto e = s.DefineFunction(client, "reportCommand", 4, std::move(report_command)))
        return e;
    }
    JS::RootedValue client_val(cx, JS::ObjectValue(*client));
    return s.Pin(kPinClient, client_val);
  });
  if (err) return err;
  // Only the flag of the requested handler is set, so calling the other kind on this JSvm returns
  // its "not configured" error.
  jsvm->has_parse_ = parse;
  jsvm->has_command_ = command;
  jsvm->vm_ = std::move(vm);
  return jsvm;
}

JSvm::~JSvm() = default;

// Returns false when no VM is attached; otherwise the text is passed on to the VM and its answer
// is returned.
bool JSvm::Interrupt(std::string text) { return vm_ && vm_->Interrupt(std::move(text)); }

// ---- handler calls -------------------------------------------------------------------------

base::Result<ParseResults> JSvm::Parse(const std::string& topic, std::span<const uint8_t> payload) {
  if (!has_parse_) return base::Errorf("数据处理脚本为nil, vmId = %s", vm_id_);
  // At most one of these three is filled by the job below: `direct` holds finished records,
  // `plain` a host document still to be decoded, and `json_text` the fallback for everything else.
  std::string json_text;
  std::optional<nlohmann::json> plain;
  std::optional<ParseResults> direct;
  base::Error err = vm_->Run([&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    JS::RootedValueArray<2> argv(cx);
    JSString* t = s.NewString(topic);
    if (!t) return s.TakeError();
    argv[0].setString(t);
    if (auto e = jsbase::BytesToBuffer(s, payload, argv[1])) {
      return base::Errorf("接收到数据转buffer错误: %s", e);
    }
    JS::RootedValue fn(cx), result(cx);
    if (auto e = GetHandle(s, kParseHandle, &fn)) return e;
    if (auto e = s.Call(fn, JS::UndefinedHandleValue, argv, &result)) return e;
    // A handler that returns nothing is an error, whereas an empty array is a valid result with no
    // records.
    if (IsNullish(result)) {
      return base::Errorf("数据处理脚本未返回有效数据, data = %s, result = %+v", AsText(payload),
                          s.ToText(result));
    }
    // Most results are plain data that convert cleanly: their records are read directly. The
    // rest go through their JSON text (or its plain equivalent), which gives the same values
    // and the conversion's own errors.
    if ((direct = PlainParseResults(s, result))) return {};
    // Tried after the direct reading: the value is plain data but did not fit the records exactly,
    // for example because of a key "Time". Decoding the document then applies the full rules or
    // gives the exact error.
    if (auto doc = s.PlainToHost(result)) {
      plain = std::move(*doc);
      return {};
    }
    auto text = s.ToJson(result);
    if (!text.ok()) {
      return base::Errorf("数据处理脚本返回结果不正确, %s, %+v", AsText(payload),
                          base::Errorf("unable to marshal src: %s", text.error()));
    }
    // A successful conversion with empty text stands for a value that has no JSON form, so it gets
    // an error of its own and is not passed to the parser as an empty document.
    if (text->empty()) {
      return base::Errorf("数据处理脚本返回结果不正确, %s, %+v", AsText(payload),
                          base::NewError("unable to marshal src: json: unsupported type"));
    }
    json_text = std::move(*text);
    return {};
  });
  if (err) return err;
  if (direct) return std::move(*direct);
  // Decoded off the executor: the VM is free for the next call meanwhile.
  auto results = plain ? ParseResultsOf(*plain) : DecodeParseResults(json_text);
  if (!results.ok()) {
    return base::Errorf("数据处理脚本返回结果不正确, %s, %+v", AsText(payload), results.error());
  }
  return results;
}

base::Error JSvm::OnConnect(ModelClient* model_client, MqttPublisher* mqtt_client) {
  return vm_->Run([&](jsbase::Scope& s) -> base::Error {
    // Stored before the handler check, so `publish` and `reportCommand` work from here on even
    // when the script has no OnConnectHandle or the handler fails. Note that the parameters come
    // in the opposite order to BindClients.
    state_->model_client = model_client;
    state_->mqtt_client = mqtt_client;
    if (!has_on_connect_) return base::NewError("未配置连接初始化脚本");
    JS::RootedValue fn(s.cx()), result(s.cx());
    if (auto e = GetHandle(s, kOnConnectHandle, &fn)) return e;
    // The handler takes no arguments and its return value is ignored; only a thrown error counts
    // as failure.
    if (auto e = s.Call(fn, JS::UndefinedHandleValue, JS::HandleValueArray::empty(), &result)) {
      return base::Errorf("连接时初始化运行错误, vmId=%s, err=%+v", vm_id_, e);
    }
    return {};
  });
}

namespace {

// sendData by its kind: text as UTF-8, arrays and plain objects as compact JSON with sorted
// keys, anything else through BufferToBytes.
base::Error SendDataBytes(jsbase::Scope& s, JS::HandleValue data, std::vector<uint8_t>& out) {
  JSContext* cx = s.cx();
  if (data.isString()) {
    std::string text = s.ToText(data);
    out.assign(text.begin(), text.end());
    return {};
  }
  if (data.isObject()) {
    JS::RootedObject obj(cx, &data.toObject());
    // The built-in class separates arrays and ordinary objects from byte buffers, which must be
    // sent as raw bytes and not as JSON.
    js::ESClass cls = js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) return s.TakeError();
    const bool is_array = cls == js::ESClass::Array;
    // An array is sent as its JSON text, not as byte values: [1,2] becomes the five characters
    // "[1,2]". To send the two bytes 1 and 2 a script has to return a buffer.
    if ((is_array || cls == js::ESClass::Object) && !JS::IsCallable(obj)) {
      const char* failure =
          is_array ? "指令脚本返回数组转字节数组错误:%s" : "指令脚本返回对象转字节数组错误:%s";
      auto host = s.ToHost(data);
      if (!host.ok()) return base::Errorf(failure, host.error());
      json::Writer w;
      json::WriteValue(w, *host);
      if (w.error()) return base::Errorf(failure, w.error());
      const std::string& text = w.str();
      out.assign(text.begin(), text.end());
      return {};
    }
  }
  auto bytes = jsbase::BufferToBytes(s, data);
  if (!bytes.ok()) {
    return base::NewError("指令脚本返回结果不正确, 指令脚本必须返回字符串或字节数组");
  }
  // Copied while still inside the executor job, since the view is valid only until the engine runs
  // again.
  out.assign(bytes->begin(), bytes->end());
  return {};
}

}  // namespace

base::Result<CommandOutput> JSvm::Command(const std::string& device_id,
                                          const std::string& custom_id,
                                          const std::map<std::string, nlohmann::json>& op,
                                          const std::string& serial_no) {
  CommandOutput out;
  base::Error err = vm_->Run([&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    JS::RootedObject op_obj(cx, JS_NewPlainObject(cx));
    if (!op_obj) return s.TakeError();
    // The script sees "param" under the property "name". An op of {"param": "speed", "value": 5}
    // becomes {name: "speed", value: 5}; keys missing from the op are not set, and other keys are
    // not passed on.
    static constexpr std::pair<const char*, const char*> kOpKeys[] = {
        {"param", "name"}, {"tag", "tag"}, {"value", "value"}};
    for (const auto& [from, to] : kOpKeys) {
      auto it = op.find(from);
      if (it == op.end()) continue;
      JS::RootedValue v(cx);
      if (auto e = s.ToValue(jsbase::HostArg(std::in_place_type<nlohmann::json>, it->second), &v)) {
        return e;
      }
      if (!JS_SetProperty(cx, op_obj, to, v)) return s.TakeError();
    }
    std::string topic;
    // A missing or non-string topic is passed to the script as an empty string and is not an
    // error.
    if (auto it = op.find("topic"); it != op.end() && it->second.is_string()) {
      topic = it->second.get<std::string>();
    }
    if (!has_command_) return base::NewError("未配置指令脚本");

    JS::RootedValue client(cx);
    if (!s.Pinned(kPinClient, &client)) return base::NewError("未找到client对象");
    JS::RootedValueArray<6> argv(cx);
    // Argument positions of CommandHandle: topic, device id, op, client, serial number, custom id.
    // Positions 2 and 3 are objects and are filled after the loop. Scripts depend on this order.
    const std::pair<int, const std::string*> texts[] = {
        {0, &topic}, {1, &device_id}, {4, &serial_no}, {5, &custom_id}};
    for (const auto& [i, text] : texts) {
      JSString* str = s.NewString(*text);
      if (!str) return s.TakeError();
      argv[i].setString(str);
    }
    argv[2].setObject(*op_obj);
    argv[3].set(client);
    JS::RootedValue fn(cx), result(cx);
    if (auto e = GetHandle(s, kCommandHandle, &fn)) return e;
    if (auto e = s.Call(fn, JS::UndefinedHandleValue, argv, &result)) {
      return base::Errorf("执行指令脚本失败, %+v", e);
    }
    logger::Default().Debugf("指令脚本执行结果, device=%s, op=%+v, result=%+v", device_id,
                             utils::PlainText({nlohmann::json(op)}), s.ToText(result));

    // Checked first because JS::ToObject throws on both. Other primitives are boxed: a returned
    // "abc" becomes a String object and then fails below for lack of a sendTopic.
    if (result.isUndefined() || result.isNull()) return base::NewError("result.ToObject失败");
    JS::RootedObject obj(cx, JS::ToObject(cx, result));
    if (!obj) return s.TakeError();

    bool has = false;
    // Presence and type are checked separately to give different messages: {} reports that
    // sendTopic is missing, while {sendTopic: undefined} passes this test and fails the next one
    // with the type "undefined".
    if (!JS_HasProperty(cx, obj, "sendTopic", &has)) return s.TakeError();
    if (!has) return base::NewError("sendTopic返回值为nil");
    JS::RootedValue send_topic(cx);
    if (!JS_GetProperty(cx, obj, "sendTopic", &send_topic)) return s.TakeError();
    if (!send_topic.isString()) {
      return base::Errorf("sendTopic返回值类型不正确, 只支持字符串, 实际类型: %s",
                          HostTypeName(s, send_topic));
    }
    out.send_topic = s.ToText(send_topic);

    if (!JS_HasProperty(cx, obj, "sendData", &has)) return s.TakeError();
    if (!has) return base::NewError("sendData返回值为nil");
    JS::RootedValue send_data(cx);
    if (!JS_GetProperty(cx, obj, "sendData", &send_data)) return s.TakeError();
    if (auto e = SendDataBytes(s, send_data, out.send_data)) return e;

    // The only optional member; when absent, out.result keeps its default. A member that is
    // present must be a string, so {result: undefined} is refused just like {result: 5}.
    if (!JS_HasProperty(cx, obj, "result", &has)) return s.TakeError();
    if (has) {
      JS::RootedValue res(cx);
      if (!JS_GetProperty(cx, obj, "result", &res)) return s.TakeError();
      if (!res.isString()) return base::NewError("执行指令脚本失败,result应为字符串");
      out.result = s.ToText(res);
    }
    return {};
  });
  // On failure the partly filled output is dropped, so a caller never gets a topic without its
  // data.
  if (err) return err;
  return out;
}

base::Error JSvm::Response(const std::string& topic, std::span<const uint8_t> payload) {
  if (!has_response_) return base::Errorf("数据处理脚本为nil, vmId = %s", vm_id_);
  std::string serial_no;
  // State may only be read on the executor, so the pointer is copied out by the job and used after
  // it.
  ModelClient* model_client = nullptr;
  base::Error err = vm_->Run([&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    JS::RootedValueArray<3> argv(cx);
    // Argument positions of ResponseHandle: client, topic, payload. The client comes first here,
    // unlike in CommandHandle, where it is fourth.
    if (!s.Pinned(kPinClient, argv[0])) return base::NewError("未找到client对象");
    JSString* t = s.NewString(topic);
    if (!t) return s.TakeError();
    argv[1].setString(t);
    if (auto e = jsbase::BytesToBuffer(s, payload, argv[2])) {
      return base::Errorf("接收到数据转buffer错误: %s", e);
    }
    JS::RootedValue fn(cx), result(cx);
    if (auto e = GetHandle(s, kResponseHandle, &fn)) return e;
    if (auto e = s.Call(fn, JS::UndefinedHandleValue, argv, &result)) return e;
    if (IsNullish(result)) return base::NewError("收到的指令响应处理脚本返回结果无效");
    logger::WithContext(driver_ctx_).Infof("收到指令响应处理结果:%v", s.ToText(result));
    // The returned text is the serial number that identifies the answered command. A number is not
    // converted: 42 is refused and "42" is accepted.
    if (!result.isString()) return base::NewError("收到指令响应处理结果非字符串");
    serial_no = s.ToText(result);
    model_client = state_->model_client;
    return {};
  });
  if (err) return err;
  // Called after the script job has returned, with the serial number already copied out of the VM.
  // Without a client the number is dropped and the call still succeeds.
  if (model_client) model_client->ResponseArrived(serial_no);
  return {};
}

// ---- host functions ------------------------------------------------------------------------

namespace {

bool Publish(JSvm::State& st, jsbase::Scope& s, JS::CallArgs& args) {
  JSContext* cx = s.cx();
  // Undefined is the success value, set up front. Refused arguments and failed sends return a text
  // to the script and throw nothing, so a script has to check the return value.
  args.rval().setUndefined();
  if (!st.mqtt_client) return ReturnText(s, args, "mqttClient为nil");
  logger::Logger log = logger::WithContext(st.driver_ctx);

  JS::RootedValue topic_val(cx, args.get(0));
  if (IsNullish(topic_val)) {
    log.Errorf("脚本发送topic为空");
    return ReturnText(s, args, "发送topic不能为空");
  }
  if (!topic_val.isString()) {
    log.Errorf("发送topic类型不正确, 只支持字符串, 实际发送类型: %s", HostTypeName(s, topic_val));
    return ReturnText(s, args, "发送topic类型不正确, 只支持字符串");
  }
  std::string topic = s.ToText(topic_val);

  JS::RootedValue data_val(cx, args.get(1));
  if (IsNullish(data_val)) {
    log.Errorf("脚本发送数据, 发送内容为空");
    return ReturnText(s, args, "发送内容不能为空");
  }
  auto view = jsbase::BufferToBytes(s, data_val);
  if (!view.ok()) {
    log.Errorf("发送数据类型不正确, 只支持发送字节数组, 实际发送类型: %s",
               HostTypeName(s, data_val));
    return ReturnText(s, args, "发送数据类型不正确, 只支持发送字节数组");
  }
  // Copied: the view is only valid until the engine runs again.
  std::vector<uint8_t> data(view->begin(), view->end());
  log.Debugf("脚本发送数据,topic=%s, data=%v", topic, data);

  // QoS stays 0 when there are no options, or when `qos` is not a whole number, such as 1.5 or
  // "1".
  uint8_t qos = 0;
  JS::RootedValue options(cx, args.get(2));
  if (options.isObject()) {
    JS::RootedObject opts(cx, &options.toObject());
    JS::RootedValue q(cx);
    // Reading the property can run a getter of the script; if that throws, false passes the
    // exception on to the script.
    if (!JS_GetProperty(cx, opts, "qos", &q)) return false;
    // The engine may hold the same whole number as an int32 or as a double, so both forms are
    // read.
    if (q.isInt32()) {
      qos = static_cast<uint8_t>(q.toInt32());
    } else if (q.isDouble()) {
      double d = q.toDouble();
      // The bound lies just below the int64 maximum of about 9.22e18, because converting a double
      // outside that range to an integer is undefined in C++.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        qos = static_cast<uint8_t>(static_cast<int64_t>(d));
      }
    }
  }

  // Declared outside the block so that the waiting mark ends as soon as the send returns, before
  // the error is logged and turned into a script value.
  base::Error published;
  {
    // Waits for the broker until the publication is complete.
    jsbase::WaitingCall waiting(s.cx());
    published = st.mqtt_client->Publish(topic, qos, false, data);
  }
  if (auto e = published) {
    log.Errorf("脚本发送数据失败, bytes=%v, %+v", data, e.Text());
    return ReturnText(s, args, e.Text());
  }
  return true;
}

bool ReportCommand(JSvm::State& st, jsbase::Scope& s, JS::CallArgs& args) {
  JSContext* cx = s.cx();
  args.rval().setUndefined();
  logger::Logger log = logger::WithContext(st.driver_ctx);

  // An instance script names the table second; it only labels the error log below.
  const unsigned shift = st.instance ? 1 : 0;
  std::string table_arg;
  JS::RootedValue v(cx);
  if (st.instance) {
    v = args.get(1);
    if (!IsNullish(v)) table_arg = s.ToText(v);
  }
  // Every argument after the serial number moves by `shift`. For a table script the custom id,
  // state and result are at 1, 2 and 3; for an instance script they are at 2, 3 and 4.
  v = args.get(1 + shift);
  const std::string custom_id = s.ToText(v);
  const model::Device* device = nullptr;
  // The text is tried as a custom id first and then as a device id, so a script may pass either.
  // If one device's custom id equals another's device id, the custom id wins.
  if (st.model_client) device = st.model_client->GetDeviceByCustomId(custom_id);
  if (!device) {
    log.Warnf("上报指令执行结果, 未根据自定义设备标识 %s 找到设备", custom_id);
    if (st.model_client) device = st.model_client->GetDevice(custom_id);
    // A missing model client ends here too, since no device can be found without one. That is why
    // the code below uses st.model_client without another check.
    if (!device) {
      log.Errorf("上报指令执行结果, 未根据设备标识 %s 找到设备", custom_id);
      return ReturnError(
          s, args,
          base::Format("上报指令执行结果, 未根据自定义设备标识和设备编号 %s 找到对应设备",
                       custom_id));
    }
  }

  // The result is optional and becomes an empty text when missing, which keeps the word
  // "undefined" out of the reported description.
  v = args.get(3 + shift);
  const std::string result = IsNullish(v) ? std::string() : s.ToText(v);
  v = args.get(0);
  const std::string serial_no = s.ToText(v);
  v = args.get(2 + shift);
  const std::string state = s.ToText(v);
  log.Debugf("上报指令执行结果, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s", serial_no,
             custom_id, device->Id, state, result);

  sdk::driver::App* app = st.model_client->HostApp();
  base::Error err;
  if (app) {
    sdk::driver::entity::Log entry;
    entry.SerialNo = serial_no;
    entry.Status = state;
    entry.UnixTime = NowUnixMillis();
    entry.Desc = result;
    // A manager that does not answer must not hold the executor: the call gets what is left
    // of the script's time, or the link's own time-out when scripts have no limit.
    const auto left = jsbase::CallTimeLeft(cx);
    const auto link_timeout =
        std::chrono::duration_cast<base::Clock::duration>(sdk::driver::cfg.DriverGrpc.Timeout);
    // Time left for the script wins, then a positive link time-out; with neither, the call has no
    // deadline. The context starts from Background, so the end of the driver's context does not
    // cancel a report under way.
    auto [call_ctx, cancel] = left ? base::WithTimeout(base::Context::Background(), *left)
                              : link_timeout > base::Clock::duration::zero()
                                  ? base::WithTimeout(base::Context::Background(), link_timeout)
                                  : base::WithCancel(base::Context::Background());
    {
      jsbase::WaitingCall waiting(cx);
      err = app->RunLog(call_ctx, entry);
    }
    // Releases the call's context once RunLog has returned, whatever its outcome.
    cancel();
  } else {
    // A client without a host app sets an error here, so the function returns below and the
    // success path can use `app` without a check.
    err = base::NewError("驱动未启动, 无法上报指令执行结果");
  }
  if (err) {
    // On failure an instance script's own table argument labels the entry, and it may be empty; a
    // table's client supplies its table id. The success path asks the client which table the
    // device belongs to.
    if (app)
      app->LogError(st.instance ? table_arg : st.model_client->TableId(), device->Id, err.Text());
    utils::LogDetailError(
        st.driver_ctx, err,
        base::Format(
            "上报指令执行结果失败, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s, %+v",
            serial_no, custom_id, device->Id, state, result, err));
    // The script gets the failure as a returned Error object, not as an exception, so it goes on
    // running unless it checks the value.
    return ReturnError(s, args, err.Text());
  }
  // InstanceClient finds the table by the device's address, so this must be the object returned by
  // the lookup above; with a copy it would fall back to the device's own TableId.
  app->LogInfo(st.model_client->TableOf(*device), device->Id,
               base::Format("status = %s, %s", state, result));
  log.Infof("上报指令执行结果成功, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s",
            serial_no, custom_id, device->Id, state, result);
  return true;
}

}  // namespace

}  // namespace internal::services
