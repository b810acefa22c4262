/*
 * Runs small JavaScript handler scripts through a script VM and checks what the C++ side gets
 * back, publishes, reports and logs. A test builds its VM from script text, calls Parse, Command,
 * OnConnect or Response, then reads the returned value along with what the fake publisher, fake
 * model client, fake app and in-memory log recorded. Most tests are tables of cases, with a new VM
 * for each case so that script globals cannot carry over. Parse results are also compared with a
 * second conversion through JSON text, which serves as the reference. The logger, the script call
 * limit and the link time-out are process-wide, so whatever changes them puts them back at its
 * end.
 */
#include "internal/services/jsvm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "internal/model/config.h"
#include "jsbase/jsbase.h"
#include "logger/logger.h"
#include "logger/sink.h"
#include "sdk/driver/settings.h"
#include "tests/support/fake_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/typed_json.h"

namespace internal::services {
namespace {

using nlohmann::json;

// ---- fakes of the binding's collaborators --------------------------------------------------

struct Publication {
  std::string topic;
  uint8_t qos = 0;
  bool retained = false;
  // Held as a string so that a test can compare it with a literal; zero bytes survive because the
  // length is kept.
  std::string payload;
};

// Stands in for the broker connection: each publish is recorded and then answered with the preset
// error. Because recording comes first, a publish that fails still leaves an entry in `sent`.
class FakePublisher : public MqttPublisher {
 public:
  base::Error Publish(const std::string& topic, uint8_t qos, bool retained,
                      std::span<const uint8_t> payload) override {
    // The script may publish on a thread other than the test's, so a test that reads or clears
    // `sent` takes this same lock. It is not recursive: holding it while calling into a VM whose
    // script publishes would block here.
    std::lock_guard lock(mu);
    // The bytes are copied out because the span only borrows the caller's buffer.
    sent.push_back({topic, qos, retained, std::string(payload.begin(), payload.end())});
    return fail;
  }
  std::mutex mu;
  std::vector<Publication> sent;  // guarded by mu
  base::Error fail;               // set before use
};

// Offers two devices that differ in how they can be found: dev1 by its own id or by custom id c1,
// dev2 by its own id only. Both belong to devTable, while the client itself reports modelTable, so
// a test can tell from a log entry's table which of the two was used.
class FakeModelClient : public ModelClient {
 public:
  FakeModelClient() {
    model::Device d1;
    d1.Id = "dev1";
    d1.TableId = "devTable";
    d1.Config.Settings.CustomId = "c1";
    devices["dev1"] = d1;
    model::Device d2;
    d2.Id = "dev2";
    d2.TableId = "devTable";
    devices["dev2"] = d2;
    custom["c1"] = "dev1";
  }
  // The pointer goes into the `devices` map, so it stays valid until that entry is erased; an
  // unknown id gives null.
  const model::Device* GetDevice(const std::string& id) const override {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  // Works in two steps, for example c1 to dev1 and then dev1 to its record. A custom id that
  // points at a device missing from the map also gives null, through GetDevice.
  const model::Device* GetDeviceByCustomId(const std::string& id) const override {
    auto it = custom.find(id);
    return it == custom.end() ? nullptr : GetDevice(it->second);
  }
  std::string TableId() const override { return "modelTable"; }
  sdk::driver::App* HostApp() const override { return app; }
  // Keeps the serial numbers in order of arrival. There is no lock, so read `arrived` only after
  // the call that fills it has returned.
  void ResponseArrived(const std::string& serial_no) override { arrived.push_back(serial_no); }

  std::map<std::string, model::Device> devices;
  std::map<std::string, std::string> custom;
  // Null until SetUp points it at the fixture's app; a model client built elsewhere has to set it
  // before a script reports a command result.
  testsupport::FakeApp* app = nullptr;
  std::vector<std::string> arrived;
};

// ---- captured log --------------------------------------------------------------------------

using testsupport::MemorySink;

// Gives each test a captured log, a fake app, a publisher and a model client. VMs receive the
// addresses of `pub_` and `model_`; being fixture members, these outlive the VMs held in test
// bodies. The log lines and their mutex are shared pointers because the sink handed to the logger
// holds them as well.
class JsvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Config c;
    c.Level = 5;
    // JSON output is required here: LogsWithMsg parses each captured line and looks at its fields.
    c.Format = "json";
    logger::InitLoggerWithSink(c, std::make_unique<MemorySink>(lines_, mu_));
    app_.project_id = "p";
    model_.app = &app_;
  }
  // The logger is global, so the memory sink has to be replaced here; otherwise lines logged after
  // this test would still go to its buffer.
  void TearDown() override {
    logger::Config c;
    c.Level = 3;
    c.Format = "json";
    c.Output = "stderr";
    logger::InitLogger(c);
  }

  // Log records whose message is `msg`.
  std::vector<json> LogsWithMsg(const std::string& msg) {
    std::vector<json> out;
    std::lock_guard lock(*mu_);
    for (const auto& l : *lines_) {
      // Parsing runs with exceptions off: a line that is not valid JSON becomes a discarded value
      // and is skipped instead of ending the test.
      auto j = json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  // With `bound` true the VM knows the publisher and model client from creation; with false it has
  // neither until OnConnect passes them in. A creation failure is recorded without stopping the
  // test and gives null, which is why callers assert on the pointer before using it.
  std::shared_ptr<JSvm> Make(const std::string& script, bool bound = true) {
    auto vm = bound
                  ? NewJsVMWithMqttClient(base::Context::Background(), "t1", script, &pub_, &model_)
                  : NewModelJsVM(base::Context::Background(), "t1", script);
    EXPECT_TRUE(vm.ok()) << vm.error().Text();
    return vm.ok() ? *vm : nullptr;
  }

  // The view borrows the string. A temporary made from a literal lives until the end of the full
  // expression, so Bytes("x") works as a call argument, but a stored span would dangle.
  static std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  FakePublisher pub_;
  testsupport::FakeApp app_;
  FakeModelClient model_;
};

// ---- creation and the handler contract -----------------------------------------------------

TEST_F(JsvmTest, CreationFindsHandlersLikeGlobalVariables) {
  // Top-level let, const and class bindings are not properties of the global object, so a lookup
  // by property alone would miss those cases. A class counts as callable because its typeof is
  // "function", while a binding holding 5 is reported just like a missing one.
  struct Case {
    const char* name;
    const char* script;
    const char* error;  // nullptr: accepted; else the error text's beginning
  } cases[] = {
      {"function", "function ParseHandle(t, p) { return []; }", nullptr},
      {"top-level let", "let ParseHandle = (t, p) => [];", nullptr},
      {"top-level const", "const ParseHandle = function (t, p) { return []; };", nullptr},
      {"class binding (callable)", "class ParseHandle {}", nullptr},
      {"plain assignment", "ParseHandle = function () { return []; };", nullptr},
      {"missing", "function Other() {}", "设备表=t1未找到数据处理函数 ParseHandle"},
      {"number", "var ParseHandle = 5;", "设备表=t1未找到数据处理函数 ParseHandle"},
      {"let number", "let ParseHandle = 5;", "设备表=t1未找到数据处理函数 ParseHandle"},
      {"syntax error", "function ParseHandle( {", "脚本内容错误,请检查,"},
      {"top-level throw", "throw new Error('boom'); function ParseHandle() {}",
       "脚本内容错误,请检查,Error: boom"},
  };
  for (const auto& c : cases) {
    auto vm = NewModelJsVM(base::Context::Background(), "t1", c.script);
    if (!c.error) {
      EXPECT_TRUE(vm.ok()) << c.name << ": " << vm.error().Text();
    } else {
      // The assertion has to come first, since the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(vm.ok()) << c.name;
      // rfind with position 0 is a starts-with test. Only the beginning is compared because the
      // engine appends its own detail, such as the syntax error's message.
      EXPECT_EQ(vm.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << vm.error().Text();
    }
  }
}

// ParseHandle is the one handler creation insists on. Each of the other three costs one log record
// when missing, a warning for the command handler and INFO for connect and response, and the
// matching call then returns an error instead of running anything.
TEST_F(JsvmTest, OnlyParseHandleLogsMissingHandlersAndRefusesTheirCalls) {
  auto vm = Make("function ParseHandle() { return []; }", false);
  ASSERT_TRUE(vm);
  auto info = LogsWithMsg("设备表=t1,未配置连接时初始化函数");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["level"], "INFO");
  EXPECT_EQ(info[0]["table"], "t1");
  auto warn = LogsWithMsg("设备表=t1未配置指令发送函数");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  auto resp = LogsWithMsg("设备表=t1未配置指令响应处理函数");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0]["level"], "INFO");
  EXPECT_EQ(LogsWithMsg("新建VM,表id=t1").size(), 1u);

