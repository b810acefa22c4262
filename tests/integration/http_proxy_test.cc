// Script debugging end to end through the link: the simulated driver manager (served in this
// process on a free loopback port) sends "debugParse" and "debugCommand" down the HTTP-proxy
// stream to the connector, whose model clients use a real mosquitto.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/services/driver.h"
#include "tests/integration/link_support.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tools/manager_sim.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets its own manager, broker and link. A test calls StartLink first; StartConnector is
// needed only where a request refers to configured devices, as debugCommand does. debugParse
// requests run on the link alone.
class HttpProxyTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which StartLink reads back through sim_.port().
  // Listen's result converts to true on failure, hence ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(sim_.Listen("127.0.0.1", 0)); }
  void TearDown() override {
    // The client goes before the manager it is connected to, so it does not see its streams break
    // and start reconnecting during teardown.
    client_.reset();
    sim_.Shutdown();
  }

  // `requestTimeout` is the deadline the link gives every request.
  void StartLink(base::Duration request_timeout = 60s) {
    // Must run after SetUp, since the manager's port is known only once it listens. The assertions
    // at the end leave just this helper, not the calling test.
    sdk::driver::LinkOptions o;
    o.settings.Host = "127.0.0.1";
    o.settings.Port = sim_.port();
    o.settings.Health.RequestTime = 2s;
    o.settings.Health.Retry = 40;
    o.settings.WaitTime = 200ms;
    // Long by default so that slow machines do not cut a request short; the test of endless
    // scripts passes 4s to reach the deadline quickly.
    o.settings.Timeout = request_timeout;
    o.settings.Limit = 100;
    o.project = "p1";
    o.service_id = "svc1";
    o.driver_id = "mqtt1";
    o.driver_name = "驱动";
    o.group = [] { return std::string(); };
    o.set_group = [](const std::string&) {};
    client_ = std::make_unique<sdk::driver::Client>(o, app_, driver_);
    // A plain pointer to the client that client_ owns; it is set before Start so that the app has
    // its link by the time streams open.
    app_.link = client_.get();
    client_->Start();
    // Both ends have to agree on seven open streams: the manager may see them before the client
    // has counted them, and a request sent earlier could find its stream absent.
    ASSERT_TRUE(sim_.WaitOpenStreams(7, 20s));
    ASSERT_TRUE(linktest::Eventually([&] { return client_->StreamCount() == 7; }));
  }

  // A table t1 with the devices d1 (custom id c-d1) and d2, on the default script.
  void StartConnector() {
    // The broker starts first because its port goes into the configuration. StartLink must have
    // run, as the start request travels over the link.
    ASSERT_TRUE(broker_.Start());
    // Only d1 gets a deviceName, so scripts see the custom id c-d1 for it. No javascript is given
    // at any level, which leaves the default script in force.
    json config = {
        {"id", "i1"},
        {"device",
         {{"settings", {{"server", "tcp://127.0.0.1:" + std::to_string(broker_.port())}}}}},
        {"tables",
         {{{"id", "t1"},
           {"devices",
            {{{"id", "d1"}, {"device", {{"settings", {{"deviceName", "c-d1"}}}}}},
             {{"id", "d2"}}}}}}}};
    // Waiting for the answer makes sure the devices are known before a test sends a command to one
    // of them.
    ASSERT_EQ(Answer(sim_.SendStart(config.dump())), R"({"code":200,"error":"","result":null})");
  }

  // Turns the id of a sent request into its answer text. A failed send or a missing answer is
  // recorded as a test failure and gives an empty string, so callers need no check of their own
  // but must not expect JSON in that case.
  std::string Answer(const base::Result<std::string>& id, std::chrono::milliseconds wait = 60s) {
    EXPECT_TRUE(id.ok()) << id.error().Text();
    if (!id.ok()) return "";
    auto r = sim_.WaitResult(*id, wait);
    EXPECT_TRUE(r.has_value()) << "no answer for " << *id;
    return r.value_or("");
  }
  // Sends and waits in one step. A test that needs something to happen while a request is pending
  // calls SendHttpProxy and Answer separately.
  std::string Ask(const std::string& type, const std::string& body) {
    return Answer(sim_.SendHttpProxy(type, "", body));
  }

  // Members are destroyed in reverse order, so client_ goes before driver_, app_, sim_ and broker_
  // even if a test leaves it set.
  testsupport::Mosquitto broker_;
  tools::ManagerSim sim_;
  testsupport::FakeApp app_;
  std::shared_ptr<internal::services::MqttClientDriver> driver_ =
      std::make_shared<internal::services::MqttClientDriver>();
  std::unique_ptr<sdk::driver::Client> client_;
};

