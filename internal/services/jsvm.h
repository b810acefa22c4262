// The model script binding: a table's user script in a script VM of its own, with the four
// calls the connector makes on it (parse a message, the on-connect hook, turn a command into
// a publication, match a command response) and the two host objects scripts call back
// through (`mqttClient.publish`, `client.reportCommand`).
//
//   auto vm = NewJsVMWithMqttClient(ctx, table.Id, script, &publisher, &model_client, exec);
//   auto results = vm.value()->parse(topic, payload);
//
// One call at a time per JSvm: every call runs on the VM's executor, whose queue is the
// VM's lock (a call waits for its turn). `publish` and `reportCommand` run inside a handler
// call, on the executor thread, and take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "internal/model/config.h"
#include "jsbase/runtime.h"
#include "json/decode.h"
#include "json/fmt.h"
#include "sdk/driver/driver.h"

namespace internal::services {

// What `mqttClient.publish` needs of the model client's MQTT connection.
class MqttPublisher {
 public:
  virtual ~MqttPublisher() = default;
  // Publishes and waits, with no time limit, until the client reports completion. Called on
  // the VM's executor thread inside a handler call: the completion must not depend on that
  // executor (a client thread that delivers completions must not itself wait for a VM on
  // the same executor, or both wait for good).
  virtual base::Error Publish(const std::string& topic, uint8_t qos, bool retained,
                              std::span<const uint8_t> payload) = 0;
};

// What the binding needs of the model client that owns the devices.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Index look-ups; nullptr when not found. The devices live as long as the client.
  virtual const model::Device* GetDevice(const std::string& id) const = 0;
  virtual const model::Device* GetDeviceByCustomId(const std::string& custom_id) const = 0;
  // The model's table id.
  virtual std::string TableId() const = 0;
  // The table a device found through this client belongs to, for the driver logs about it.
  virtual std::string TableOf(const model::Device& device) const { return device.TableId; }
  // The host services the command logs go through; nullptr while the driver has none.
  virtual sdk::driver::App* HostApp() const = 0;
  // Removes `serial_no` from the awaited responses; a number nobody waits for is no error.
  virtual void ResponseArrived(const std::string& serial_no) = 0;
};

// One element of the parse handler's result.
struct ParseResult {
  std::string ID;
  std::string CID;
  int64_t Time = 0;
  std::map<std::string, nlohmann::json> Values;
};
constexpr auto DescribeFields(const ParseResult*) {
  return std::make_tuple(base::Field("ID", "id", &ParseResult::ID, base::kOmitEmpty),
                         base::Field("CID", "cid", &ParseResult::CID, base::kOmitEmpty),
                         base::Field("Time", "time", &ParseResult::Time, base::kOmitEmpty),
                         base::Field("Values", "values", &ParseResult::Values, base::kOmitEmpty));
}
// Decoding names the record in its error texts.
base::Error JsonRead(const nlohmann::json& j, ParseResult& out, json::ReadPath& path);

// A null element of the script's array stays an absent entry.
using ParseResults = std::vector<std::optional<ParseResult>>;

// The script's result as a list of ParseResult through its JSON form; the error is the
// conversion's ("unable to unmarshal into dst: ...").
base::Result<ParseResults> DecodeParseResults(std::string_view json_text);

// The script's result read straight from the engine's values, inside a call on the VM: the list
// DecodeParseResults gives for the result's JSON text, built without the text. Nullopt when the
// result is not plain data (see jsbase::Scope::PlainToHost) or does not convert cleanly: the
// caller then takes the JSON text, which gives those values and the conversion's error texts.
std::optional<ParseResults> PlainParseResults(jsbase::Scope& s, JS::HandleValue result);

struct CommandOutput {
  std::string send_topic;
  std::vector<uint8_t> send_data;
  std::string result;  // may be empty
};

class JSvm {
 public:
  ~JSvm();
  JSvm(const JSvm&) = delete;
  JSvm& operator=(const JSvm&) = delete;

  base::Result<ParseResults> Parse(const std::string& topic, std::span<const uint8_t> payload);
  // Binds both to this JSvm (they replace the previous ones, and must outlive it or the next
  // OnConnect), then runs OnConnectHandle.
  base::Error OnConnect(ModelClient* model_client, MqttPublisher* mqtt_client);
  base::Result<CommandOutput> Command(const std::string& device_id, const std::string& custom_id,
                                      const std::map<std::string, nlohmann::json>& op,
                                      const std::string& serial_no);
  base::Error Response(const std::string& topic, std::span<const uint8_t> payload);

