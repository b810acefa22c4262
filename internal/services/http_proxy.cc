// Script debugging through the HTTP proxy: "debugParse" and "debugCommand" run a user's script
// on a sample in a VM of the request's own, whose console and logger are captured for the
// answer. Nothing is published, awaited or reported to the platform.
#include <js/Array.h>
#include <js/Class.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/experimental/TypedData.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "internal/model/config.h"
#include "internal/model/debug.h"
#include "internal/services/driver.h"
#include "internal/services/jsvm.h"
#include "internal/services/table_client.h"
#include "jsbase/jsbase.h"
#include "json/decode.h"
#include "json/raw.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "utils/debug_log.h"
#include "utils/valid_debug_parse_ret.h"

namespace internal::services {

namespace entity = sdk::driver::entity;

namespace {

using namespace std::chrono_literals;

constexpr const char* kParseHandle = "ParseHandle";
constexpr const char* kCommandHandle = "CommandHandle";
// Why a debug script stopped when its request ran out of time.
constexpr const char* kInterrupted = "调试请求超时, 脚本执行被中断";

// ---- answers -------------------------------------------------------------------------------

struct DebugParseResult {
  std::vector<utils::Syslog> Logs;
  ParseResults Value;
  std::optional<utils::ValueValidRet> ValueValid;  // absent when the check could not run
};
constexpr auto DescribeFields(const DebugParseResult*) {
  using R = DebugParseResult;
  return std::make_tuple(base::Field("Logs", "logs", &R::Logs),
                         base::Field("Value", "value", &R::Value),
                         base::Field("ValueValid", "valueValid", &R::ValueValid, base::kOmitEmpty));
}

struct DebugCmdValue {
  std::string SendTopic;
  std::string SendData;  // the send data taken as text
};
constexpr auto DescribeFields(const DebugCmdValue*) {
  return std::make_tuple(base::Field("SendTopic", "sendTopic", &DebugCmdValue::SendTopic),
                         base::Field("SendData", "sendData", &DebugCmdValue::SendData));
}

struct DebugCmdResult {
  std::vector<utils::Syslog> Logs;
  DebugCmdValue Value;
};
constexpr auto DescribeFields(const DebugCmdResult*) {
  return std::make_tuple(base::Field("Logs", "logs", &DebugCmdResult::Logs),
                         base::Field("Value", "value", &DebugCmdResult::Value));
}

// The answer keeps the record's member order, which an nlohmann object would sort.
template <class Record>
base::Result<entity::Any> Answer(const Record& record) {
  auto text = json::Marshal(record);
  if (!text.ok()) return text.error();
  return json::RawJson(*text);
}

// ---- interruption --------------------------------------------------------------------------

// Interrupts the request's script once the request's context is done: a script that never
// returns would otherwise hold the request, and the shared executor its VM lives on, for
// good. The interruption is asked again until the request is over, since a call queued
// behind another one on the same executor is not running yet when the context ends.
class ScriptWatch {
 public:
  explicit ScriptWatch(const base::Context& ctx) {
    on_done_ = ctx.OnDone([this] {
      // On the context's timer thread, which must not wait: the asking runs on a thread of
      // its own, started only for a request that runs out of time.
      std::lock_guard lock(mu_);
      thread_ = std::jthread([this](std::stop_token st) { InterruptUntilStopped(st); });
    });
  }
  // The watch outlives the request's other holders of the VM (see DebugRun), so the VM is
  // released here, on the request's thread, never on the asking thread.
  ~ScriptWatch() {
    on_done_.Reset();  // waits for a running callback; none runs afterwards
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  ScriptWatch(const ScriptWatch&) = delete;
  ScriptWatch& operator=(const ScriptWatch&) = delete;

  // The VM whose calls are interrupted from now on.
  void Watch(const jsbase::VmPtr& vm) {
    std::lock_guard lock(mu_);
    vm_ = vm;
  }

 private:
  void InterruptUntilStopped(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (vm_) vm_->Interrupt(kInterrupted);
      cv_.wait_for(lock, st, 20ms, [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  jsbase::VmPtr vm_;     // guarded by mu_
  std::jthread thread_;  // set under mu_ by the callback; joined after on_done_ is reset
  base::DoneCallback on_done_;
};

// ---- captured console and logger -----------------------------------------------------------

bool IsNullish(JS::HandleValue v) {
  return v.isUndefined() || v.isNull() || (v.isNumber() && std::isnan(v.toNumber()));
}

// A bound on what one logged value may expand to: a cyclic or deeply shared object would
// otherwise recurse without end. What lies beyond is shown by its text form.
struct ExpandBudget {
  int values = 10000;
  static constexpr int kMaxDepth = 64;
};

// A script value as the host value whose default text form the captured line shows. False
// when the engine failed (an exception or a stop is pending and must reach the script).
bool ToLogValue(jsbase::Scope& s, JS::HandleValue v, ExpandBudget& budget, int depth,
                nlohmann::json& out) {
  JSContext* cx = s.cx();
  if (v.isNullOrUndefined()) {
    out = nullptr;
    return true;
  }
  if (v.isBoolean()) {
    out = v.toBoolean();
    return true;
  }
  if (v.isNumber()) {
    out = v.toNumber();
    return true;
  }
  if (!v.isObject() || --budget.values < 0 || depth >= ExpandBudget::kMaxDepth) {
    out = s.ToText(v);
    return true;
  }
  JS::RootedObject obj(cx, &v.toObject());
  {
    size_t length = 0;
    bool shared = false;
    uint8_t* data = nullptr;
    if (JS_GetObjectAsUint8Array(obj, &length, &shared, &data)) {
      out = nlohmann::json::binary(std::vector<uint8_t>(data, data + length));
      return true;
    }
  }
  if (JS::IsCallable(obj)) {
    out = s.ToText(v);
    return true;
  }
  js::ESClass cls = js::ESClass::Other;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
  if (cls == js::ESClass::Date) {
    out = s.ToText(v);
    return true;
  }
  if (cls == js::ESClass::Array) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return false;
    out = nlohmann::json::array();
    JS::RootedValue item(cx);
    for (uint32_t i = 0; i < length; ++i) {
      if (!JS_GetElement(cx, obj, i, &item)) return false;
      nlohmann::json host;
      if (!ToLogValue(s, item, budget, depth + 1, host)) return false;
      out.push_back(std::move(host));
    }
    return true;
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  out = nlohmann::json::object();
  JS::RootedValue key(cx), member(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    if (!JS_IdToValue(cx, ids[i], &key) || !JS_GetPropertyById(cx, obj, ids[i], &member)) {
      return false;
    }
    nlohmann::json host;
    if (!ToLogValue(s, member, budget, depth + 1, host)) return false;
    out[s.ToText(key)] = std::move(host);
  }
  return true;
}

using Append = void (utils::Log::*)(const std::vector<nlohmann::json>&);

jsbase::HostFunction Capture(std::shared_ptr<utils::Log> log, Append append) {
  return [log = std::move(log), append](jsbase::Scope& s, JS::CallArgs& args) {
    std::vector<nlohmann::json> values(args.length());
    ExpandBudget budget;
    JS::RootedValue v(s.cx());
    for (unsigned i = 0; i < args.length(); ++i) {
      v = args[i];
      if (!ToLogValue(s, v, budget, 0, values[i])) return false;
    }
    ((*log).*append)(values);
    args.rval().setUndefined();
    return true;
  };
}

// `reportCommand` of the `client` argument in a debug run: the platform hears nothing; the
// call becomes a captured line, so the user sees what the script would report.
jsbase::HostFunction CaptureReportCommand(std::shared_ptr<utils::Log> log) {
  return [log = std::move(log)](jsbase::Scope& s, JS::CallArgs& args) {
    JS::RootedValue v(s.cx());
    auto text = [&](unsigned i) {
      v = args.get(i);
      return s.ToText(v);
    };
    const std::string serial_no = text(0), custom_id = text(1), state = text(2);
    v = args.get(3);
    std::string result;
    if (!IsNullish(v)) {
      nlohmann::json value;
      ExpandBudget budget;
      if (!ToLogValue(s, v, budget, 0, value)) return false;
      result = utils::PlainText({value});
    }
    log->Info({base::Format(
        "上报指令执行结果(调试, 未上报平台), 流水号=%s, customId=%s, state=%s, result=%s",
        serial_no, custom_id, state, result)});
    args.rval().setUndefined();
    return true;
  };
}

struct CaptureMethod {
  const char* name;
  Append append;
};

base::Error SetCaptureObject(jsbase::Scope& s, const char* global,
                             std::initializer_list<CaptureMethod> methods,
                             const std::shared_ptr<utils::Log>& log) {
  JSContext* cx = s.cx();
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return s.TakeError();
  for (const auto& m : methods) {
    if (auto e = s.DefineFunction(obj, m.name, 0, Capture(log, m.append))) return e;
  }
  JS::RootedValue value(cx, JS::ObjectValue(*obj));
  return s.SetGlobal(global, value);
}

// A VM for one debug request with the script's top-level code run: `console` with only
// `log` and `error`, `logger` with its eight level functions, both writing to `log`; no
// `mqttClient` and no `client`. It lives on the shared executor pool, never beside a parse
// worker.
base::Result<jsbase::VmPtr> GetDebugVm(const std::shared_ptr<utils::Log>& log,
                                       const std::string& script, ScriptWatch& watch) {
  auto vm = jsbase::GetVmCallback([&](jsbase::Scope& s) -> base::Error {
    using L = utils::Log;
    if (auto e = SetCaptureObject(s, "console", {{"log", &L::Info}, {"error", &L::Error}}, log)) {
      return e;
    }
    return SetCaptureObject(s, "logger",
                            {{"Debug", &L::Debug},
                             {"Info", &L::Info},
                             {"Warn", &L::Warn},
                             {"Error", &L::Error},
                             {"debug", &L::Debug},
                             {"info", &L::Info},
                             {"warn", &L::Warn},
                             {"error", &L::Error}},
                            log);
  });
  if (!vm.ok()) return vm.error();
  // The top-level code runs apart from the VM's making, so that the watch can stop it.
  watch.Watch(*vm);
  base::Error err = (*vm)->Run([&](jsbase::Scope& s) -> base::Error {
    JS::RootedValue ignored(s.cx());
    return s.Eval(script, "debug", &ignored);
  });
  if (err) return base::Errorf("脚本内容错误,请检查,%s", err);
  return vm;
}

// One debug request's script: its captured lines, its VM bound to one handler, and the
// watch that stops it when the request expires.
class DebugRun {
 public:
  explicit DebugRun(const base::Context& ctx) : ctx_(ctx), watch_(ctx) {}

  // Makes the VM with `javascript` (the default script when empty) and binds `handler`.
  base::Error Bind(const std::string& javascript, const char* handler) {
    // Ended before its VM was made (its stream closed, its time ran out): not worth one.
    if (ctx_.Done()) return ctx_.Err();
    static const std::string kDefault(model::kDefaultScript);
    auto vm = GetDebugVm(log_, javascript.empty() ? kDefault : javascript, watch_);
    if (!vm.ok()) return vm.error();
    auto jsvm = NewDebugJsVM(ctx_, *vm, handler,
                             handler == kCommandHandle ? CaptureReportCommand(log_) : nullptr);
    if (!jsvm.ok()) return jsvm.error();
    jsvm_ = std::move(*jsvm);
    return {};
  }
  JSvm& Jsvm() const { return *jsvm_; }
  std::vector<utils::Syslog> Logs() const { return log_->Logs(); }

 private:
  base::Context ctx_;
  std::shared_ptr<utils::Log> log_ = std::make_shared<utils::Log>();
  ScriptWatch watch_;  // before jsvm_: destroyed after it
  std::shared_ptr<JSvm> jsvm_;
};

// ---- the two requests ----------------------------------------------------------------------

base::Result<entity::Any> DebugParse(const base::Context& ctx, const std::string& body) {
  model::DebugParseReq req;
  if (json::Unmarshal(body, req)) return base::NewError("解析请求内容失败");

  DebugRun run(ctx);
  if (auto e = run.Bind(req.Javascript, kParseHandle)) return e;

  const auto* bytes = reinterpret_cast<const uint8_t*>(req.Payload.data());
  auto results = run.Jsvm().Parse(req.Topic, std::span<const uint8_t>(bytes, req.Payload.size()));
  if (!results.ok()) return base::Errorf("执行解析函数失败:%s", results.error());

  DebugParseResult answer;
  answer.Value = std::move(*results);
  auto valid = utils::ValidDebugParseRet(answer.Value);
  if (valid.ok()) {
    answer.ValueValid = std::move(*valid);
  } else {
    logger::WithContext(ctx).Errorf("验证结果错误:%s", valid.error());
  }
  answer.Logs = run.Logs();
  return Answer(answer);
}

base::Result<entity::Any> DebugCommand(const base::Context& ctx, const MqttClientDriver& driver,
                                       const std::string& body) {
  model::DebugCommandReq req;
  if (json::Unmarshal(body, req)) return base::NewError("解析请求内容失败");

  DebugRun run(ctx);
  if (auto e = run.Bind(req.Javascript, kCommandHandle)) return e;

  const std::string& device_id = req.Command.TableData;
  if (req.Command.Ops.empty()) return base::Errorf("下发指令: op类型错误: %s", device_id);
  std::map<std::string, nlohmann::json> op = req.Command.Ops.front();
  auto param = op.find("param");
  if (param == op.end()) return base::Errorf("下发指令: command未包含ops: %s", device_id);
  if (param->second.is_string()) {
    auto p = req.Command.Params.find(param->second.get<std::string>());
    if (p != req.Command.Params.end()) op["value"] = p->second;
  }

  // The client is held while its device record is read: the record lives as long as it.
  std::shared_ptr<TableClient> owner;
  const model::Device* device = nullptr;
  for (const auto& client : driver.TableClients()) {
    if ((device = client->GetDevice(device_id))) {
      owner = client;
      break;
    }
  }
  if (!device) return base::Errorf("下发指令: 设备不存在: %s", device_id);

  auto out = run.Jsvm().Command(device_id, device->Config.Settings.CustomId, op, "");
  if (!out.ok()) return base::Errorf("执行指令脚本失败, %+v", out.error());

  DebugCmdResult answer;
  answer.Value.SendTopic = out->send_topic;
  answer.Value.SendData.assign(out->send_data.begin(), out->send_data.end());
  answer.Logs = run.Logs();
  return Answer(answer);
}

}  // namespace

base::Result<entity::Any> MqttClientDriver::HttpProxy(const base::Context& ctx, sdk::driver::App&,
                                                      const std::string& type,
                                                      const sdk::driver::Header&,
                                                      const std::string& body) {
  if (type == "debugParse") return DebugParse(ctx, body);
  if (type == "debugCommand") return DebugCommand(ctx, *this, body);
  return base::NewError("未知的请求类型,目前支持的请求类型:debugParse,debugCommand");
}

}  // namespace internal::services