  auto cmd = vm->Command("dev1", "c1", {{"topic", "x"}}, "s1");
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().Text(), "未配置指令脚本");
  EXPECT_EQ(vm->OnConnect(&model_, &pub_).Text(), "未配置连接初始化脚本");
  EXPECT_EQ(vm->Response("r", Bytes("x")).Text(), "数据处理脚本为nil, vmId = t1");
}

// The handler packs four probes into the id, because the id is what the test can read back. The
// last probe joins the keys of `client`, so the expected ending "reportCommand" also shows that it
// exposes no other enumerable key. The logger joins its arguments with a space, turning 'hello'
// and 1 into "hello 1".
TEST_F(JsvmTest, ScriptLoggerAndHostObjects) {
  auto vm = Make(R"(
    function ParseHandle() {
      logger.Info('hello', 1);
      return [{id: [typeof mqttClient.publish, typeof client.reportCommand,
                    Object.getPrototypeOf(mqttClient) === Object.prototype,
                    Object.keys(client).join()].join()}];
    })");
  ASSERT_TRUE(vm);
  auto r = vm->Parse("t", Bytes("x"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]->ID, "function,function,true,reportCommand");
  auto lines = LogsWithMsg("hello 1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["module"], "脚本日志");
  EXPECT_EQ(lines[0]["table"], "t1");
}

// ---- parse ---------------------------------------------------------------------------------

TEST_F(JsvmTest, ParseResultsThroughTheirJsonForm) {
  // A case sets either `error` or `json`, never both. The object, array and number errors name the
  // offending field, so the expected texts pin the exact wording. In the hex case, "payload"
  // becomes 70 61 79 6c 6f 61 64, which proves that the raw bytes reached the script as a Buffer.
  struct Case {
    const char* name;
    const char* body;   // body of ParseHandle(topic, payload)
    const char* error;  // exact error text, or nullptr
    const char* json;   // the results written out again (absent entries as null)
  } cases[] = {
      {"empty array", "return [];", nullptr, "[]"},
      {"full result",
       "return [{id: 'd1', cid: 'c', time: 1697075971000, values: {a: 1.5, b: 'x'}, other: 1}];",
       nullptr, R"([{"id":"d1","cid":"c","time":1697075971000,"values":{"a":1.5,"b":"x"}}])"},
      {"null element kept absent", "return [null, {id: 'd'}];", nullptr, R"([null,{"id":"d"}])"},
      {"topic and payload reach the script",
       "return [{id: topic, cid: payload.toString('hex'), values: {isBuffer: "
       "Buffer.isBuffer(payload)}}];",
       nullptr, R"([{"id":"tp","cid":"7061796c6f6164","values":{"isBuffer":true}}])"},
      {"object not in an array", "return {id: 'd1'};",
       "数据处理脚本返回结果不正确, payload, unable to unmarshal into dst: json: cannot unmarshal "
       "object into Go value of type []*ParseResult",
       nullptr},
      {"numeric id", "return [{id: 5}];",
       "数据处理脚本返回结果不正确, payload, unable to unmarshal into dst: json: cannot unmarshal "
       "number 5 into Go struct field ParseResult.id of type string",
       nullptr},
      {"fractional time", "return [{id: 'a', time: 1.5}];",
       "数据处理脚本返回结果不正确, payload, unable to unmarshal into dst: json: cannot unmarshal "
       "number 1.5 into Go struct field ParseResult.time of type int64",
       nullptr},
      {"values not an object", "return [{id: 'a', values: [1]}];",
       "数据处理脚本返回结果不正确, payload, unable to unmarshal into dst: json: cannot unmarshal "
       "array into Go struct field ParseResult.values of type map",
       nullptr},
      {"element not an object", "return ['x'];",
       "数据处理脚本返回结果不正确, payload, unable to unmarshal into dst: json: cannot unmarshal "
       "string into Go value of type ParseResult",
       nullptr},
      {"undefined", "return undefined;",
       "数据处理脚本未返回有效数据, data = payload, result = undefined", nullptr},
      {"null", "return null;", "数据处理脚本未返回有效数据, data = payload, result = null",
       nullptr},
      {"NaN", "return NaN;", "数据处理脚本未返回有效数据, data = payload, result = NaN", nullptr},
  };
  for (const auto& c : cases) {
    auto vm = Make(std::string("function ParseHandle(topic, payload) {") + c.body + "}");
    ASSERT_TRUE(vm) << c.name;
    auto r = vm->Parse("tp", Bytes("payload"));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      // A failed result has no value to write out, so the comparison below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    ::json::Writer w;
    ::json::WriteValue(w, *r);
    // Comparing the rewritten JSON checks which fields are present as well as their values: {id:
    // 'd'} comes back without cid, time or values, and a null element stays null instead of being
    // dropped.
    EXPECT_EQ(w.str(), c.json) << c.name;
  }
}

// The counter lives in the script's globals and is raised before the throw. The bad call makes it
// 1 and the good call 2, so the final value of 2 shows that the exception neither reset the VM nor
// undid the handler's changes.
TEST_F(JsvmTest, ThrowingParseReturnsTheScriptErrorAndStaysUsable) {
  auto vm = Make(R"(
    let calls = 0;
    function ParseHandle(topic, p) {
      calls++;
      if (p.toString() === 'bad') throw new Error('bad payload ' + calls);
      return [{id: 'd', values: {n: calls}}];
    })");
  ASSERT_TRUE(vm);
  auto bad = vm->Parse("t", Bytes("bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("Error: bad payload 1", 0), 0u) << bad.error().Text();
  auto good = vm->Parse("t", Bytes("good"));
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ((*good)[0]->Values.at("n"), 2);
}

TEST_F(JsvmTest, DefaultScriptOnASamplePayload) {
  auto vm = Make(std::string(model::kDefaultScript));
  ASSERT_TRUE(vm);
  auto r =
      vm->Parse("data/x", Bytes(R"({"id":"node01","values":{"d1":100},"time":1697075971000})"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0]);
  EXPECT_EQ((*r)[0]->ID, "node01");
  EXPECT_EQ((*r)[0]->Time, 1697075971000);
  EXPECT_EQ((*r)[0]->Values.at("d1"), 100);
  // Without a time the script gives null, which leaves Time at 0.
  r = vm->Parse("data/x", Bytes(R"({"id":"n2","values":{"d1":1}})"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0]->Time, 0);

  // The command goes through the same default script: the op's value 7 ends up inside the data as
  // [{"abc":7}], and the topic is passed through. The script sets no result, which reads back as
  // an empty string.
  auto cmd = vm->Command("dev1", "c1", {{"topic", "cmd/dev1"}, {"value", 7}}, "s1");
  ASSERT_TRUE(cmd.ok()) << cmd.error().Text();
  EXPECT_EQ(cmd->send_topic, "cmd/dev1");
  EXPECT_EQ(std::string(cmd->send_data.begin(), cmd->send_data.end()), R"([{"abc":7}])");
  EXPECT_EQ(cmd->result, "");
}

// ---- parse results read directly against their JSON text ----------------------------------

using testsupport::Typed;

// Flattens a parse outcome into one string, so that errors, absent entries and records can all be
// compared with a single equality. A record holding only id d1 becomes "d1" "" 0 {}; with its
// strings quoted as JSON, so a separator inside a value cannot be mistaken for one between fields.
std::string Typed(const base::Result<ParseResults>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  std::string out;
  for (const auto& e : *r) {
    if (!e) {
      out += "absent;";
      continue;
    }
    out += json(e->ID).dump() + " " + json(e->CID).dump() + " " + std::to_string(e->Time) + " {";
    for (const auto& [k, v] : e->Values) out += json(k).dump() + "=" + Typed(v) + ",";
    out += "};";
  }
  return out;
}

// Holds the two readings of one handler result. `results` carries the records or the error the
// text path gives; `direct` stays empty when the direct reader declines the value.
struct ThroughText {
  base::Result<ParseResults> results = ParseResults{};
  std::optional<ParseResults> direct;
};

// The handler's result converted the way the JSON form defines it: JSON.stringify in the
// engine, the text decoded into records, with the parse step's error texts. Beside it, the
// direct reading of the same value.
ThroughText ConvertThroughText(const std::string& script, const std::string& payload) {
  ThroughText out;
  auto vm = jsbase::GetVm();
  EXPECT_TRUE(vm.ok());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto err = (*vm)->Run([&](jsbase::Scope& s) -> base::Error {
    // Values held across engine calls must be rooted, since the garbage collector may move or free
    // what it cannot see.
    JS::RootedValue ignored(s.cx()), result(s.cx());
    // The file name of the binding's VM, so that engine errors name the same place.
    if (auto e = s.Eval(script, "t1", &ignored)) return e;
    if (auto e =
            s.CallGlobal("ParseHandle", {std::string("tp"), jsbase::BytesArg{bytes}}, &result)) {
      return e;
    }
    // The direct reading goes first, before ToJson can run the script's own toJSON methods or
    // getters and change the value.
    out.direct = PlainParseResults(s, result);
    // Declining a value must not leave an exception pending, or the engine work that follows would
    // start in a failed state.
    EXPECT_FALSE(JS_IsExceptionPending(s.cx()));
    auto text = s.ToJson(result);
    // Three ways to fail are kept apart: stringify itself fails, as for a cycle or a BigInt; it
    // yields no text; or the text does not decode into records. Each goes into `results` with the
    // payload in its message and not into `err`, so the caller can compare it with what Parse
    // returns.
    if (!text.ok()) {
      out.results = base::Errorf("数据处理脚本返回结果不正确, %s, %+v", payload,
                                 base::Errorf("unable to marshal src: %s", text.error()));
    } else if (text->empty()) {
      out.results = base::Errorf("数据处理脚本返回结果不正确, %s, %+v", payload,
                                 base::NewError("unable to marshal src: json: unsupported type"));
    } else {
      auto decoded = DecodeParseResults(*text);
      if (!decoded.ok()) {
        out.results = base::Errorf("数据处理脚本返回结果不正确, %s, %+v", payload, decoded.error());
      } else {
        out.results = std::move(*decoded);
      }
    }
    return {};
  });
  // Only an error from evaluating the script or calling the handler ends up here, so a case's
  // expression must not throw while the handler runs. A throw inside toJSON is fine, as that
  // happens during conversion.
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Three outcomes are compared for each value: the direct reading, the reference through JSON text,
// and what Parse returns. The reference decides, so a change to the direct reader has to keep its
// records equal to those the text gives.
TEST_F(JsvmTest, ResultsReadDirectlyEqualWhatTheirJsonTextGives) {
  struct Case {
    const char* result;  // the handler's return expression
    bool direct;         // read straight from the engine's values (else through the text)
  } cases[] = {
      {"[]", true},
      {"[{id: 'd1', cid: 'c1', time: 1700000000000, values: {t: 21.5, h: 40, s: 'on', b: true}}]",
       true},
      {"[{id: 'd', values: {a: 1, b: -1, c: 0, d: -0, e: 1.5, f: -2.25, g: 0.1 + 0.2, h: 1e-7, "
       "i: 5e-324, j: 2147483647, k: -2147483648, l: 4294967296, m: 9007199254740991, "
       "n: -9007199254740991, o: 1.7976931348623157e-308, p: 123456.789e3}}]",
       true},
      {"[{id: 'd', values: {nan: NaN, inf: Infinity, ninf: -Infinity, z: null, t: true, "
       "f: false}}]",
       true},
      {"[{id: 'd', cid: undefined, time: undefined, values: {a: undefined, f() {}, "
       "s: Symbol('x'), k: 'v'}}]",
       true},
      {"[{id: 'd', values: {list: [1, 'a', null, undefined, () => 1, [2, [3]], {x: {y: 'z'}}], "
       "obj: {deep: {er: {still: [true]}}}}}]",
       true},
      {"[{id: 'd', values: {1: 'one', 10: 'ten', 2: 'two', '': 'empty', [Symbol('s')]: 'sym', "
       "'-1': 'neg', '01': 'zero-one', 4294967296: 'big key'}}]",
       true},
      {R"([{id: 'q"\\/\b\f\n\r\t\u0000\u001f\u007f', cid: 'é ü ÿ 中文 😀',
         values: {'k\u0001"\\': 'line\u2028sep\u2029', 'é': 'ü', '😀': '\ud83d\ude00'}}])",
       true},
      {"[null, undefined, , {id: 'after holes'}]", true},
      {"new Array(3)", true},
      {"[{id: ' padded ', cid: '', time: -5, values: {}}]", true},
      {"[{id: 'd', time: -0}, {id: 'e', time: null, values: null}, {id: 'f', time: 0}]", true},
      {"[{id: 'd', time: 9007199254740991}, {id: 'e', time: -9007199254740991}]", true},
      {"[{id: 'd', time: NaN}, {id: 'e', time: Infinity}]", true},
      {"[{id: 'd', extra: {deep: [1, 2, {x: 'y'}]}, Other: 1, idx: 2, times: 3, value: 4}]", true},
      {"[new (class P { constructor() { this.id = 'p'; this.values = {a: 1}; } })()]", true},
      {"[Object.assign(Object.create(null), {id: 'n', values: Object.assign(Object.create(null), "
       "{a: 1})})]",
       true},
      {"(() => { const o = {z: 1, id: 'x', a: 2}; delete o.z; o.z = 3; o.values = o; "
       "delete o.values; o.values = {b: o.a}; return [o]; })()",
       true},
      {"[{id: 'd', values: {hidden: 1}}].map(r => Object.defineProperty(r, 'cid', "
       "{value: 'not enumerable', enumerable: false}))",
       true},
      {"[{id: 'd', [Symbol('id')]: 'symbol key', values: {a: 1}}]", true},
      {"[{id: 'a', values: {x: 1}}, {id: 'b', values: {x: 2}}, null, {id: 'c'}]", true},
      {"[{id: Symbol('s'), cid: () => 1, values: {a: 1}}]", true},
      // What the text path has to do: toJSON, built-in objects, keys in another case, numbers
      // whose text is not their integer, values JSON refuses, accessors, proxies, cycles.
      {"[{toJSON() { return {id: 'tj', values: {a: 1}}; }}]", false},
      {"[{id: 'd', values: {when: new Date(0), b: {toJSON(key) { return 'B:' + key; }}}}]", false},
      {"[new Date(0)]", false},
      {"[{id: 'd', time: new Date(1700000000000)}]", false},
      {"[{id: 'd', values: {buf: Buffer.from([1, 2]), u8: new Uint8Array([3, 4])}}]", false},
      {"[{id: 'd', values: {m: new Map([[1, 2]]), s: new Set([1]), r: /x/g, e: new Error('e')}}]",
       false},
      {"[{id: new String('boxed'), values: {n: new Number(3), b: new Boolean(false)}}]", false},
      {"[{ID: 'upper', id: 'lower', Values: {a: 1}, values: {b: 2}, TIME: 5}]", false},
      {"[{Id: 'x', CID: 'y', Time: 7, VALUES: {a: 1}}]", false},
      {"[{id: 'd', time: 2 ** 53, values: {big: 2 ** 64, bigger: 1e21, neg: -(2 ** 60), "
       "huge: 1.7976931348623157e308 * 1}}]",
       false},
      {"[{id: 'd', values: {n: 2 ** 53 + 2}}]", false},
      {"[{id: 'd', time: 1e19}]", false},
      {"[{id: 'd', time: 2 ** 63}]", false},
      {"[{id: 'd', time: -(2 ** 63)}]", false},
      {"[{id: 'd', values: {n: 1n}}]", false},
      {"(() => { BigInt.prototype.toJSON = function () { return this.toString() + 'n'; }; "
       "return [{id: 'd', values: {n: 12345678901234567890n}}]; })()",
       false},
      {"(() => { const o = {id: 'c'}; o.self = o; return [o]; })()", false},
      {"[{id: 'd', values: {a: '\\ud800 unpaired'}}]", false},
      {"[{id: '\\udc00'}]", false},
      {"[{get id() { return 'g'; }, values: {a: 1}}]", false},
      {"[new Proxy({id: 'p', values: {a: 1}}, {})]", false},
      {"[{id: 'd', values: new Proxy({a: 1}, {})}]", false},
      {"[{id: 'd', values: () => 1}]", false},
      {"[{id: 'd', values: [1, 2]}]", false},
      {"[{id: 'd', values: 'text'}]", false},
      {"[{id: 5}]", false},
      {"[{id: 'd', cid: true}]", false},
      {"[{id: 'd', time: 1.5}]", false},
      {"[{id: 'd', time: '123'}]", false},
      {"[{id: 'd', extra: 1n}]", false},
      {"[{id: 'd', extra: {toJSON() { throw new Error('boom'); }}}]", false},
      {"['x']", false},
      {"[1, true]", false},
      {"[NaN, Symbol('s'), function () {}]", false},
      {"[[{id: 'nested'}]]", false},
      {"({id: 'd1'})", false},
      {"'text'", false},
      {"42", false},
      {"(() => { let v = {id: 'deep'}; for (let i = 0; i < 80; i++) v = {id: 'd', values: {v}}; "
       "return [v]; })()",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string script =
        std::string("function ParseHandle(topic, payload) {\n  return ") + c.result + ";\n}\n";
    ThroughText want = ConvertThroughText(script, "payload");
    // Checks which path was taken and not only its outcome, so a direct reader that declined too
    // much or too little would be noticed. For example, a time of 9007199254740991 must be read
    // directly, while 2 ** 53, one higher, must be left to the text.
    EXPECT_EQ(want.direct.has_value(), c.direct);
    if (want.direct) {
      // A value accepted by the direct reader must also convert through the text; accepting
      // something the text path refuses would hide an error from the user.
      ASSERT_TRUE(want.results.ok()) << want.results.error().Text();
      EXPECT_EQ(Typed(*want.direct), Typed(want.results));
    }
    // The VM gets the same script, table name, topic and payload as the reference. Error texts
    // quote the payload and may name the script, so a difference in these inputs would show up as
    // a false mismatch.
    auto vm = Make(script);
    ASSERT_TRUE(vm);
    EXPECT_EQ(Typed(vm->Parse("tp", Bytes("payload"))), Typed(want.results));
  }
}

// ---- command -------------------------------------------------------------------------------

TEST_F(JsvmTest, CommandSendDataByKind) {
  struct Case {
    const char* name;
    const char* ret;    // the object CommandHandle returns
    const char* error;  // exact error text, or nullptr
    const char* data;   // the bytes sent
    const char* result;
  } cases[] = {
      {"text", "{sendTopic: 'a', sendData: 'hi'}", nullptr, "hi", ""},
      {"utf-8 text", "{sendTopic: 'a', sendData: '你'}", nullptr, "你", ""},
      {"array as JSON", "{sendTopic: 'a', sendData: [1, 2, 3]}", nullptr, "[1,2,3]", ""},
      {"object as sorted escaped JSON", "{sendTopic: 'a', sendData: {b: 1, a: '<'}}", nullptr,
       R"({"a":"\u003c","b":1})", ""},
      {"nested object", "{sendTopic: 'a', sendData: {z: [2.5, {y: '&', x: null}], a: true}}",
       nullptr, R"({"a":true,"z":[2.5,{"x":null,"y":"\u0026"}]})", ""},
      {"buffer", "{sendTopic: 'a', sendData: Buffer.from([0x41, 0x00, 0x42])}", nullptr,
       std::string_view("A\0B", 3).data(), ""},
      {"buffer slice", "{sendTopic: 'a', sendData: Buffer.from('xyz').subarray(1)}", nullptr, "yz",
       ""},
      {"empty topic accepted", "{sendTopic: '', sendData: 'q', result: 'done'}", nullptr, "q",
       "done"},
      {"empty buffer", "{sendTopic: 'a', sendData: Buffer.alloc(0)}",
       "指令脚本返回结果不正确, 指令脚本必须返回字符串或字节数组", nullptr, nullptr},
      {"number data", "{sendTopic: 'a', sendData: 5}",
       "指令脚本返回结果不正确, 指令脚本必须返回字符串或字节数组", nullptr, nullptr},
      {"null data", "{sendTopic: 'a', sendData: null}",
       "指令脚本返回结果不正确, 指令脚本必须返回字符串或字节数组", nullptr, nullptr},
      {"numeric result", "{sendTopic: 'a', sendData: 'x', result: 1}",
       "执行指令脚本失败,result应为字符串", nullptr, nullptr},
      {"undefined", "undefined", "result.ToObject失败", nullptr, nullptr},
      {"null", "null", "result.ToObject失败", nullptr, nullptr},
      {"number result", "42", "sendTopic返回值为nil", nullptr, nullptr},
      {"no sendTopic", "{sendData: 'x'}", "sendTopic返回值为nil", nullptr, nullptr},
      {"numeric sendTopic", "{sendTopic: 1, sendData: 'x'}",
       "sendTopic返回值类型不正确, 只支持字符串, 实际类型: int64", nullptr, nullptr},
      {"no sendData", "{sendTopic: 'a'}", "sendData返回值为nil", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto vm = Make(std::string("function ParseHandle() { return []; }\n"
                               "function CommandHandle() { return ") +
                   c.ret + "; }");
    ASSERT_TRUE(vm) << c.name;
    auto r = vm->Command("dev1", "c1", {{"topic", "t"}}, "s1");
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    // `data` is a plain C string and would end at the first zero byte, so the buffer case, 41 00
    // 42, gets its expected value from a string built with an explicit length of 3.
    std::string want = std::string(c.name) == "buffer" ? std::string("A\0B", 3) : c.data;
    EXPECT_EQ(std::string(r->send_data.begin(), r->send_data.end()), want) << c.name;
    EXPECT_EQ(r->result, c.result) << c.name;
  }
}

// The handler returns its own arguments as JSON so that the test can see them. Strict mode matters
// for the `this` probe: in sloppy mode an undefined receiver would be replaced by the global
// object and the comparison would be false.
TEST_F(JsvmTest, CommandArgumentsFromTheOp) {
  auto vm = Make(R"(
    function ParseHandle() { return []; }
    function CommandHandle(topic, id, op, c, serial, customId) {
      'use strict';
      return {sendTopic: JSON.stringify([topic, id, serial, customId, this === undefined,
                                         c === client, Object.keys(op).sort()]),
              sendData: JSON.stringify(op)};
    })");
  ASSERT_TRUE(vm);
  // The op's `param` reaches the script as `name`, and with no topic in the op the first argument
  // is an empty string.
  auto r = vm->Command("dev1", "c1", {{"param", "p"}, {"tag", "t1"}, {"value", {{"k", 1}}}}, "s9");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->send_topic, R"(["","dev1","s9","c1",true,true,["name","tag","value"]])");
  EXPECT_EQ(std::string(r->send_data.begin(), r->send_data.end()),
            R"({"name":"p","tag":"t1","value":{"k":1}})");

  // Here the op has a topic: it becomes the first argument and is left out of the op object, whose
  // only remaining key is `value`.
  r = vm->Command("dev2", "", {{"topic", "down/2"}, {"value", 3}}, "s10");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->send_topic, R"(["down/2","dev2","s10","",true,true,["value"]])");
}

// Both hooks throw, and each error comes back with a prefix of its own ahead of the script's
// message. Only the beginning is compared, as the engine may add more after the message.
TEST_F(JsvmTest, ThrowingCommandAndConnectHooks) {
  auto vm = Make(R"(
    function ParseHandle() { return []; }
    function OnConnectHandle() { throw new Error('no link'); }
    function CommandHandle() { throw new Error('no cmd'); })",
                 false);
  ASSERT_TRUE(vm);
  auto r = vm->Command("dev1", "", {}, "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("执行指令脚本失败, Error: no cmd", 0), 0u) << r.error().Text();
  auto e = vm->OnConnect(&model_, &pub_);
  EXPECT_EQ(e.Text().rfind("连接时初始化运行错误, vmId=t1, err=Error: no link", 0), 0u) << e.Text();
}

// ---- publish -------------------------------------------------------------------------------

TEST_F(JsvmTest, PublishOnTheCommandVmBeforeAndAfterConnect) {
  auto vm = Make(R"(
    function ParseHandle() { return []; }
    let connected = 0;
    function OnConnectHandle() { connected++; mqttClient.publish('hello', Buffer.from('up')); }
    function CommandHandle(topic) {
      const r = mqttClient.publish('cmd', Buffer.from('x'));
      return {sendTopic: 'a', sendData: 'b', result: String(r) + ':' + connected};
    })",
                 false);
  ASSERT_TRUE(vm);
  auto r = vm->Command("dev1", "", {}, "s");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->result, "mqttClient为nil:0");
  // OnConnect supplies the publisher and the model, and they stay bound after it returns. The next
  // command therefore publishes for real and reports "undefined:1"; the 1 shows that the connect
  // hook and the command handler share one set of globals.
  ASSERT_FALSE(vm->OnConnect(&model_, &pub_));
  r = vm->Command("dev1", "", {}, "s");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->result, "undefined:1");
  std::lock_guard lock(pub_.mu);
  // Two entries, not three: the hook's "hello" and the second command's "cmd". The publish tried
  // before connecting never reached the publisher.
  ASSERT_EQ(pub_.sent.size(), 2u);
  EXPECT_EQ(pub_.sent[0].topic, "hello");
  EXPECT_EQ(pub_.sent[1].topic, "cmd");
  EXPECT_EQ(pub_.sent[1].payload, "x");
  EXPECT_FALSE(pub_.sent[1].retained);
}