  // From any thread: stops the handler running in this VM right now (its call returns an
  // error with `text`); the JSvm stays usable. False when no call was running.
  bool Interrupt(std::string text);

  const std::string& VmId() const { return vm_id_; }
  const jsbase::VmPtr& vm() const { return vm_; }

  // What the host functions share with their JSvm (defined in jsvm.cc).
  struct State;

 private:
  friend struct JSvmAccess;
  friend base::Result<std::shared_ptr<JSvm>> NewModelJsVM(const base::Context&, const std::string&,
                                                          const std::string&,
                                                          const jsbase::ExecutorPtr&);
  friend base::Result<std::shared_ptr<JSvm>> NewJsVMWithMqttClient(const base::Context&,
                                                                   const std::string&,
                                                                   const std::string&,
                                                                   MqttPublisher*, ModelClient*,
                                                                   const jsbase::ExecutorPtr&);
  friend base::Result<std::shared_ptr<JSvm>> NewDebugJsVM(const base::Context&, jsbase::VmPtr,
                                                          const std::string&, jsbase::HostFunction);
  JSvm() = default;

  std::string vm_id_;
  base::Context driver_ctx_;
  // The fields the host functions read; shared with them, written and read only inside
  // calls on the VM's executor (the executor's queue guards them).
  std::shared_ptr<State> state_;
  bool has_parse_ = false, has_on_connect_ = false, has_command_ = false, has_response_ = false;
  jsbase::VmPtr vm_;  // last: released first, on its executor
};

// A bound VM for the table (or response) `id` with no MQTT client and no model client.
// `executor` is where the VM lives: a parse worker's own executor, or nullptr for the shared
// pool (command, response and debug VMs).
base::Result<std::shared_ptr<JSvm>> NewModelJsVM(const base::Context& ctx, const std::string& id,
                                                 const std::string& script,
                                                 const jsbase::ExecutorPtr& executor = nullptr);
// The same, bound from the start to the MQTT connection and the model client (both must
// outlive the JSvm).
base::Result<std::shared_ptr<JSvm>> NewJsVMWithMqttClient(
    const base::Context& ctx, const std::string& id, const std::string& script,
    MqttPublisher* mqtt_client, ModelClient* model_client,
    const jsbase::ExecutorPtr& executor = nullptr);

// One response message in a VM of its own (it lives for this message only): the VM is made
// on a shared executor, bound, runs ResponseHandle and is dropped in one hand-off to that
// executor, instead of one for each step; on `executor` itself when called on its thread (a
// call that PostShortCall started), with no hand-off at all. Errors are those of Response,
// or the VM's creation wrapped as "创建脚本执行器失败, %+v".
base::Error RespondInFreshVm(const base::Context& ctx, const std::string& vm_id,
                             const std::string& script, MqttPublisher* mqtt_client,
                             ModelClient* model_client, const std::string& topic,
                             std::span<const uint8_t> payload,
                             const jsbase::ExecutorPtr& executor = nullptr);

// The instance-wide script's VM: as NewModelJsVM, with the instance id in place of the table
// id, the instance's texts, and `reportCommand(serialNo, tableId, customId, state, result)`.
// Its ResponseHandle is looked up but nothing calls it.
base::Result<std::shared_ptr<JSvm>> NewInstanceJsVM(const base::Context& ctx,
                                                    const std::string& instance_id,
                                                    const std::string& script,
                                                    const jsbase::ExecutorPtr& executor = nullptr);
// The same, bound from the start to the MQTT connection and the instance client, whose
// look-ups search every table it serves.
base::Result<std::shared_ptr<JSvm>> NewJsVMWithInstanceClient(
    const base::Context& ctx, const std::string& instance_id, const std::string& script,
    MqttPublisher* mqtt_client, ModelClient* instance_client,
    const jsbase::ExecutorPtr& executor = nullptr);

// A JSvm over a script-debugging VM whose script has already run: it binds only `handler`
// (ParseHandle or CommandHandle) and adds no globals. CommandHandle's `client` argument is a
// plain object whose one function, `reportCommand`, is the given host function. Fails with
// "未找到数据处理函数 %s" when the handler is not a function.
base::Result<std::shared_ptr<JSvm>> NewDebugJsVM(const base::Context& ctx, jsbase::VmPtr vm,
                                                 const std::string& handler,
                                                 jsbase::HostFunction report_command);

}  // namespace internal::services
