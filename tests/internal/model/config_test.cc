/*
 * Checks how an instance document becomes the settings that tables and devices work with. JSON is
 * decoded into an InstanceConfig, its optional settings are defaulted in place, the instance is
 * merged into a table, and the table is then merged into its devices. Most tests feed a small
 * inline document through one or more of these stages and compare the resulting fields. The
 * defaults have to be filled in before the instance is merged, since a table inherits them from
 * there.
 */
#include "internal/model/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "tests/sdk/driver/fakes.h"

namespace internal::model {
namespace {

// A failed decode marks the test as failed but still returns what there is, so the caller's checks
// run on as well.
InstanceConfig Decode(const std::string& text) {
  InstanceConfig c;
  auto err = json::Unmarshal(text, c);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// The instance defaulted and its first table merged, as the connector does.
Table Merged(const std::string& text) {
  // The document needs at least one table, even an empty one as in "tables":[{}], because at(0)
  // throws otherwise.
  InstanceConfig c = Decode(text);
  InstanceConfigDefaultVault(c);
  return MergeInstAndTableConfig(base::Context(), c, c.Tables.at(0));
}

// Keeps order and duplicates, so that a comparison covers the whole merged list and not just which
// ids are in it.
std::vector<std::string> TagIds(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID);
  return out;
}

TEST(Decode, KeysWithoutRegardToCaseAndTheCapitalValue) {
  InstanceConfig c = Decode(R"({"ID":"i1","device":{"SETTINGS":{"Server":"tcp://a:1","qos":1.7,
      "certType":"Self signed","SslSecure":true},"tags":[{"id":"t","dataType":"float","fixed":2,
      "range":{"method":"valid"}}],"commands":[{"name":"c","ops":[{"Value":{"x":1},
      "responseTopic":"r","responseTimeout":3}],"params":{"p":[1]}}]},
      "tables":[{"id":"m1","project":"p","devices":[{"id":"d","tableId":"no","device":
      {"settings":{"deviceName":"cd","topic":" t "}}}]}]})");
  EXPECT_EQ(c.ID, "i1");
  EXPECT_EQ(c.Device.Settings.Server, "tcp://a:1");
  // The fraction survives decoding; nothing rounds qos to a whole number at this stage.
  EXPECT_EQ(c.Device.Settings.Qos, 1.7);
  EXPECT_EQ(c.Device.Settings.CertType, "Self signed");
  EXPECT_EQ(c.Device.Settings.SslSecure, true);
  EXPECT_FALSE(c.Device.Settings.UseNodeTopic);
  EXPECT_EQ(c.Device.Tags.at(0).DataType, "float");
  EXPECT_EQ(c.Device.Tags.at(0).Fixed, 2);
  EXPECT_EQ(c.Device.Commands.at(0).Ops.at(0).Value, nlohmann::json::parse(R"({"x":1})"));
  EXPECT_EQ(c.Device.Commands.at(0).Ops.at(0).ResponseTimeout, 3);
  EXPECT_EQ(c.Tables.at(0).ProjectId, "p");
  EXPECT_EQ(c.Tables.at(0).Devices.at(0).Config.Settings.CustomId, "cd");
  // The "tableId" given in the document is not taken over. MergeConfig sets the field from the
  // table that holds the device.
  EXPECT_EQ(c.Tables.at(0).Devices.at(0).TableId, "");
}

// Each document has a single value of the wrong type, some of them deep inside a table's device. A
// fraction is an error for responseTimeout, although qos takes one.
TEST(Decode, WrongTypeFailsTheWholeDocument) {
  for (
      const char* bad : {
          R"({"device":{"settings":{"server":5}}})",
          R"({"device":{"settings":{"qos":"1"}}})",
          R"({"tables":[{"devices":[{"device":{"commands":[{"ops":[{"responseTimeout":1.5}]}]}}]}]})",
          R"({"tables":{}})",
          R"({"device":{"tags":[{"fixed":"2"}]}})",
      }) {
    InstanceConfig c;
    EXPECT_TRUE(json::Unmarshal(bad, c)) << bad;
  }
}

// Blank text is treated by field: a blank ssl becomes "false", a blank cafile becomes empty, and a
// certtype with content stays.
TEST(DefaultVault, EveryOptionalInstanceSettingBecomesPresent) {
  InstanceConfig c = Decode(R"({"device":{"settings":{"ssl":"  ","cafile":"  ","certtype":"x"}}})");
  InstanceConfigDefaultVault(c);
  const Settings& s = c.Device.Settings;
  EXPECT_EQ(s.UseNodeTopic, false);
  EXPECT_EQ(s.OnlyUseInstanceTopic, false);
  EXPECT_EQ(s.SslSecure, false);
  EXPECT_EQ(s.Qos, 0.0);
  EXPECT_EQ(s.Ssl, "false");
  EXPECT_EQ(s.CaFile, "");
  EXPECT_EQ(s.CertType, "x");
  EXPECT_EQ(s.ClientCertFile, "");
  EXPECT_EQ(s.ClientKeyFile, "");
}