// The payload is itself a string inside the body, so JSON passed here is escaped once more. An
// empty javascript selects the default script.
std::string ParseBody(const std::string& javascript, const std::string& payload = "{}") {
  return json{{"topic", "data/t1"}, {"payload", payload}, {"javascript", javascript}}.dump();
}

std::string Failure(const std::string& error) {
  // The library writes object keys in sorted order, which gives code, error, result; that is the
  // order in the answers, so the text can be compared byte for byte.
  return json{{"code", 400}, {"error", error}, {"result", nullptr}}.dump();
}

// Every captured line's time is a local RFC 3339 time; the lines are returned without it.
json LinesWithoutTime(const json& logs) {
  // A fraction has one to nine digits and may not end in zero: ".12" matches, ".120" does not. The
  // zone is Z or an offset such as +08:00.
  static const std::regex kTime(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))");
  json out = json::array();
  for (const auto& line : logs) {
    // A line without a time yields an empty string, which fails the match, so a missing time is
    // reported as well as a malformed one.
    EXPECT_TRUE(std::regex_match(line.value("time", ""), kTime)) << line.dump();
    json l = line;
    l.erase("time");
    out.push_back(l);
  }
  return out;
}

// An answer's error text, when it begins with `prefix`; the whole answer otherwise.
std::string ErrorWithPrefix(const std::string& answer, const std::string& prefix) {
  // Parsing without exceptions gives a discarded value for bad text, which is no object, so the
  // answer itself is returned and the caller's comparison prints it.
  json a = json::parse(answer, nullptr, false);
  if (!a.is_object() || a.value("code", 0) != 400) return answer;
  std::string error = a.value("error", "");
  // Returning the prefix on a match lets callers use EXPECT_EQ against that prefix; on a mismatch
  // the failure message shows the whole answer instead of a bare false.
  return error.rfind(prefix, 0) == 0 ? prefix : answer;
}

