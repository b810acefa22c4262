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
#include <nlohmann/json.hpp>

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

constexpr const char* kParseHandle = "ParseHandle";
constexpr const char* kOnConnectHandle = "OnConnectHandle";
constexpr const char* kCommandHandle = "CommandHandle";
constexpr const char* kResponseHandle = "ResponseHandle";
// Where the handles and `jsClient` are kept, out of the script's reach.
constexpr std::string_view kPinPrefix = "jsvm:";
constexpr std::string_view kPinClient = "jsvm:client";

std::string PinKey(std::string_view name) { return std::string(kPinPrefix) + std::string(name); }

// Missing, undefined, NaN and null count as "no value".
bool IsNullish(JS::HandleValue v) {
  return v.isUndefined() || v.isNull() || (v.isNumber() && std::isnan(v.toNumber()));
}

std::string AsText(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The kind of a script value as the host sees it, for log lines.
std::string HostTypeName(jsbase::Scope& s, JS::HandleValue v) {
  if (v.isUndefined()) return "undefined";
  if (v.isNull()) return "null";
  if (v.isBoolean()) return "bool";
  if (v.isNumber()) {
    double d = v.toNumber();
    return std::isfinite(d) && std::trunc(d) == d ? "int64" : "float64";
  }
  if (v.isString()) return "string";
  if (v.isBigInt()) return "bigint";
  if (v.isSymbol()) return "symbol";
  JS::RootedObject obj(s.cx(), &v.toObject());
  if (JS::IsCallable(obj)) return "function";
  bool isArray = false;
  if (JS::IsArrayObject(s.cx(), obj, &isArray) && isArray) return "array";
  JS_ClearPendingException(s.cx());
  return "object";
}

base::Error GetHandle(jsbase::Scope& s, const char* name, JS::MutableHandleValue out) {
  out.setUndefined();
  return s.Pinned(PinKey(name), out) ? base::Error() : base::NewError("no handle");
}

// A new script Error object with `message`, returned to the script (not thrown).
bool ReturnError(jsbase::Scope& s, JS::CallArgs& args, const std::string& message) {
  JSContext* cx = s.cx();
  JS::RootedString msg(cx, s.NewString(message));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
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
  std::string vmId;
  base::Context driverCtx;
  // An instance script's VM: `reportCommand` takes the table id as its second argument.
  bool instance = false;
  MqttPublisher* mqttClient = nullptr;  // executor-confined (see JSvm::state_)
  ModelClient* modelClient = nullptr;   // executor-confined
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
  json::ReadPath path;
  if (!doc.is_array()) return fail(json::TypeError(doc, "[]*ParseResult", path));
  ParseResults out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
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

base::Result<ParseResults> DecodeParseResults(std::string_view jsonText) {
  auto doc = json::Parse(jsonText);
  if (!doc.ok()) return base::Errorf("unable to unmarshal into dst: %s", doc.error());
  return ParseResultsOf(*doc);
}

// ---- construction --------------------------------------------------------------------------

namespace {

// What tells a table's VM from the instance's: the owner named in the creation texts and
// the arguments of `reportCommand`.
struct Flavour {
  bool instance;
  const char* noParse;
  const char* noOnConnect;
  const char* noCommand;
  const char* noResponse;
};
constexpr Flavour kTableFlavour{false, "设备表=%s未找到数据处理函数 %s",
                                "设备表=%s,未配置连接时初始化函数", "设备表=%s未配置指令发送函数",
                                "设备表=%s未配置指令响应处理函数"};
constexpr Flavour kInstanceFlavour{true, "实例=%s未找到数据处理函数 %s",
                                   "实例=%s,未配置连接时初始化函数", "实例=%s未配置指令发送函数",
                                   "实例=%s未配置指令响应处理函数"};

}  // namespace

struct JSvmAccess {
  static base::Result<std::shared_ptr<JSvm>> NewBoundJsVM(const base::Context& ctx,
                                                          const std::string& id,
                                                          const std::string& script,
                                                          const jsbase::ExecutorPtr& executor,
                                                          const Flavour& flavour);
  // Binds both clients on the VM's executor, where the host functions that read them run.
  static void BindClients(JSvm& vm, MqttPublisher* mqttClient, ModelClient* modelClient);
};

base::Result<std::shared_ptr<JSvm>> NewModelJsVM(const base::Context& ctx, const std::string& id,
                                                 const std::string& script,
                                                 const jsbase::ExecutorPtr& executor) {
  return JSvmAccess::NewBoundJsVM(ctx, id, script, executor, kTableFlavour);
}

base::Result<std::shared_ptr<JSvm>> NewInstanceJsVM(const base::Context& ctx,
                                                    const std::string& instanceId,
                                                    const std::string& script,
                                                    const jsbase::ExecutorPtr& executor) {
  return JSvmAccess::NewBoundJsVM(ctx, instanceId, script, executor, kInstanceFlavour);
}

base::Result<std::shared_ptr<JSvm>> JSvmAccess::NewBoundJsVM(const base::Context& ctx,
                                                             const std::string& id,
                                                             const std::string& script,
                                                             const jsbase::ExecutorPtr& executor,
                                                             const Flavour& flavour) {
  base::Context driverCtx = logger::NewTableContext(ctx, id);
  logger::Logger log = logger::WithContext(driverCtx);
  log.Debugf("新建VM,表id=%s", id);

  std::shared_ptr<JSvm> jsvm(new JSvm());
  jsvm->vmId_ = id;
  jsvm->driverCtx_ = driverCtx;
  jsvm->state_ = std::make_shared<JSvm::State>();
  jsvm->state_->vmId = id;
  jsvm->state_->driverCtx = driverCtx;
  jsvm->state_->instance = flavour.instance;
  std::shared_ptr<JSvm::State> state = jsvm->state_;

  // Everything after the VM's own preparation runs on its executor in the same hop, so a
  // response VM (one per received response) pays a single hand-off.
  base::Error scriptErr;
  auto bind = [&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    auto scriptLog = std::make_shared<jsbase::log::Log>();
    scriptLog->options.Module = "脚本日志";
    scriptLog->options.Key = id;
    JS::RootedObject logObj(cx, jsbase::log::NewLogObject(cx, scriptLog));
    if (!logObj) return s.TakeError();
    JS::RootedValue logVal(cx, JS::ObjectValue(*logObj));
    if (auto e = s.SetGlobal("logger", logVal)) return e;

    JS::RootedValue ignored(cx);
    if (auto e = s.Eval(script, id, &ignored)) {
      return base::Errorf("脚本内容错误,请检查,%s", e);
    }

    struct Wanted {
      const char* name;
      bool* present;
    };
    const Wanted handlers[] = {{kParseHandle, &jsvm->hasParse_},
                               {kOnConnectHandle, &jsvm->hasOnConnect_},
                               {kCommandHandle, &jsvm->hasCommand_},
                               {kResponseHandle, &jsvm->hasResponse_}};
    for (const auto& h : handlers) {
      JS::RootedValue fn(cx);
      if (auto e = s.GetBinding(h.name, &fn)) return e;
      *h.present = fn.isObject() && JS::IsCallable(&fn.toObject());
      if (*h.present) {
        if (auto e = s.Pin(PinKey(h.name), fn)) return e;
      }
    }
    if (!jsvm->hasParse_) return base::Errorf(flavour.noParse, id, kParseHandle);
    if (!jsvm->hasOnConnect_) log.Infof(flavour.noOnConnect, id);
    if (!jsvm->hasCommand_) log.Warnf(flavour.noCommand, id);
    if (!jsvm->hasResponse_) log.Infof(flavour.noResponse, id);

    JS::RootedObject mqtt(cx, JS_NewPlainObject(cx));
    if (!mqtt) return base::Errorf("初始化脚本内置MQTT客户端对象失败(publish), %w", s.TakeError());
    if (auto e = s.DefineFunction(
            mqtt, "publish", 3,
            [state](jsbase::Scope& sc, JS::CallArgs& args) { return Publish(*state, sc, args); })) {
      return base::Errorf("初始化脚本内置MQTT客户端对象失败(publish), %w", e);
    }
    JS::RootedValue mqttVal(cx, JS::ObjectValue(*mqtt));
    if (auto e = s.SetGlobal("mqttClient", mqttVal)) {
      return base::Errorf("初始化脚本全局内置MQTT客户端对象失败(mqttClient), %w", e);
    }

    JS::RootedObject client(cx, JS_NewPlainObject(cx));
    if (!client) {
      return base::Errorf("初始化脚本内置平台客户端对象失败(reportCommand), %w", s.TakeError());
    }
    if (auto e = s.DefineFunction(client, "reportCommand", flavour.instance ? 5 : 4,
                                  [state](jsbase::Scope& sc, JS::CallArgs& args) {
                                    return ReportCommand(*state, sc, args);
                                  })) {
      return base::Errorf("初始化脚本内置平台客户端对象失败(reportCommand), %w", e);
    }
    JS::RootedValue clientVal(cx, JS::ObjectValue(*client));
    if (auto e = s.SetGlobal("client", clientVal)) {
      return base::Errorf("初始化脚本全局内置平台客户端对象失败(client), %w", e);
    }
    if (auto e = s.Pin(kPinClient, clientVal)) {
      return base::Errorf("初始化脚本全局内置平台客户端对象失败(client), %w", e);
    }
    return {};
  };

  auto vm = executor ? jsbase::GetVmCallbackOn(executor, bind) : jsbase::GetVmCallback(bind);
  if (!vm.ok()) return vm.error();
  jsvm->vm_ = std::move(*vm);
  return jsvm;
}

void JSvmAccess::BindClients(JSvm& vm, MqttPublisher* mqttClient, ModelClient* modelClient) {
  std::shared_ptr<JSvm::State> state = vm.state_;
  vm.vm_->executor().Run([&] {
    state->mqttClient = mqttClient;
    state->modelClient = modelClient;
  });
}

base::Result<std::shared_ptr<JSvm>> NewJsVMWithMqttClient(
    const base::Context& ctx, const std::string& id, const std::string& script,
    MqttPublisher* mqttClient, ModelClient* modelClient, const jsbase::ExecutorPtr& executor) {
  auto vm = NewModelJsVM(ctx, id, script, executor);
  if (!vm.ok()) return vm.error();
  JSvmAccess::BindClients(**vm, mqttClient, modelClient);
  return vm;
}

base::Result<std::shared_ptr<JSvm>> NewJsVMWithInstanceClient(
    const base::Context& ctx, const std::string& instanceId, const std::string& script,
    MqttPublisher* mqttClient, ModelClient* instanceClient, const jsbase::ExecutorPtr& executor) {
  auto vm = NewInstanceJsVM(ctx, instanceId, script, executor);
  if (!vm.ok()) return vm.error();
  JSvmAccess::BindClients(**vm, mqttClient, instanceClient);
  return vm;
}

base::Result<std::shared_ptr<JSvm>> NewDebugJsVM(const base::Context& ctx, jsbase::VmPtr vm,
                                                 const std::string& handler,
                                                 jsbase::HostFunction reportCommand) {
  const bool parse = handler == kParseHandle, command = handler == kCommandHandle;
  if (!parse && !command) return base::Errorf("未找到数据处理函数 %s", handler);
  std::shared_ptr<JSvm> jsvm(new JSvm());
  jsvm->vmId_ = "debug";
  jsvm->driverCtx_ = ctx;
  jsvm->state_ = std::make_shared<JSvm::State>();
  jsvm->state_->vmId = jsvm->vmId_;
  jsvm->state_->driverCtx = ctx;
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
    if (reportCommand) {
      if (auto e = s.DefineFunction(client, "reportCommand", 4, std::move(reportCommand))) return e;
    }
    JS::RootedValue clientVal(cx, JS::ObjectValue(*client));
    return s.Pin(kPinClient, clientVal);
  });
  if (err) return err;
  jsvm->hasParse_ = parse;
  jsvm->hasCommand_ = command;
  jsvm->vm_ = std::move(vm);
  return jsvm;
}