TEST_F(JsvmTest, PublishChecksItsArguments) {
  // publish reports a bad argument through its return value and an error log line, and the handler
  // carries on. The qos option is more lenient: '1' as text and 1.5 are not refused but sent with
  // qos 0, and only the integer 1 takes effect.
  struct Case {
    const char* name;
    const char* call;
    const char* ret;        // what publish returns, as String(r)
    int qos;                // -1: nothing published
    const char* error_log;  // the error line logged, or nullptr
  } cases[] = {
      {"ok", "mqttClient.publish('t', Buffer.from('ab'))", "undefined", 0, nullptr},
      {"qos 1", "mqttClient.publish('t', Buffer.from('ab'), {qos: 1})", "undefined", 1, nullptr},
      {"qos text", "mqttClient.publish('t', Buffer.from('ab'), {qos: '1'})", "undefined", 0,
       nullptr},
      {"qos fraction", "mqttClient.publish('t', Buffer.from('ab'), {qos: 1.5})", "undefined", 0,
       nullptr},
      {"no topic", "mqttClient.publish()", "发送topic不能为空", -1, "脚本发送topic为空"},
      {"null topic", "mqttClient.publish(null, Buffer.from('a'))", "发送topic不能为空", -1,
       "脚本发送topic为空"},
      {"numeric topic", "mqttClient.publish(5, Buffer.from('a'))",
       "发送topic类型不正确, 只支持字符串", -1,
       "发送topic类型不正确, 只支持字符串, 实际发送类型: int64"},
      {"no data", "mqttClient.publish('t')", "发送内容不能为空", -1, "脚本发送数据, 发送内容为空"},
      {"text data", "mqttClient.publish('t', 'abc')", "发送数据类型不正确, 只支持发送字节数组", -1,
       "发送数据类型不正确, 只支持发送字节数组, 实际发送类型: string"},
      {"empty buffer", "mqttClient.publish('t', Buffer.alloc(0))",
       "发送数据类型不正确, 只支持发送字节数组", -1,
       "发送数据类型不正确, 只支持发送字节数组, 实际发送类型: object"},
  };
  for (const auto& c : cases) {
    {
      // The lock sits in a scope of its own because the script's publish takes the same mutex;
      // still holding it during Parse would block the call.
      std::lock_guard lock(pub_.mu);
      pub_.sent.clear();
    }
    auto vm = Make(std::string("function ParseHandle() { const r = ") + c.call +
                   "; return [{id: String(r)}]; }");
    ASSERT_TRUE(vm) << c.name;
    auto r = vm->Parse("in", Bytes("x"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ((*r)[0]->ID, c.ret) << c.name;
    std::lock_guard lock(pub_.mu);
    if (c.qos < 0) {
      EXPECT_TRUE(pub_.sent.empty()) << c.name;
    } else {
      ASSERT_EQ(pub_.sent.size(), 1u) << c.name;
      EXPECT_EQ(pub_.sent[0].qos, c.qos) << c.name;
      EXPECT_EQ(pub_.sent[0].payload, "ab") << c.name;
    }
    if (c.error_log) {
      // The log is not cleared between cases, and two of them produce the same message for an
      // empty topic, so the newest matching line is the one to check.
      auto lines = LogsWithMsg(c.error_log);
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.back()["level"], "ERROR") << c.name;
      EXPECT_EQ(lines.back()["table"], "t1") << c.name;
    }
  }
}

// The publisher's error is handed to the script as a plain text value, so Parse itself succeeds.
// The log line lists the payload's bytes in decimal, here [1 2].
TEST_F(JsvmTest, PublishFailureIsReturnedAsText) {
  pub_.fail = base::NewError("connection lost");
  auto vm = Make(
      "function ParseHandle() { return [{id: String(mqttClient.publish('t', "
      "Buffer.from([1,2])))}]; }");
  ASSERT_TRUE(vm);
  auto r = vm->Parse("in", Bytes("x"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0]->ID, "connection lost");
  auto lines = LogsWithMsg("脚本发送数据失败, bytes=[1 2], connection lost");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
}

// ---- reportCommand -------------------------------------------------------------------------

TEST_F(JsvmTest, ReportCommandFindsTheDeviceAndWritesTheRunLog) {
  // A null `desc` marks the case where no device is found and nothing may reach the platform. The
  // result argument is turned into text on the way: undefined becomes an empty description, and
  // {a: 1} becomes "[object Object]".
  struct Case {
    const char* name;
    const char* args;
    const char* ret;  // String() of what reportCommand returns
    const char* desc;
    const char* log_table;  // table of the driver log; nullptr: none
    const char* log_msg;
  } cases[] = {
      {"by custom id", "'s1', 'c1', 'ok', 'done'", "undefined", "done", "devTable",
       "status = ok, done"},
      {"by device id", "'s2', 'dev2', 'ok', 'fine'", "undefined", "fine", "devTable",
       "status = ok, fine"},
      {"undefined result", "'s3', 'c1', 'ok', undefined", "undefined", "", "devTable",
       "status = ok, "},
      {"object result", "'s4', 'c1', 'ok', {a: 1}", "undefined", "[object Object]", "devTable",
       "status = ok, [object Object]"},
      {"unknown device", "'s5', 'nobody', 'ok', 'x'",
       "Error: 上报指令执行结果, 未根据自定义设备标识和设备编号 nobody 找到对应设备", nullptr,
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The fake app is emptied for each case so that exactly one run log can be expected. The
    // captured logger lines are not, which is why they are counted after the loop.
    app_.Clear();
    auto vm = Make(std::string("function ParseHandle() { const r = client.reportCommand(") +
                   c.args + "); return [{id: String(r), cid: 'continued'}]; }");
    ASSERT_TRUE(vm) << c.name;
    auto r = vm->Parse("in", Bytes("x"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ((*r)[0]->ID, c.ret) << c.name;
    // Shows that the handler ran on after the call: a failure is returned as an Error object, not
    // thrown.
    EXPECT_EQ((*r)[0]->CID, "continued") << c.name;
    auto run_logs = app_.RunLogs();
    auto logs = app_.Logs();
    if (!c.desc) {
      EXPECT_TRUE(run_logs.empty()) << c.name;
      EXPECT_TRUE(logs.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(run_logs.size(), 1u) << c.name;
    EXPECT_EQ(run_logs[0].Desc, c.desc) << c.name;
    EXPECT_EQ(run_logs[0].Status, "ok") << c.name;
    // The bound tells milliseconds from seconds, since a present-day time in seconds is about a
    // thousand times smaller.
    EXPECT_GT(run_logs[0].UnixTime, 1600000000000) << c.name;
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_EQ(logs[0].level, "info") << c.name;
    // The entry is filed under the device's own table, devTable, and not under the model client's
    // modelTable.
    EXPECT_EQ(logs[0].table, c.log_table) << c.name;
    EXPECT_EQ(logs[0].message, c.log_msg) << c.name;
  }
  // The id "nobody" is tried both as a custom id and as a device id, and each miss is logged once.
  EXPECT_EQ(LogsWithMsg("上报指令执行结果, 未根据自定义设备标识 nobody 找到设备").size(), 1u);
  EXPECT_EQ(LogsWithMsg("上报指令执行结果, 未根据设备标识 nobody 找到设备").size(), 1u);
  EXPECT_EQ(LogsWithMsg("上报指令执行结果成功, 流水号=s1, customId=c1, 设备id=dev1, state=ok, "
                        "result=done")
                .size(),
            1u);
}

// When the platform refuses the run log, the script receives an Error carrying the same message,
// and the driver log gets an error entry instead of the info one. That entry is filed under
// modelTable, unlike the success entry, but still names device dev1.
TEST_F(JsvmTest, ReportCommandRunLogFailure) {
  app_.run_log_error = base::NewError("link down");
  auto vm = Make(
      "function ParseHandle() { const r = client.reportCommand('s1', 'c1', 'ok', 'r');"
      " return [{id: r instanceof Error ? r.message : 'no error'}]; }");
  ASSERT_TRUE(vm);
  auto r = vm->Parse("in", Bytes("x"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0]->ID, "link down");
  auto logs = app_.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_EQ(logs[0].table, "modelTable");
  EXPECT_EQ(logs[0].id, "dev1");
  EXPECT_EQ(logs[0].message, "link down");
}

// The platform call of reportCommand is bounded: by what is left of the script's time, or
// by the link's time-out when scripts have no limit, so a stalled manager cannot hold the
// executor.
TEST_F(JsvmTest, ReportCommandOnAStalledManagerEndsWithTheCallsTime) {
  using namespace std::chrono_literals;
  // Each case makes a different bound the shorter one: first 300 ms of script time against a 60 s
  // link time-out, then no script limit and a 200 ms link time-out.
  struct Case {
    const char* name;
    std::chrono::milliseconds script_limit;  // 0: off
    std::chrono::milliseconds link_timeout;
    std::chrono::milliseconds deadline_at_most;  // from the call's start
    const char* after;                           // what the script does after the call
    const char* error;                           // the call's failure; nullptr: it succeeds
  } cases[] = {
      // The call's time is up once reportCommand returns: a script that goes on is stopped.
      {"script limit on", 300ms, 60000ms, 300ms, "while (true) {}", "script stopped after 300ms"},
      {"script limit off", 0ms, 200ms, 200ms, "", nullptr},
  };
  // The link time-out is a global setting shared with the other tests in this executable, so its
  // value is kept for the end.
  const auto saved_timeout = sdk::driver::cfg.DriverGrpc.Timeout;
  app_.run_log_stalls = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jsbase::SetCallLimit(c.script_limit);
    sdk::driver::cfg.DriverGrpc.Timeout = c.link_timeout;
    app_.Clear();
    auto vm = Make(std::string("function ParseHandle() { const r = client.reportCommand('s1', "
                               "'c1', 'ok', 'r'); _state.r = String(r); ") +
                   c.after + " return [{id: 'returned'}]; }");
    ASSERT_TRUE(vm);
    const auto t0 = base::Clock::now();
    auto r = vm->Parse("in", Bytes("x"));
    const auto took = base::Clock::now() - t0;
    const auto deadline = app_.RunLogDeadline();
    ASSERT_TRUE(deadline.has_value());
    // The call starts a moment after t0; the link time-out counts from the platform call.
    EXPECT_LE(*deadline - t0, c.deadline_at_most + 100ms);
    // The lower bound rules out a deadline that is already due or far too short. In the first case
    // it must fall after 150 ms and within 400 ms of t0, in the second after 100 ms and within 300
    // ms.
    EXPECT_GT(*deadline - t0, c.deadline_at_most / 2);
    // Deliberately generous: it only has to tell an ended call from one that hangs, without
    // failing on a slow machine.
    EXPECT_LT(took, 10s);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ((*r)[0]->ID, "returned");
    }
    // The handler stores the returned value in `_state` because its own result is lost when it is
    // stopped. Reading it afterwards also shows that the VM still evaluates code after the stop.
    auto reported = vm->vm()->EvalJson("_state.r");
    ASSERT_TRUE(reported.ok()) << reported.error().Text();
    // With a script limit, the stop and the call's end fall due together: the script may be
    // stopped before it keeps what the call returned.
    if (c.error && *reported == "null") continue;
    EXPECT_EQ(*reported, R"("Error: context deadline exceeded")");
  }
  jsbase::SetCallLimit(0ms);
  sdk::driver::cfg.DriverGrpc.Timeout = saved_timeout;
  app_.run_log_stalls = false;
}

// While reportCommand waits for the manager, its executor counts as waiting, not working, so
// that the shared pool can serve the VMs queued behind it from another executor.
TEST_F(JsvmTest, ReportCommandWaitingForTheManagerIsAWaitOfItsExecutor) {
  using namespace std::chrono_literals;
  const auto saved_timeout = sdk::driver::cfg.DriverGrpc.Timeout;
  // The stalled call lasts until this time-out, which gives the polling below about 300 ms in
  // which to see the executor waiting.
  sdk::driver::cfg.DriverGrpc.Timeout = 300ms;
  app_.run_log_stalls = true;
  auto vm = Make(
      "function ParseHandle() { client.reportCommand('s1', 'c1', 'ok', 'r'); "
      "return [{id: 'returned'}]; }");
  ASSERT_TRUE(vm);
  const jsbase::Executor& executor = vm->vm()->executor();
  EXPECT_FALSE(executor.waiting());
  // Parse blocks until the platform call times out, so it needs a thread of its own while this one
  // watches the executor.
  auto parsed = std::async(std::launch::async, [&] { return vm->Parse("in", Bytes("x")); });
  // Polling ends as soon as the wait is seen; the 5 s limit only keeps a failing test from
  // hanging.
  const auto until = base::Clock::now() + 5s;
  while (!executor.waiting() && base::Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(executor.waiting());
  auto r = parsed.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The waiting mark must be taken back when the call ends; if it stuck, an executor busy with a
  // script would still look like a waiting one.
  EXPECT_FALSE(executor.waiting());
  sdk::driver::cfg.DriverGrpc.Timeout = saved_timeout;
  app_.run_log_stalls = false;
}

// Without a model client there is nowhere to look up c1, so the report returns the
// device-not-found error, and the command itself still succeeds.
TEST_F(JsvmTest, ReportCommandOnTheCommandVmBeforeConnectFindsNoDevice) {
  auto vm = Make(R"(
    function ParseHandle() { return []; }
    function CommandHandle(t, id, op, c, serial) {
      const r = c.reportCommand(serial, 'c1', 'ok', 'x');
      return {sendTopic: 'a', sendData: 'b', result: r instanceof Error ? r.message : 'ok'};
    })",
                 false);
  ASSERT_TRUE(vm);
  auto r = vm->Command("dev1", "c1", {}, "s1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->result, "上报指令执行结果, 未根据自定义设备标识和设备编号 c1 找到对应设备");
  // OnConnect returns an error because the script has no connect hook, yet it still binds the
  // model client, as the successful report in the next command shows. Returning before the binding
  // would break scripts that have no hook.
  EXPECT_EQ(vm->OnConnect(&model_, &pub_).Text(), "未配置连接初始化脚本");
  r = vm->Command("dev1", "c1", {}, "s1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->result, "ok");
}

// ---- response ------------------------------------------------------------------------------

TEST_F(JsvmTest, ResponseClearsTheAwaitedSerialNumber) {
  // The handler's returned string is the serial number passed on to ResponseArrived, here "sn-77"
  // straight from the payload. A number is refused as not being a string, undefined and NaN as
  // invalid results, and in those cases nothing may be marked as arrived.
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // exact text, or nullptr
  } cases[] = {
      {"serial number",
       "'use strict'; return c === client && this === undefined ? p.toString() : 'wrong';",
       nullptr},
      {"number", "return 5;", "收到指令响应处理结果非字符串"},
      {"undefined", "return;", "收到的指令响应处理脚本返回结果无效"},
      {"NaN", "return NaN;", "收到的指令响应处理脚本返回结果无效"},
  };
  for (const auto& c : cases) {
    // The model client is shared by all the cases, so arrivals from an earlier one have to be
    // removed first.
    model_.arrived.clear();
    auto vm = Make(std::string("function ParseHandle() { return []; }\n"
                               "function ResponseHandle(c, topic, p) {") +
                   c.body + "}");
    ASSERT_TRUE(vm) << c.name;
    auto e = vm->Response("resp/1", Bytes("sn-77"));
    if (c.error) {
      EXPECT_EQ(e.Text(), c.error) << c.name;
      EXPECT_TRUE(model_.arrived.empty()) << c.name;
    } else {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      EXPECT_EQ(model_.arrived, std::vector<std::string>{"sn-77"}) << c.name;
      EXPECT_EQ(LogsWithMsg("收到指令响应处理结果:sn-77").size(), 1u);
    }
  }
}

// ---- executors and isolation ---------------------------------------------------------------

TEST_F(JsvmTest, OwnExecutorAndSeparateGlobals) {
  auto exec = jsbase::NewExecutor("parse-test");
  ASSERT_TRUE(exec.ok()) << exec.error().Text();
  // Counts calls in two places, a top-level let and the `_state` object, so the id shows whether
  // each of them persists between calls and stays private to its VM.
  const std::string script =
      "let n = 0; function ParseHandle() { n++; _state.k = (_state.k || 0) + 1; "
      "return [{id: n + '/' + _state.k}]; }";
  auto a = NewJsVMWithMqttClient(base::Context::Background(), "t1", script, &pub_, &model_, *exec);
  auto b = NewJsVMWithMqttClient(base::Context::Background(), "t1", script, &pub_, &model_);
  ASSERT_TRUE(a.ok() && b.ok());
  // Compares addresses: the VM must run on the very executor it was given, not on one of the same
  // kind. The second VM gets none and uses the default.
  EXPECT_EQ(&(*a)->vm()->executor(), exec->get());
  for (int i = 0; i < 3; i++) ASSERT_TRUE((*a)->Parse("t", Bytes("x")).ok());
  auto ra = (*a)->Parse("t", Bytes("x"));
  auto rb = (*b)->Parse("t", Bytes("x"));
  ASSERT_TRUE(ra.ok() && rb.ok());
  // Three calls in the loop and this one make 4 in both counters. The other VM has the same script
  // and table name but still starts at 1, so neither counter is shared.
  EXPECT_EQ((*ra)[0]->ID, "4/4");
  EXPECT_EQ((*rb)[0]->ID, "1/1");
}

// The script raises `inside` on entry and lowers it on exit, so it can exceed 1 only if a second
// call enters before the first has left. The loop of 20000 additions makes each call long enough
// for an overlap to be likely. As `overlaps` never goes down, one overlap makes later calls fail
// too.
TEST_F(JsvmTest, ConcurrentCallsOnOneVmRunOneAtATime) {
  auto vm = Make(R"(
    let inside = 0, overlaps = 0;
    function ParseHandle() {
      inside++; if (inside > 1) overlaps++;
      let x = 0; for (let i = 0; i < 20000; i++) x += i;
      inside--;
      return [{id: String(overlaps)}];
    })");
  ASSERT_TRUE(vm);
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; i++) {
        auto r = vm->Parse("t", Bytes("x"));
        // Threads only add to an atomic counter; the one check on it happens on the test's own
        // thread.
        if (!r.ok() || (*r)[0]->ID != "0") failures++;
      }
    });
  }
  // Destroying a jthread joins it, so all 100 calls have finished before the counter is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(JsvmTest, InterruptedHandlerLeavesTheVmUsable) {
  auto vm = Make(R"(
    let stop = false;
    function ParseHandle(t) { if (t === 'loop') { for (;;) {} } return [{id: 'ok'}]; })");
  ASSERT_TRUE(vm);
  // The first call loads the Buffer library; an interrupt that lands inside that load
  // leaves the VM without Buffer (a limit of the runtime's lazy libraries), so warm up.
  ASSERT_TRUE(vm->Parse("t", Bytes("x")).ok());
  // The watchdog may run before Parse has entered the endless loop, so it retries every 5 ms until
  // Interrupt returns true and then stops. The text it passes must appear in the error Parse
  // returns.
  std::jthread watchdog([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (vm->Interrupt("处理超时")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = vm->Parse("loop", Bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("处理超时"), std::string::npos) << r.error().Text();
  watchdog.request_stop();
  // Joined before the next Parse, so that a late interrupt cannot hit that call. The stop request
  // ends the thread even if none of its interrupts was accepted.
  watchdog.join();
  // An interrupt ends only the call it hit: the same VM must answer the next one normally.
  auto again = vm->Parse("t", Bytes("x"));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)[0]->ID, "ok");
}

}  // namespace
}  // namespace internal::services