TEST_F(HttpProxyTest, RequestsAndTheirFailures) {
  StartLink();
  const std::string node01 = R"({"id":"node01","values":{"d1":100},"time":1697075971000})";
  struct Case {
    const char* name;
    std::string type, body;
    std::string want;  // the whole answer, byte for byte
  };
  // Code 400 is for requests that cannot be run: an unknown type, an unreadable body or no
  // handler. Points that break the schema still give 200, with valid false and the reason in desc,
  // where the leading 0 is the index of the point in the returned array.
  const std::vector<Case> cases = {
      {"unknown type", "debug", "{}",
       Failure("未知的请求类型,目前支持的请求类型:debugParse,debugCommand")},
      {"empty type", "", "{}",
       Failure("未知的请求类型,目前支持的请求类型:debugParse,debugCommand")},
      {"parse body not JSON", "debugParse", "topic=x", Failure("解析请求内容失败")},
      {"parse body of the wrong type", "debugParse", R"({"payload":1})",
       Failure("解析请求内容失败")},
      {"command body of the wrong type", "debugCommand", R"({"command":{"ops":{}}})",
       Failure("解析请求内容失败")},
      {"default script on the sample payload", "debugParse", ParseBody("", node01),
       R"({"code":200,"error":"","result":{"logs":[],"value":[{"id":"node01","time":1697075971000,"values":{"d1":100}}],"valueValid":{"valid":true,"desc":[]}}})"},
      {"without time", "debugParse", ParseBody("", R"({"id":"node01","values":{"d1":100}})"),
       R"({"code":200,"error":"","result":{"logs":[],"value":[{"id":"node01","values":{"d1":100}}],"valueValid":{"valid":true,"desc":[]}}})"},
      {"a null value", "debugParse", ParseBody("", R"({"id":"n1","values":{"d1":null}})"),
       R"({"code":200,"error":"","result":{"logs":[],"value":[{"id":"n1","values":{"d1":null}}],"valueValid":{"valid":false,"desc":["0.values.d1: Value type not permitted by 'type' constraint."]}}})"},
      {"no id", "debugParse", ParseBody("", R"({"values":{"d1":1}})"),
       R"({"code":200,"error":"","result":{"logs":[],"value":[{"values":{"d1":1}}],"valueValid":{"valid":false,"desc":["0: Missing required property 'id'."]}}})"},
      {"handler bound by let", "debugParse",
       ParseBody("let ParseHandle = (t, p) => [{id: t, values: {n: p.length}}];", "abc"),
       R"({"code":200,"error":"","result":{"logs":[],"value":[{"id":"data/t1","values":{"n":3}}],"valueValid":{"valid":true,"desc":[]}}})"},
      {"empty array", "debugParse", ParseBody("function ParseHandle() { return []; }"),
       R"({"code":200,"error":"","result":{"logs":[],"value":[],"valueValid":{"valid":true,"desc":[]}}})"},
      {"no parse handler", "debugParse", ParseBody("function CommandHandle() {}"),
       Failure("未找到数据处理函数 ParseHandle")},
      {"no command handler", "debugCommand", R"({"javascript":"function ParseHandle() {}"})",
       Failure("未找到数据处理函数 CommandHandle")},
  };
  // No connector is started: the default script and the checks on points work without any
  // configured device.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.type, c.body), c.want);
  }
}

TEST_F(HttpProxyTest, ScriptFailuresAndCapturedLines) {
  StartLink();
  struct Case {
    const char* name;
    std::string javascript;
    std::string error_prefix;  // empty: the request succeeds with `lines`
    json lines;
  };
  // Arguments are joined by one space, so ("a", 1, true) gives "a 1 true". Objects print with
  // sorted keys, {b: 2, a: null} as map[a:<nil> b:2], and both null and undefined print as <nil>.
  // A logger call without arguments still makes a line with an empty message.
  const std::vector<Case> cases = {
      {"console.log", R"(function ParseHandle() { console.log("a", 1, true); return []; })", "",
       json::array({{{"level", "INFO"}, {"msg", "a 1 true"}}})},
      {"console.error and the logger's levels",
       R"(function ParseHandle() {
            console.error([1, "x"], {b: 2, a: null}, undefined, Buffer.from([1, 255]));
            logger.warn("w"); logger.Debug(1.5); logger.info(); logger.Error(-0.25, 1e21);
            return [];
          })",
       "",
       json::array({{{"level", "ERROR"}, {"msg", "[1 x] map[a:<nil> b:2] <nil> [1 255]"}},
                    {{"level", "WARN"}, {"msg", "w"}},
                    {{"level", "DEBUG"}, {"msg", "1.5"}},
                    {{"level", "INFO"}, {"msg", ""}},
                    {{"level", "ERROR"}, {"msg", "-0.25 1e+21"}}})},
      {"console.info is no function",
       R"(function ParseHandle() { console.info("x"); return []; })",
       "执行解析函数失败:TypeError: console.info is not a function",
       {}},
      {"a throwing handler loses its lines",
       R"(function ParseHandle() { console.log("before"); throw new Error("坏报文"); })",
       "执行解析函数失败:Error: 坏报文",
       {}},
      {"syntax error", "function ParseHandle( {", "脚本内容错误,请检查,SyntaxError", {}},
      {"a throwing top level", "throw new Error('top')", "脚本内容错误,请检查,Error: top", {}},
      {"no mqttClient",
       R"(function ParseHandle() { mqttClient.publish("t", Buffer.from("x")); })",
       "执行解析函数失败:ReferenceError: mqttClient is not defined",
       {}},
      {"no client",
       R"(function ParseHandle() { client.reportCommand("s", "c", "ok", ""); })",
       "执行解析函数失败:ReferenceError: client is not defined",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Ask("debugParse", ParseBody(c.javascript));
    // Only the start of a script error is compared, since what follows it, such as a stack or a
    // position in the source, is not part of what this test fixes.
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(ErrorWithPrefix(answer, c.error_prefix), c.error_prefix);
      continue;
    }
    json a = json::parse(answer);
    ASSERT_EQ(a["code"], 200) << answer;
    // Compares order as well as content, because the lines are a JSON array.
    EXPECT_EQ(LinesWithoutTime(a["result"]["logs"]), c.lines);
  }

  // A cyclic object is shown to a bounded depth instead of without end.
  json a = json::parse(Ask("debugParse", ParseBody(R"(function ParseHandle() {
      const a = {}; a.self = a; console.log(a); return [];
    })")));
  ASSERT_EQ(a["code"], 200) << a.dump();
  const std::string msg = a["result"]["logs"][0]["msg"];
  // Two nested levels prove that the object was followed into itself. Each level adds the nine
  // characters of "map[self:", so the size limit below keeps the depth to a few hundred at most.
  EXPECT_EQ(msg.rfind("map[self:map[self:", 0), 0u) << msg;
  EXPECT_LT(msg.size(), 4096u);
}