JSvm::~JSvm() = default;

bool JSvm::Interrupt(std::string text) { return vm_ && vm_->Interrupt(std::move(text)); }

// ---- handler calls -------------------------------------------------------------------------

base::Result<ParseResults> JSvm::parse(const std::string& topic, std::span<const uint8_t> payload) {
  if (!hasParse_) return base::Errorf("数据处理脚本为nil, vmId = %s", vmId_);
  std::string jsonText;
  std::optional<nlohmann::json> plain;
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
    if (IsNullish(result)) {
      return base::Errorf("数据处理脚本未返回有效数据, data = %s, result = %+v", AsText(payload),
                          s.ToText(result));
    }
    // Most results are plain data: their host form is built directly. The rest go through
    // their JSON text, which gives the same values and the conversion's own errors.
    if (auto doc = s.PlainToHost(result)) {
      plain = std::move(*doc);
      return {};
    }
    auto text = s.ToJson(result);
    if (!text.ok()) {
      return base::Errorf("数据处理脚本返回结果不正确, %s, %+v", AsText(payload),
                          base::Errorf("unable to marshal src: %s", text.error()));
    }
    if (text->empty()) {
      return base::Errorf("数据处理脚本返回结果不正确, %s, %+v", AsText(payload),
                          base::NewError("unable to marshal src: json: unsupported type"));
    }
    jsonText = std::move(*text);
    return {};
  });
  if (err) return err;
  // Decoded off the executor: the VM is free for the next call meanwhile.
  auto results = plain ? ParseResultsOf(*plain) : DecodeParseResults(jsonText);
  if (!results.ok()) {
    return base::Errorf("数据处理脚本返回结果不正确, %s, %+v", AsText(payload), results.error());
  }
  return results;
}