// One row of the settings table: doc is a whole instance document, and check receives the settings
// of its first table after the merge.
struct SettingCase {
  std::string name;
  std::string doc;
  std::function<void(const Settings&)> check;
};

TEST(MergeInstAndTable, SettingsFlowFromInstanceToTable) {
  const std::vector<SettingCase> cases = {
      {"blank server takes instance trimmed",
       R"({"device":{"settings":{"server":"  tcp://i:1 "}},"tables":[{"device":{"settings":{"server":"  "}}}]})",
       [](const Settings& s) { EXPECT_EQ(s.Server, "tcp://i:1"); }},
      {"own server kept untrimmed",
       R"({"device":{"settings":{"server":"tcp://i:1"}},"tables":[{"device":{"settings":{"server":" tcp://t:2"}}}]})",
       [](const Settings& s) { EXPECT_EQ(s.Server, " tcp://t:2"); }},
      {"no qos anywhere", R"({"tables":[{}]})", [](const Settings& s) { EXPECT_EQ(s.Qos, 0.0); }},
      {"instance qos", R"({"device":{"settings":{"qos":1}},"tables":[{}]})",
       [](const Settings& s) { EXPECT_EQ(s.Qos, 1.0); }},
      {"table qos wins",
       R"({"device":{"settings":{"qos":1}},"tables":[{"device":{"settings":{"qos":2}}}]})",
       [](const Settings& s) { EXPECT_EQ(s.Qos, 2.0); }},
      {"table ssl True kept as is",
       R"({"device":{"settings":{"ssl":"true"}},"tables":[{"device":{"settings":{"ssl":"True"}}}]})",
       [](const Settings& s) { EXPECT_EQ(s.Ssl, "True"); }},
      {"blank instance ssl inherited as false",
       R"({"device":{"settings":{"ssl":" "}},"tables":[{}]})",
       [](const Settings& s) { EXPECT_EQ(s.Ssl, "false"); }},
      {"optional booleans inherited only when absent",
       R"({"device":{"settings":{"usenodetopic":true,"sslsecure":true}},"tables":[{"device":{"settings":{"sslsecure":false}}}]})",
       [](const Settings& s) {
         // The merge has to tell an absent boolean from a false one: usenodetopic is missing in
         // the table and takes the instance's true, but the table's own false for sslsecure
         // stands.
         EXPECT_EQ(s.UseNodeTopic, true);
         EXPECT_EQ(s.SslSecure, false);
         EXPECT_FALSE(s.OnlyUseInstanceTopic);
       }},
      {"blank file paths inherited trimmed",
       R"({"device":{"settings":{"cafile":" /ca.pem ","clientkeyfile":"/k"}},"tables":[{"device":{"settings":{"cafile":" ","clientkeyfile":"/own"}}}]})",
       [](const Settings& s) {
         // The single space gives way to the instance's path, the table's "/own" does not, and
         // certtype, set nowhere, comes out as the instance's empty default.
         EXPECT_EQ(s.CaFile, "/ca.pem");
         EXPECT_EQ(s.ClientKeyFile, "/own");
         EXPECT_EQ(s.CertType, "");
       }},
      {"instance script", R"({"device":{"settings":{"javascript":" js "}},"tables":[{}]})",
       [](const Settings& s) { EXPECT_EQ(s.Javascript, "js"); }},
  };
  for (const auto& c : cases) {
    // Names the row in any failure, since all rows share the same check call.
    SCOPED_TRACE(c.name);
    c.check(Merged(c.doc).Device.Settings);
  }
}

TEST(MergeInstAndTable, DefaultScriptWithOneWarningNamingTheTable) {
  // Has to exist before the merge runs, because the warning is logged during it.
  sdk::driver::testing::CapturedLog log;
  Table t = Merged(R"({"tables":[{"id":"m1","device":{"settings":{"javascript":"   "}}}]})");
  EXPECT_EQ(t.Device.Settings.Javascript, kDefaultScript);
  auto lines = log.Lines();
  // Exactly one line: a second warning for the same table would fail here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "设备表=m1未配置脚本,使用默认脚本");
  EXPECT_EQ(lines[0]["table"], "m1");
  // Only these fragments are required of the default script, so its other text may change without
  // breaking the test.
  for (const char* part : {"function ParseHandle(topic, package)", "// 解析接收数据", "// 解析数据",
                           R"({"id":"node01","values":{"d1":100},"time":1697075971000})",
                           "function CommandHandle(topic, id, op)", "// 构建发送数据",
                           R"([{ "abc": op.value }])", "return { sendTopic, sendData }"}) {
    EXPECT_NE(kDefaultScript.find(part), std::string_view::npos) << part;
  }
}