TEST_F(HttpProxyTest, DebugCommand) {
  StartLink();
  StartConnector();
  // An empty javascript selects the default script, as in ParseBody.
  auto body = [](json command, const std::string& javascript = "") {
    return json{{"command", std::move(command)}, {"javascript", javascript}}.dump();
  };
  // The op names the parameter p1 and params gives it the value 5, which the default script turns
  // into the data [{"abc":5}].
  const json sample = {{"table", "t1"},
                       {"tableData", "d1"},
                       {"name", "set"},
                       {"ops", {{{"param", "p1"}, {"topic", "cmd/d1"}, {"tag", "t"}}}},
                       {"params", {{"p1", 5}}}};
  // Works on a copy, so each case differs from the sample in one key and the cases do not affect
  // each other.
  auto with = [&](const char* key, json value) {
    json c = sample;
    c[key] = std::move(value);
    return c;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the answer with the captured lines' times taken out
  };
  // The expected error texts end with the device the command named. In the reportCommand case the
  // serial number is empty because the request carries none, and the byte 0xff, which is not valid
  // UTF-8, arrives as the replacement character EF BF BD, followed by 0x41 as "A".
  const std::vector<Case> cases = {
      {"default script", body(sample),
       json{{"code", 200},
            {"error", ""},
            {"result",
             {{"logs",
               {{{"level", "INFO"}, {"msg", "cmd/d1"}},
                {{"level", "INFO"}, {"msg", "d1"}},
                {{"level", "INFO"}, {"msg", R"({"name":"p1","tag":"t","value":5})"}},
                {{"level", "INFO"}, {"msg", R"([{"abc":5}])"}}}},
              {"value", {{"sendTopic", "cmd/d1"}, {"sendData", R"([{"abc":5}])"}}}}}}
           .dump()},
      {"the second device of the table", body(with("tableData", "d2")), ""},
      {"no ops", body(with("ops", json::array())), Failure("下发指令: op类型错误: d1")},
      {"an op without param", body(with("ops", {{{"topic", "cmd/d1"}}})),
       Failure("下发指令: command未包含ops: d1")},
      {"an unknown device", body(with("tableData", "ghost")),
       Failure("下发指令: 设备不存在: ghost")},
      {"reportCommand is captured, not reported",
       body(sample, R"(function CommandHandle(topic, id, op, client, serialNo, customId) {
            const r = client.reportCommand(serialNo, customId, "ok", {a: 1});
            console.log(r === undefined, typeof mqttClient);
            return {sendTopic: topic, sendData: Buffer.from([0xff, 0x41])};
          })"),
       json{{"code", 200},
            {"error", ""},
            {"result",
             {{"logs",
               {{{"level", "INFO"},
                 {"msg",
                  "上报指令执行结果(调试, 未上报平台), 流水号=, customId=c-d1, state=ok, "
                  "result=map[a:1]"}},
                {{"level", "INFO"}, {"msg", "true undefined"}}}},
              {"value",
               {{"sendTopic", "cmd/d1"},
                {"sendData",
                 "\xEF\xBF\xBD"
                 "A"}}}}}}
           .dump()},
      {"a throwing command handler",
       body(sample, "function ParseHandle() {} function CommandHandle() { throw new Error('x'); }"),
       "执行指令脚本失败, 执行指令脚本失败, Error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Ask("debugCommand", c.body);
    json a = json::parse(answer, nullptr, false);
    ASSERT_TRUE(a.is_object()) << answer;
    if (a["code"] == 400) {
      // The form of want picks the comparison: text starting with a brace is the whole answer,
      // anything else is the start of the error text. An empty want is meant for successful
      // answers and is handled further down.
      if (c.want.rfind("{", 0) == 0) {
        EXPECT_EQ(answer, c.want);
      } else {
        EXPECT_EQ(ErrorWithPrefix(answer, c.want), c.want);
      }
      continue;
    }
    ASSERT_EQ(a["code"], 200) << answer;
    // The times differ from run to run; once they are gone, both sides are dumped with sorted keys
    // and can be compared as text.
    a["result"]["logs"] = LinesWithoutTime(a["result"]["logs"]);
    if (c.want.empty()) {
      EXPECT_EQ(a["result"]["value"]["sendData"], R"([{"abc":5}])") << answer;
      EXPECT_EQ(a["result"]["logs"][1]["msg"], "d2") << answer;
      continue;
    }
    EXPECT_EQ(a.dump(), c.want);
  }
}