base::Error JSvm::onConnect(ModelClient* modelClient, MqttPublisher* mqttClient) {
  return vm_->Run([&](jsbase::Scope& s) -> base::Error {
    state_->modelClient = modelClient;
    state_->mqttClient = mqttClient;
    if (!hasOnConnect_) return base::NewError("未配置连接初始化脚本");
    JS::RootedValue fn(s.cx()), result(s.cx());
    if (auto e = GetHandle(s, kOnConnectHandle, &fn)) return e;
    if (auto e = s.Call(fn, JS::UndefinedHandleValue, JS::HandleValueArray::empty(), &result)) {
      return base::Errorf("连接时初始化运行错误, vmId=%s, err=%+v", vmId_, e);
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
    js::ESClass cls = js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) return s.TakeError();
    const bool isArray = cls == js::ESClass::Array;
    if ((isArray || cls == js::ESClass::Object) && !JS::IsCallable(obj)) {
      const char* failure =
          isArray ? "指令脚本返回数组转字节数组错误:%s" : "指令脚本返回对象转字节数组错误:%s";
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
  out.assign(bytes->begin(), bytes->end());
  return {};
}

}  // namespace

base::Result<CommandOutput> JSvm::command(const std::string& deviceId, const std::string& customId,
                                          const std::map<std::string, nlohmann::json>& op,
                                          const std::string& serialNo) {
  CommandOutput out;
  base::Error err = vm_->Run([&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    JS::RootedObject opObj(cx, JS_NewPlainObject(cx));
    if (!opObj) return s.TakeError();
    static constexpr std::pair<const char*, const char*> kOpKeys[] = {
        {"param", "name"}, {"tag", "tag"}, {"value", "value"}};
    for (const auto& [from, to] : kOpKeys) {
      auto it = op.find(from);
      if (it == op.end()) continue;
      JS::RootedValue v(cx);
      if (auto e = s.ToValue(jsbase::HostArg(std::in_place_type<nlohmann::json>, it->second), &v)) {
        return e;
      }
      if (!JS_SetProperty(cx, opObj, to, v)) return s.TakeError();
    }
    std::string topic;
    if (auto it = op.find("topic"); it != op.end() && it->second.is_string()) {
      topic = it->second.get<std::string>();
    }
    if (!hasCommand_) return base::NewError("未配置指令脚本");

    JS::RootedValue client(cx);
    if (!s.Pinned(kPinClient, &client)) return base::NewError("未找到client对象");
    JS::RootedValueArray<6> argv(cx);
    const std::pair<int, const std::string*> texts[] = {
        {0, &topic}, {1, &deviceId}, {4, &serialNo}, {5, &customId}};
    for (const auto& [i, text] : texts) {
      JSString* str = s.NewString(*text);
      if (!str) return s.TakeError();
      argv[i].setString(str);
    }
    argv[2].setObject(*opObj);
    argv[3].set(client);
    JS::RootedValue fn(cx), result(cx);
    if (auto e = GetHandle(s, kCommandHandle, &fn)) return e;
    if (auto e = s.Call(fn, JS::UndefinedHandleValue, argv, &result)) {
      return base::Errorf("执行指令脚本失败, %+v", e);
    }
    logger::Default().Debugf("指令脚本执行结果, device=%s, op=%+v, result=%+v", deviceId,
                             utils::PlainText({nlohmann::json(op)}), s.ToText(result));

    if (result.isUndefined() || result.isNull()) return base::NewError("result.ToObject失败");
    JS::RootedObject obj(cx, JS::ToObject(cx, result));
    if (!obj) return s.TakeError();

    bool has = false;
    if (!JS_HasProperty(cx, obj, "sendTopic", &has)) return s.TakeError();
    if (!has) return base::NewError("sendTopic返回值为nil");
    JS::RootedValue sendTopic(cx);
    if (!JS_GetProperty(cx, obj, "sendTopic", &sendTopic)) return s.TakeError();
    if (!sendTopic.isString()) {
      return base::Errorf("sendTopic返回值类型不正确, 只支持字符串, 实际类型: %s",
                          HostTypeName(s, sendTopic));
    }
    out.sendTopic = s.ToText(sendTopic);

    if (!JS_HasProperty(cx, obj, "sendData", &has)) return s.TakeError();
    if (!has) return base::NewError("sendData返回值为nil");
    JS::RootedValue sendData(cx);
    if (!JS_GetProperty(cx, obj, "sendData", &sendData)) return s.TakeError();
    if (auto e = SendDataBytes(s, sendData, out.sendData)) return e;

    if (!JS_HasProperty(cx, obj, "result", &has)) return s.TakeError();
    if (has) {
      JS::RootedValue res(cx);
      if (!JS_GetProperty(cx, obj, "result", &res)) return s.TakeError();
      if (!res.isString()) return base::NewError("执行指令脚本失败,result应为字符串");
      out.result = s.ToText(res);
    }
    return {};
  });
  if (err) return err;
  return out;
}

base::Error JSvm::response(const std::string& topic, std::span<const uint8_t> payload) {
  if (!hasResponse_) return base::Errorf("数据处理脚本为nil, vmId = %s", vmId_);
  std::string serialNo;
  ModelClient* modelClient = nullptr;
  base::Error err = vm_->Run([&](jsbase::Scope& s) -> base::Error {
    JSContext* cx = s.cx();
    JS::RootedValueArray<3> argv(cx);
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
    logger::WithContext(driverCtx_).Infof("收到指令响应处理结果:%v", s.ToText(result));
    if (!result.isString()) return base::NewError("收到指令响应处理结果非字符串");
    serialNo = s.ToText(result);
    modelClient = state_->modelClient;
    return {};
  });
  if (err) return err;
  if (modelClient) modelClient->ResponseArrived(serialNo);
  return {};
}

// ---- host functions ------------------------------------------------------------------------

namespace {

bool Publish(JSvm::State& st, jsbase::Scope& s, JS::CallArgs& args) {
  JSContext* cx = s.cx();
  args.rval().setUndefined();
  if (!st.mqttClient) return ReturnText(s, args, "mqttClient为nil");
  logger::Logger log = logger::WithContext(st.driverCtx);

  JS::RootedValue topicVal(cx, args.get(0));
  if (IsNullish(topicVal)) {
    log.Errorf("脚本发送topic为空");
    return ReturnText(s, args, "发送topic不能为空");
  }
  if (!topicVal.isString()) {
    log.Errorf("发送topic类型不正确, 只支持字符串, 实际发送类型: %s", HostTypeName(s, topicVal));
    return ReturnText(s, args, "发送topic类型不正确, 只支持字符串");
  }
  std::string topic = s.ToText(topicVal);

  JS::RootedValue dataVal(cx, args.get(1));
  if (IsNullish(dataVal)) {
    log.Errorf("脚本发送数据, 发送内容为空");
    return ReturnText(s, args, "发送内容不能为空");
  }
  auto view = jsbase::BufferToBytes(s, dataVal);
  if (!view.ok()) {
    log.Errorf("发送数据类型不正确, 只支持发送字节数组, 实际发送类型: %s",
               HostTypeName(s, dataVal));
    return ReturnText(s, args, "发送数据类型不正确, 只支持发送字节数组");
  }
  // Copied: the view is only valid until the engine runs again.
  std::vector<uint8_t> data(view->begin(), view->end());
  log.Debugf("脚本发送数据,topic=%s, data=%v", topic, data);

  uint8_t qos = 0;
  JS::RootedValue options(cx, args.get(2));
  if (options.isObject()) {
    JS::RootedObject opts(cx, &options.toObject());
    JS::RootedValue q(cx);
    if (!JS_GetProperty(cx, opts, "qos", &q)) return false;
    if (q.isInt32()) {
      qos = static_cast<uint8_t>(q.toInt32());
    } else if (q.isDouble()) {
      double d = q.toDouble();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        qos = static_cast<uint8_t>(static_cast<int64_t>(d));
      }
    }
  }

  if (auto e = st.mqttClient->Publish(topic, qos, false, data)) {
    log.Errorf("脚本发送数据失败, bytes=%v, %+v", data, e.Text());
    return ReturnText(s, args, e.Text());
  }
  return true;
}

bool ReportCommand(JSvm::State& st, jsbase::Scope& s, JS::CallArgs& args) {
  JSContext* cx = s.cx();
  args.rval().setUndefined();
  logger::Logger log = logger::WithContext(st.driverCtx);

  // An instance script names the table second; it only labels the error log below.
  const unsigned shift = st.instance ? 1 : 0;
  std::string tableArg;
  JS::RootedValue v(cx);
  if (st.instance) {
    v = args.get(1);
    if (!IsNullish(v)) tableArg = s.ToText(v);
  }
  v = args.get(1 + shift);
  const std::string customId = s.ToText(v);
  const model::Device* device = nullptr;
  if (st.modelClient) device = st.modelClient->GetDeviceByCustomId(customId);
  if (!device) {
    log.Warnf("上报指令执行结果, 未根据自定义设备标识 %s 找到设备", customId);
    if (st.modelClient) device = st.modelClient->GetDevice(customId);
    if (!device) {
      log.Errorf("上报指令执行结果, 未根据设备标识 %s 找到设备", customId);
      return ReturnError(
          s, args,
          base::Format("上报指令执行结果, 未根据自定义设备标识和设备编号 %s 找到对应设备",
                       customId));
    }
  }

  v = args.get(3 + shift);
  const std::string result = IsNullish(v) ? std::string() : s.ToText(v);
  v = args.get(0);
  const std::string serialNo = s.ToText(v);
  v = args.get(2 + shift);
  const std::string state = s.ToText(v);
  log.Debugf("上报指令执行结果, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s", serialNo,
             customId, device->Id, state, result);

  sdk::driver::App* app = st.modelClient->HostApp();
  base::Error err;
  if (app) {
    sdk::driver::entity::Log entry;
    entry.SerialNo = serialNo;
    entry.Status = state;
    entry.UnixTime = NowUnixMillis();
    entry.Desc = result;
    // A manager that does not answer must not hold the executor: the call gets what is left
    // of the script's time, or the link's own time-out when scripts have no limit.
    const auto left = jsbase::CallTimeLeft(cx);
    const auto linkTimeout =
        std::chrono::duration_cast<base::Clock::duration>(sdk::driver::Cfg.DriverGrpc.Timeout);
    auto [callCtx, cancel] = left ? base::WithTimeout(base::Context::Background(), *left)
                             : linkTimeout > base::Clock::duration::zero()
                                 ? base::WithTimeout(base::Context::Background(), linkTimeout)
                                 : base::WithCancel(base::Context::Background());
    err = app->RunLog(callCtx, entry);
    cancel();
  } else {
    err = base::NewError("驱动未启动, 无法上报指令执行结果");
  }
  if (err) {
    if (app)
      app->LogError(st.instance ? tableArg : st.modelClient->TableId(), device->Id, err.Text());
    utils::LogDetailError(
        st.driverCtx, err,
        base::Format(
            "上报指令执行结果失败, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s, %+v",
            serialNo, customId, device->Id, state, result, err));
    return ReturnError(s, args, err.Text());
  }
  app->LogInfo(st.modelClient->TableOf(*device), device->Id,
               base::Format("status = %s, %s", state, result));
  log.Infof("上报指令执行结果成功, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s",
            serialNo, customId, device->Id, state, result);
  return true;
}

}  // namespace

}  // namespace internal::services