TEST(MergeInstAndTable, TagsCommandsAndEvents) {
  Table t = Merged(R"({"device":{"tags":[{"id":"b"},{"id":"c"},{"id":"c"}],
      "commands":[{"name":"x"},{"name":"y"}],"events":[{"id":"deviceNotFound","name":"inst"},{"id":"e2","name":"i2"}]},
      "tables":[{"id":"m","device":{"tags":[{"id":"a"},{"id":"b","name":"own"},{"id":"a"}],
      "commands":[{"name":"y","ops":[{"topic":"own"}]}],"events":[{"id":"e2","name":"table"}]}}]})");
  // The table's tags come first, its repeated "a" included. Of the instance's b, c, c, the b is
  // already there, the first c is added, and the second is then a duplicate.
  EXPECT_EQ(TagIds(t.Device.Tags), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(t.Device.Tags[1].Name, "own");
  ASSERT_EQ(t.Device.Commands.size(), 2u);
  EXPECT_EQ(t.Device.Commands[0].Name, "y");
  EXPECT_EQ(t.Device.Commands[0].Ops.at(0).Topic, "own");
  EXPECT_EQ(t.Device.Commands[1].Name, "x");
  // Collected by id, so the order of the events is left open. The table's e2 replaces the
  // instance's, and deviceNotFound is inherited.
  std::map<std::string, std::string> events;
  for (const auto& e : t.Device.Events) events[e.Id] = e.Name;
  EXPECT_EQ(events,
            (std::map<std::string, std::string>{{"deviceNotFound", "inst"}, {"e2", "table"}}));

  Table no_own = Merged(R"({"device":{"tags":[{"id":"b"},{"id":"c"},{"id":"c"}]},"tables":[{}]})");
  // With no tags of its own the table takes the instance's list whole, so here the repeated c
  // stays.
  EXPECT_EQ(TagIds(no_own.Device.Tags), (std::vector<std::string>{"b", "c", "c"}));

  // Without instance tags and commands the table's lists stay as received.
  Table events_only = Merged(R"({"device":{"events":[{"id":"deviceNotFound","name":"inst"}]},
      "tables":[{"device":{"events":[{"id":"z","name":"t"},{"id":"z","name":"t2"}]}}]})");
  // Neither the instance's deviceNotFound is added nor the second z dropped, so events are merged
  // only along with instance tags or commands.
  ASSERT_EQ(events_only.Device.Events.size(), 2u);
  EXPECT_EQ(events_only.Device.Events[1].Name, "t2");
}

TEST(MergeConfig, CompletesDevicesOnlyWhenTheTableHasTagsOrCommands) {
  // The tables go to MergeConfig as decoded, with no instance merge before, so the results come
  // from table and device alone.
  InstanceConfig c = Decode(R"({"tables":[
      {"id":"m1","project":"p1","device":{"tags":[{"id":"a"},{"id":"b"}],"commands":[{"name":"x"}]},
       "devices":[{"id":"d1","project":"other","modelId":"mx","device":{"tags":[{"id":"b","name":"own"},{"id":"z"}],
                   "settings":{"deviceName":"   ","topic":" dt/1 "}}},
                  {"id":"d2","device":{"settings":{"deviceName":" c2 "}}}]},
      {"id":"m2","project":"p2","devices":[{"id":"d3","device":{"settings":{"deviceName":"  ","topic":" t "}}}]}]})");
  Table m1 = MergeConfig(c.Tables[0]);
  const Device& d1 = m1.Devices.at(0);
  // The device's b and z lead and only the table's a is appended; its b is skipped because the
  // device has its own.
  EXPECT_EQ(TagIds(d1.Config.Tags), (std::vector<std::string>{"b", "z", "a"}));
  EXPECT_EQ(d1.Config.Tags[0].Name, "own");
  ASSERT_EQ(d1.Config.Commands.size(), 1u);
  // A blank deviceName falls back to the device id. One with content stays untrimmed, as " c2 "
  // below shows, whereas the topic is trimmed.
  EXPECT_EQ(d1.Config.Settings.CustomId, "d1");
  EXPECT_EQ(d1.Config.Settings.Topic, "dt/1");
  EXPECT_EQ(d1.TableId, "m1");
  // The table's id and project override the "mx" and "other" that the device brought along.
  EXPECT_EQ(d1.ModelId, "m1");
  EXPECT_EQ(d1.ProjectId, "p1");
  EXPECT_EQ(d1.Id, "d1");
  const Device& d2 = m1.Devices.at(1);
  EXPECT_EQ(TagIds(d2.Config.Tags), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d2.Config.Settings.CustomId, " c2 ");
  // The table's own lists are unchanged.
  EXPECT_EQ(TagIds(m1.Device.Tags), (std::vector<std::string>{"a", "b"}));

  // m2 has neither tags nor commands, so its device passes through untouched: the blank name is
  // not replaced by "d3", the topic keeps its spaces and the table id stays empty.
  Table m2 = MergeConfig(c.Tables[1]);
  const Device& d3 = m2.Devices.at(0);
  EXPECT_EQ(d3.Config.Settings.CustomId, "  ");
  EXPECT_EQ(d3.Config.Settings.Topic, " t ");
  EXPECT_EQ(d3.TableId, "");
}

}  // namespace
}  // namespace internal::model