TEST_F(HttpProxyTest, EndlessScriptIsInterruptedWhenItsRequestExpiresAndHoldsNoOneElse) {
  StartLink(4s);
  const std::string endless = R"(function ParseHandle() { for (;;) {} })";
  // Sent without waiting, so that the handler is still looping while the next request is made.
  auto stuck = sim_.SendHttpProxy("debugParse", "", ParseBody(endless));
  // Meanwhile another request is answered (its VM is made once the endless one exists, so
  // the shared pool puts it beside an idle executor).
  std::this_thread::sleep_for(500ms);
  // The answer has to come while the first script still runs. Its own 4s deadline starts about
  // 500ms later, which leaves room for it.
  EXPECT_EQ(
      Ask("debugParse", ParseBody("function ParseHandle() { return []; }")),
      R"({"code":200,"error":"","result":{"logs":[],"value":[],"valueValid":{"valid":true,"desc":[]}}})");
  ASSERT_TRUE(stuck.ok());
  // A zero wait only looks for an answer already there. Finding one would mean that the loop ended
  // early and the check above proved nothing about two scripts running together.
  EXPECT_FALSE(sim_.WaitResult(*stuck, 0ms)) << "answered before its deadline";
  // The wait is far longer than the 4s deadline, so a slow interruption still passes but a script
  // that is never stopped fails.
  EXPECT_EQ(Answer(stuck, 30s), Failure("执行解析函数失败:调试请求超时, 脚本执行被中断"));

  // Endless top-level code is stopped the same way.
  EXPECT_EQ(
      Answer(sim_.SendHttpProxy("debugCommand", "", json{{"javascript", "for (;;) {}"}}.dump()),
             30s),
      Failure("脚本内容错误,请检查,调试请求超时, 脚本执行被中断"));
}

