/*
 * Fills in device configuration from the more general level down: instance to table, then table to
 * device. The more specific level wins, and a blank text setting counts as not set.
 * MergeInstAndTableConfig and MergeConfig return changed copies, while InstanceConfigDefaultVault
 * edits its argument in place. Instance tags and commands reach the devices only when the table
 * given to MergeConfig has already been through MergeInstAndTableConfig.
 */
#include "internal/model/config.h"

#include <set>
#include <unordered_set>

#include "logger/logger.h"

namespace internal::model {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  // Blank input has no first character to keep; without this return, substr would throw.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

bool AbsentOrBlank(const std::optional<std::string>& s) { return !s || IsBlank(*s); }

// All of `own` in order (duplicates kept), then each of `inherited` whose key is not yet
// taken; `inherited` unchanged when `own` is empty.
template <class T, class KeyFn>
std::vector<T> MergeByKey(const std::vector<T>& own, const std::vector<T>& inherited, KeyFn key) {
  // With own keys a, a and inherited a, b, b the result is a, a, b. Inherited duplicates survive
  // only through this early return.
  if (own.empty()) return inherited;
  std::vector<T> out = own;
  std::unordered_set<std::string> taken;
  for (const auto& x : own) taken.insert(key(x));
  for (const auto& x : inherited) {
    if (taken.insert(key(x)).second) out.push_back(x);
  }
  return out;
}

const auto kTagKey = [](const Tag& t) { return t.ID; };
const auto kCommandKey = [](const TableCommand& c) { return c.Name; };

}  // namespace

// Used by MergeInstAndTableConfig when neither table nor instance has a script.
const std::string_view kDefaultScript = R"js(// 解析接收数据
function ParseHandle(topic, package) {
  // 解析数据
  // {"id":"node01","values":{"d1":100},"time":1697075971000}
  let msg = JSON.parse(package.toString());
  return [{
    id: msg.id,
    values: msg.values,
    time: msg.time ? msg.time : null,
  }];
}

// 构建发送数据
function CommandHandle(topic, id, op) {
  console.log(topic);
  console.log(id);
  console.log(JSON.stringify(op));
  let sendTopic = topic;
  let text = JSON.stringify([{ "abc": op.value }]);
  console.log(text);
  let sendData = Buffer.from(text);
  return { sendTopic, sendData };
}
)js";

void InstanceConfigDefaultVault(InstanceConfig& config) {
  Settings& s = config.Device.Settings;
  if (!s.UseNodeTopic) s.UseNodeTopic = false;
  if (!s.OnlyUseInstanceTopic) s.OnlyUseInstanceTopic = false;
  if (!s.SslSecure) s.SslSecure = false;
  if (!s.Qos) s.Qos = 0.0;
  // Ssl is text, so its default is the word "false" rather than a boolean.
  if (IsBlank(s.Ssl)) s.Ssl = "false";
  // Afterwards these four optional fields hold a value, possibly an empty string.
  for (auto* f : {&s.CertType, &s.CaFile, &s.ClientCertFile, &s.ClientKeyFile}) {
    if (AbsentOrBlank(*f)) *f = std::string();
  }
}

Table MergeInstAndTableConfig(const base::Context& ctx, const InstanceConfig& instance,
                              const Table& table) {
  const Settings& is = instance.Device.Settings;
  Table out = table;
  Settings& ts = out.Device.Settings;

  for (auto member : {&Settings::Server, &Settings::Username, &Settings::Password, &Settings::Topic,
                      &Settings::ClientID, &Settings::Javascript, &Settings::Ssl}) {
    // A value the table already has is kept untrimmed; only the inherited one is trimmed. Blank on
    // both sides ends as an empty string, which the script check below relies on.
    if (IsBlank(ts.*member)) ts.*member = Trim(is.*member);
  }
  if (!ts.UseNodeTopic) ts.UseNodeTopic = is.UseNodeTopic;
  if (!ts.SslSecure) ts.SslSecure = is.SslSecure;
  // An explicit 0 in the table counts as set and is not replaced by the instance's value.
  if (!ts.Qos) ts.Qos = is.Qos ? *is.Qos : 0.0;
  for (auto member : {&Settings::CertType, &Settings::ClientKeyFile, &Settings::ClientCertFile,
                      &Settings::CaFile}) {
    if (AbsentOrBlank(ts.*member)) ts.*member = Trim((is.*member).value_or(std::string()));
  }
  if (ts.Javascript.empty()) {
    logger::WithContext(logger::NewTableContext(ctx, table.Id))
        .Warnf("设备表=%s未配置脚本,使用默认脚本", table.Id);
    ts.Javascript = std::string(kDefaultScript);
  }

  if (instance.Device.Tags.empty() && instance.Device.Commands.empty()) return out;

  out.Device.Tags = MergeByKey(table.Device.Tags, instance.Device.Tags, kTagKey);
  out.Device.Commands = MergeByKey(table.Device.Commands, instance.Device.Commands, kCommandKey);
  // The table's names are inserted last and win, and the map orders the result by Id: instance
  // e2=A, e1=B with table e2=C gives e1=B, e2=C.
  std::map<std::string, std::string> events;
  for (const auto& e : instance.Device.Events) events.insert_or_assign(e.Id, e.Name);
  for (const auto& e : table.Device.Events) events.insert_or_assign(e.Id, e.Name);
  out.Device.Events.clear();
  for (const auto& [id, name] : events) out.Device.Events.push_back(Event{id, name});
  return out;
}

Table MergeConfig(const Table& table) {
  if (table.Devices.empty() || (table.Device.Tags.empty() && table.Device.Commands.empty()))
    return table;
  Table out = table;
  for (Device& d : out.Devices) {
    // The device's own entries come first and hide the table's entries with the same key.
    d.Config.Tags = MergeByKey(d.Config.Tags, table.Device.Tags, kTagKey);
    d.Config.Commands = MergeByKey(d.Config.Commands, table.Device.Commands, kCommandKey);
    if (IsBlank(d.Config.Settings.CustomId)) d.Config.Settings.CustomId = d.Id;
    d.Config.Settings.Topic = Trim(d.Config.Settings.Topic);
    d.TableId = table.Id;
    d.ModelId = table.Id;
    d.ProjectId = table.ProjectId;
  }
  return out;
}

}  // namespace internal::model