TEST_F(HttpProxyTest, ScriptLibrariesThroughDebugParse) {
  StartLink();
  struct Case {
    const char* name;
    std::string expression;  // the value the handler returns
    json want;
  };
  // Results beyond 2^53 are compared with === inside the script and come back as a boolean,
  // because a script number cannot hold every 64-bit integer exactly. In the write case -1 fills
  // eight bytes with ff, and 258, which is 0x0102, ends the big-endian half with 0102.
  const std::vector<Case> cases = {
      {"bcd", "bcd.decode(bcd.encode(1234, 2))", 1234},
      {"Buffer", "Buffer.from([1, 2, 255]).toString('hex')", "0102ff"},
      {"lodash", "lodash.sum([1, 2, 3])", 6},
      {"_", "_.chunk([1, 2, 3], 2)", json::parse("[[1,2],[3]]")},
      {"cryptoJs", "cryptoJs.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"CryptoJS", "CryptoJS.SHA256('abc').toString()",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"moment", "moment.utc(86400000).format('YYYY-MM-DD')", "1970-01-02"},
      {"xmlJs", "xmlJs.xml2js('<a>1</a>', {compact: true}).a._text", "1"},
      {"formulajsformulajs", "formulajsformulajs.SUM(1, 2)", 3},
      {"formulajs", "formulajs.AVERAGE(2, 4)", 3},
      {"iconvLite", "iconvLite.decode(Buffer.from([0xc4, 0xe3, 0xba, 0xc3]), 'gbk')", "你好"},
      {"iconv", "iconv.encode('你好', 'gbk').toString('hex')", "c4e3bac3"},
      {"forge", "forge.md.sha1.create().update('abc').digest().toHex()",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"checksum16", "crc.checksum16(Buffer.from('abc'), 0x1021)", 61420},
      {"checksum32", "crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", 3421780262},
      {"checksum32 (CRC-32C)", "crc.checksum32(Buffer.from('123456789'), 0x82F63B78)", 3808858755},
      {"checksum64",
       "crc.checksum64(Buffer.from('123456789'), -2882303761517117440) === 0xB90956C775A41001",
       true},
      {"checksumModbus", "crc.checksumModbus(Buffer.from('123456789'))", 19255},
      {"64-bit read",
       "[Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]).readBigInt64BE(0) === 72623859790382856, "
       "Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]).readBigInt64LE(0) === 578437695752307201]",
       json::array({true, true})},
      {"64-bit write",
       "(() => { const b = Buffer.alloc(16); b.writeBigInt64LE(-1, 0); "
       "b.writeBigUInt64BE(258, 8); return b.toString('hex'); })()",
       "ffffffffffffffff0000000000000102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expression becomes the value v of a single point: "lodash.sum([1, 2, 3])" makes the
    // handler return [{id: 'x', values: {v: 6}}], and 6 is read back from the answer.
    std::string answer = Ask("debugParse", ParseBody("function ParseHandle() { return [{id: 'x', "
                                                     "values: {v: " +
                                                     c.expression + "}}]; }"));
    json a = json::parse(answer, nullptr, false);
    // Checked before indexing into the result. A failed assertion ends the whole test, so the
    // cases after it do not run.
    ASSERT_TRUE(a.is_object() && a["code"] == 200) << answer;
    // The validity of the point is left out of the comparison, since some expressions return
    // arrays or booleans just to carry a result back. JSON numbers compare by value, so 3 equals
    // 3.0.
    EXPECT_EQ(a["result"]["value"][0]["values"]["v"], c.want) << answer;
  }

  // A stop from a 64-bit function cannot be caught: it ends the handler.
  EXPECT_EQ(Ask("debugParse",
                ParseBody("function ParseHandle() { try { Buffer.alloc(8).readBigInt64LE(1); } "
                          "catch (e) { return []; } }")),
            Failure("执行解析函数失败:the offset + length = 9 is out of range buffer length 8"));
}

}  // namespace
