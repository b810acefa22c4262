/*
 * Drives point writing end to end against an in-memory bus, table index and value cache, and pins
 * the published parts, the JSON body, the returned errors and the log lines. A test builds a point
 * from the small helpers, writes it, then reads back what the bus recorded, in sending order.
 * Values that tag rules keep for later writes are looked up in the cache under table, device and
 * tag id joined by "__". The fixture is built anew for each test, so recorded publications count
 * from 0, while within a test they pile up. A log capture has to exist before the write whose
 * lines it should hold.
 */
#include "sdk/driver/points.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "json/decode.h"
#include "json/writer.h"
#include "tests/sdk/driver/fakes.h"

namespace sdk::driver {
namespace {

namespace numberx = sdk::utils::numberx;
using testing::CapturedLog;
using testing::FakeIndex;
using testing::FakeMQ;

// Decodes a tag from its JSON so that a test can state range rules as configuration text. EXPECT
// is used because ASSERT cannot return from a function with a result; a bad text marks the test
// failed and the tag is still returned.
entity::Tag TagFrom(const std::string& text) {
  entity::Tag t;
  auto err = json::Unmarshal(text, t);
  EXPECT_FALSE(err) << err.Text();
  return t;
}

// Sets the id alone, so the field carries no range or scaling of the test's making and its value
// is expected through unchanged by such rules.
entity::Field F(const std::string& tag, numberx::Value v) {
  entity::Field f;
  f.Tag.ID = tag;
  f.Value = std::move(v);
  return f;
}

// Keeps the whole tag, which lets its `range`, `fixed` or `mod` settings act on the value.
entity::Field F(const entity::Tag& tag, numberx::Value v) {
  return entity::Field{tag, std::move(v)};
}

// The fixed default time makes bodies repeatable, so they can be compared byte for byte; a time of
// 0 would put the current time in them. CID and FieldTypes stay at their defaults unless a test
// sets them on the result.
entity::Point P(std::string table, std::string id, std::vector<entity::Field> fields,
                int64_t time = 1700000000000) {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = std::move(id);
  p.Fields = std::move(fields);
  p.UnixTime = time;
  return p;
}

class PointsTest : public ::testing::Test {
 protected:
  // The group is supplied through a callback that reads `group_` when called, so a test may still
  // set it after `points_` has been built.
  PointsTest()
      : points_(bus_, index_, cache_,
                Points::Options{"p1", std::chrono::seconds(60), [this] { return group_; }}) {}

  // Parsed fields compare without regard to key order. `at` throws when there is no i-th
  // publication, which fails the test instead of reading past the end.
  nlohmann::json FieldsOf(size_t i) const {
    return nlohmann::json::parse(bus_.Sent().at(i).body).at("fields");
  }

  // Members are built in this order and destroyed in reverse, so `points_` must stay last: its
  // constructor is handed the bus, index and cache, and its callback reads `group_`.
  FakeMQ bus_;
  FakeIndex index_;
  ValueCache cache_;
  std::string group_;
  Points points_;
};

struct LookupCase {
  std::string name;
  std::string table;
  std::string device;
  std::map<std::string, std::vector<std::string>> listed;
  std::string want_err;  // empty: sent
  // Compared only when `want_err` is empty.
  std::vector<std::string> want_parts;
};

// With neither table nor device the table error is the one expected, so the table is settled
// before the device is checked. A given table is taken as it stands: "tx" is used although the
// index lists d1 under t1 and t2.
TEST_F(PointsTest, FindsTheTableOrRefuses) {
  const std::vector<LookupCase> cases = {
      {"two tables", "", "d1", {{"d1", {"t1", "t2"}}}, "传入表id为空且在配置中找到多个表id", {}},
      {"no table no device", "", "", {{"d1", {"t1"}}}, "传入表id为空且未在配置中找到", {}},
      {"unknown device", "", "d9", {{"d1", {"t1"}}}, "传入表id为空且未在配置中找到", {}},
      {"one table", "", "d1", {{"d1", {"t1"}}}, "", {"data", "p1", "t1", "d1"}},
      {"given table wins", "tx", "d1", {{"d1", {"t1", "t2"}}}, "", {"data", "p1", "tx", "d1"}},
      {"no device", "t1", "", {}, "设备id为空", {}},
  };
  for (const auto& c : cases) {
    index_.tables = c.listed;
    // The bus keeps the publications of earlier cases, so a case is judged by the change in the
    // count.
    size_t before = bus_.Sent().size();
    base::Error err = points_.WritePoints(base::Context(), P(c.table, c.device, {F("a", 1)}));
    EXPECT_EQ(err.Text(), c.want_err) << c.name;
    if (c.want_err.empty()) {
      // ASSERT, because `back()` on an empty list would be undefined.
      ASSERT_EQ(bus_.Sent().size(), before + 1) << c.name;
      EXPECT_EQ(bus_.Sent().back().parts, c.want_parts) << c.name;
      EXPECT_TRUE(bus_.Sent().back().had_deadline) << c.name;
    } else {
      EXPECT_EQ(bus_.Sent().size(), before) << c.name;
    }
  }
  // A point with no fields is refused even though its table and device are both given.
  EXPECT_EQ(points_.WritePoints(base::Context(), P("t1", "d1", {})).Text(), "采集数据有空值");
}

// The valueless field is dropped with a warning, which leaves nothing to send. Exactly one
// captured line is expected, so the refusal itself is reported through the returned error and not
// logged as well.
TEST_F(PointsTest, FieldWithoutValueIsLoggedAndAnEmptyPointRefused) {
  CapturedLog log;
  group_ = "g1";
  base::Error err = points_.WritePoints(base::Context(), P("t1", "d1", {F("a", numberx::Value())}));
  EXPECT_EQ(err.Text(), "数据点为空值");
  EXPECT_TRUE(bus_.Sent().empty());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "存数据点: 表=t1,设备=d1. 设备数据点值为空");
  EXPECT_EQ(lines[0]["table"], "t1");
  EXPECT_EQ(lines[0]["group"], "g1");
}

// Four of the five fields go out: true becomes 1, and the bytes 00 ff become the text "hex__00ff".
// The NaN is dropped with an error line and does not stop the rest. Unset field types are written
// as null.
TEST_F(PointsTest, FiveFieldExampleByteForByte) {
  CapturedLog log;
  entity::Point p = P("t1", "d1",
                      {F("t1", 12), F("t2", "ab"), F("t3", true),
                       F("t4", numberx::Value::FromBytes({0x00, 0xff})), F("t5", std::nan(""))});
  p.CID = "c<1>";
  ASSERT_FALSE(points_.WritePoints(base::Context(), p));
  ASSERT_EQ(bus_.Sent().size(), 1u);
  EXPECT_EQ(bus_.Sent()[0].parts, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(
      bus_.Sent()[0].body,
      R"({"id":"d1","cid":"c\u003c1\u003e","source":"device","fields":{"t1":12,"t2":"ab","t3":1,"t4":"hex__00ff"},"time":1700000000000,"fieldTypes":null})");
  // The first flag is set by its one matching line. The second is overwritten by each DEBUG line,
  // so the last of them has to quote the body exactly as published.
  bool invalid_logged = false, debug_before_send = false;
  for (const auto& l : log.Lines()) {
    if (l["msg"] == "存数据点: 表=t1,设备=d1,数据点=t5,值=NaN. 设备数据点值不合法") {
      invalid_logged = l["level"] == "ERROR";
    }
    if (l["level"] == "DEBUG") {
      debug_before_send =
          l["msg"] == "存数据点: 表=t1,设备=d1,数据=" + bus_.Sent()[0].body + ". 保存数据成功";
    }
  }
  EXPECT_TRUE(invalid_logged);
  EXPECT_TRUE(debug_before_send);
}

// Of eight fields four keys survive. The largest uint64, 2^64-1, wraps to -1 as a signed number;
// 0.1f is written with its own short digits, not those of the widened double; the pointer gives
// the value it points to; the second "dup" replaces the first. The list, the blank id and the
// infinity are each dropped with an error line.
TEST_F(PointsTest, OtherValueKindsAndBadFields) {
  CapturedLog log;
  entity::Point p =
      P("t1", "d1",
        {F("big", uint64_t{18446744073709551615ULL}), F("f32", 0.1f),
         F("ptr", numberx::Value::PointerTo(numberx::Value("x"))),
         F("list", numberx::Value(numberx::Other{nlohmann::json::array({1})})), F("  ", 5),
         F("inf", -std::numeric_limits<double>::infinity()), F("dup", 1), F("dup", 2)});
  p.FieldTypes = std::map<std::string, std::string>{{"b", "x"}, {"a", "y"}};
  ASSERT_FALSE(points_.WritePoints(base::Context(), p));
  const std::string body = bus_.Sent().at(0).body;
  EXPECT_NE(body.find(R"("fields":{"big":-1,"dup":2,"f32":0.1,"ptr":"x"})"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("fieldTypes":{"a":"y","b":"x"})"), std::string::npos) << body;
  std::vector<std::string> errors;
  std::string detail;
  for (const auto& l : log.Lines()) {
    // The capture runs at debug level, so other lines are skipped. The errors then stand in field
    // order, and the first, whose detail is kept, belongs to "list".
    if (l["level"] != "ERROR") continue;
    errors.push_back(l["msg"]);
    if (errors.size() == 1) detail = l.value("detail", "");
  }
  // The conversion error rides on the line's context.
  EXPECT_EQ(detail.rfind("数据类型非int", 0), 0u) << detail;
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "存数据点: 表=t1,设备=d1,数据点=list. 设备数据点转类型失败",
                        "存数据点: 表=t1,设备=d1. 设备数据点标识为空",
                        "存数据点: 表=t1,设备=d1,数据点=inf,值=-Inf. 设备数据点值不合法",
                    }));
}

// 123.45 is greater than 100 and so invalid: the fixed value 100 goes out under the tag's own key,
// and the raw value, rounded to one decimal by `fixed`, as 123.5 under "t__invalid".
TEST_F(PointsTest, InvalidRangeReportsReplacementAndRawValue) {
  entity::Tag t = TagFrom(
      R"({"id":"t","fixed":1,"range":{"method":"invalid","active":"fixed","fixedValue":100,"invalidAction":"save","conditions":[{"mode":"number","condition":"greater","value":100}]}})");
  ASSERT_FALSE(points_.WritePoints(base::Context(), P("t1", "d1", {F(t, 123.45)})));
  EXPECT_EQ(bus_.Sent().at(0).body.substr(0, 60).find(R"({"id":"d1","cid":"","source":"device")"),
            0u);
  EXPECT_EQ(FieldsOf(0), nlohmann::json::parse(R"({"t":100,"t__invalid":123.5})"));
  // The condition path keeps the reported value as the previous one.
  EXPECT_EQ(cache_.Load("t1__d1__t"), 100.0);

  // With "discard" the tag's own key is absent, and without "save" so is the raw value; the
  // condition's type is still reported, and the neighbouring field x is unaffected.
  entity::Tag typed = TagFrom(
      R"({"id":"u","range":{"method":"invalid","active":"discard","conditions":[{"mode":"number","condition":"greater","value":1,"invalidType":"high"}]}})");
  ASSERT_FALSE(points_.WritePoints(base::Context(), P("t1", "d1", {F(typed, 5), F("x", 1)})));
  EXPECT_EQ(FieldsOf(1), nlohmann::json::parse(R"({"u__invalid__type":"high","x":1})"));
}

TEST_F(PointsTest, PreviousValueKeptOnlyByConditionPaths) {
  entity::Tag simple =
      TagFrom(R"({"id":"s","range":{"minValue":0,"maxValue":10,"active":"latest"}})");
  entity::Tag valid = TagFrom(
      R"({"id":"v","range":{"method":"valid","active":"latest","conditions":[{"mode":"number","condition":"less","value":10}]}})");
  ASSERT_FALSE(points_.WritePoints(base::Context(), P("t1", "d1", {F(simple, 5), F(valid, 5)})));
  EXPECT_FALSE(cache_.Load("t1__d1__s"));
  EXPECT_EQ(cache_.Load("t1__d1__v"), 5.0);

  ASSERT_FALSE(points_.WritePoints(base::Context(), P("t1", "d1", {F(simple, 50), F(valid, 50)})));
  // The simple check found no previous value and dropped its value; the condition check
  // reported the kept 5 and kept it again.
  EXPECT_EQ(FieldsOf(1), nlohmann::json::parse(R"({"v":5})"));
  EXPECT_EQ(cache_.Load("t1__d1__v"), 5.0);
  // Per table and device.
  ASSERT_FALSE(points_.WritePoints(base::Context(), P("t2", "d1", {F(valid, 50)})));
  // Nothing is kept for v under t2, so "latest" has no value to fall back on, and the condition
  // path reports 50 itself although it is not less than 10. The simple check above drops its value
  // in the same situation.
  EXPECT_EQ(FieldsOf(2), nlohmann::json::parse(R"({"v":50})"));
}

TEST_F(PointsTest, TimeZeroMeansNow) {
  using namespace std::chrono;
  auto now = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  // Reading the clock on both sides brackets the stamp. The bounds are inclusive because all three
  // readings may fall in the same millisecond.
  int64_t before = now();
  ASSERT_FALSE(points_.WritePoints(base::Context(), P("t1", "d1", {F("a", 1)}, 0)));
  int64_t after = now();
  int64_t sent = nlohmann::json::parse(bus_.Sent().at(0).body)["time"];
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  ASSERT_FALSE(points_.WritePoints(base::Context(), P("t1", "d1", {F("a", 1)}, 42)));
  EXPECT_EQ(nlohmann::json::parse(bus_.Sent().at(1).body)["time"], 42);
}

// A plain NaN field is dropped on its own, but one behind a pointer gets as far as the JSON
// encoder, whose error refuses the whole point, the good field "a" included.
TEST_F(PointsTest, UnencodablePointIsRefusedAndNotSent) {
  base::Error err = points_.WritePoints(
      base::Context(), P("t1", "d1", {F("a", 1), F("n", numberx::Value::PointerTo(std::nan("")))}));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("json: unsupported value"), std::string::npos) << err.Text();

  // Beyond the float range after scaling: refused the same way, without a fault, and not
  // kept as a previous value.
  entity::Tag huge =
      TagFrom(R"({"id":"h","mod":1e300,"range":{"method":"valid","conditions":[]}})");
  // 1e300 scaled by 1e300 would be 1e600, far above the largest double of about 1.8e308.
  EXPECT_TRUE(points_.WritePoints(base::Context(), P("t1", "d1", {F(huge, 1e300)})));
  EXPECT_FALSE(cache_.Load("t1__d1__h"));
  EXPECT_TRUE(bus_.Sent().empty());
}

TEST_F(PointsTest, BusErrorIsReturnedUnchanged) {
  base::Error boom = base::NewError("boom");
  bus_.FailWith(boom);
  // Compares the error objects, not just their texts.
  EXPECT_EQ(points_.WritePoints(base::Context(), P("t1", "d1", {F("a", 1)})), boom);
}

// A batch comes to what WritePoints of each point in turn comes to: the same errors in the
// same places, the same publications in the same order, each with its deadline.
TEST_F(PointsTest, BatchReportsEachPointAsWritePointsWould) {
  // Makes d1 resolvable without a table and d2 ambiguous, so points 0, 3 and 7 of the batch are
  // sent and the other five are refused for differing reasons.
  index_.tables = {{"d1", {"t1"}}, {"d2", {"t1", "t2"}}};
  entity::Tag nan_tag = TagFrom(R"({"id":"n"})");
  const std::vector<entity::Point> batch = {
      P("t1", "d1", {F("a", 1)}),
      P("", "d9", {F("a", 2)}),
      P("t1", "", {F("a", 3)}),
      P("", "d1", {F("b", 4), F("c", "text")}),
      P("", "d2", {F("a", 5)}),
      P("t1", "d3", {}),
      P("t1", "d4", {F(nan_tag, numberx::Value::PointerTo(std::nan("")))}),
      P("t3", "d5", {F("a", 6)}),
  };
  const std::vector<base::Error> errs = points_.WritePointsBatch(base::Context(), batch);
  // Taken before the single writes, which go to the same bus. `single` therefore holds both
  // passes, six publications, and the second pass starts at offset 3.
  const auto batched = bus_.Sent();
  ASSERT_EQ(errs.size(), batch.size());
  std::vector<std::string> want;
  for (const auto& p : batch) want.push_back(points_.WritePoints(base::Context(), p).Text());
  const auto single = bus_.Sent();
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(errs[i].Text(), want[i]) << i;
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(errs[1].Text(), "传入表id为空且未在配置中找到");
  ASSERT_EQ(batched.size(), 3u);
  ASSERT_EQ(single.size(), 2 * batched.size());
  for (size_t i = 0; i < batched.size(); ++i) {
    EXPECT_EQ(batched[i].parts, single[batched.size() + i].parts) << i;
    EXPECT_EQ(batched[i].body, single[batched.size() + i].body) << i;
    EXPECT_TRUE(batched[i].had_deadline) << i;
  }
  EXPECT_EQ(batched[2].parts, (std::vector<std::string>{"data", "p1", "t3", "d5"}));

  // The bus's error reaches every point that was published, unchanged.
  base::Error boom = base::NewError("boom");
  bus_.FailWith(boom);
  const std::vector<base::Error> failed = points_.WritePointsBatch(base::Context(), batch);
  ASSERT_EQ(failed.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    // Points refused before reaching the bus keep their own error even while the bus is failing.
    if (!want[i].empty()) {
      EXPECT_EQ(failed[i].Text(), want[i]) << i;
    } else {
      EXPECT_EQ(failed[i], boom) << i;
    }
  }
}

// Both threads store under the one key "t1__d1__t", one writing 0 to 1999 and the other 100000 to
// 101999, all above -1 and so valid.
TEST_F(PointsTest, ConcurrentWritersOfOneTagKeepTheCacheWhole) {
  entity::Tag t = TagFrom(
      R"({"id":"t","range":{"method":"valid","active":"latest","conditions":[{"mode":"number","condition":"greater","value":-1}]}})");
  constexpr int kPerThread = 2000;
  auto writer = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) {
      entity::Field other = F("own" + std::to_string(base), i);
      ASSERT_FALSE(points_.WritePoints(base::Context(), P("t1", "d1", {F(t, base + i), other})));
    }
  };
  { std::jthread a(writer, 0), b(writer, 100000); }
  // The jthreads join at the end of their block, so all 4000 writes are finished before anything
  // is read.
  ASSERT_EQ(bus_.Sent().size(), 2u * kPerThread);
  auto last = cache_.Load("t1__d1__t");
  ASSERT_TRUE(last);
  // Each thread's values rise, so the last store overall is the final value of one thread, 1999 or
  // 101999. The "own" fields have no range and leave no cache entry, hence a size of 1.
  EXPECT_TRUE(*last == kPerThread - 1 || *last == 100000 + kPerThread - 1) << *last;
  EXPECT_EQ(cache_.Size(), 1u);
  for (const auto& s : bus_.Sent()) {
    auto f = nlohmann::json::parse(s.body)["fields"];
    EXPECT_EQ(f.size(), 2u);
  }
}

// The body is what the WritePoint record encodes to, byte for byte: keys in byte order, the
// last value of a repeated key, the invalid-value keys beside their tag, escapes in keys.
TEST_F(PointsTest, BodyIsTheWritePointRecord) {
  entity::Tag typed = TagFrom(
      R"({"id":"t","range":{"method":"invalid","active":"fixed","fixedValue":0,"invalidAction":"save","conditions":[{"mode":"number","condition":"greater","value":100,"invalidType":"high"}]}})");
  // `want` is a map, so its keys are already in byte order: B, _, a, a"b<, é. In the second case
  // 150 yields 0 for t plus the two invalid keys, and the later plain 7 replaces only the 0.
  struct Case {
    std::string name;
    entity::Point point;
    std::map<std::string, numberx::Value> want;
  };
  std::vector<Case> cases = {
      {"repeated tag, last wins",
       P("t1", "d1", {F("b", 2), F("a", "x<"), F("a", 3)}),
       {{"a", 3.0}, {"b", 2.0}}},
      {"invalid keys stay when the tag repeats",
       P("t1", "d1", {F(typed, 150), F("t", 7)}),
       {{"t", 7.0}, {"t__invalid", 150.0}, {"t__invalid__type", "high"}}},
      {"byte order of keys",
       P("t1", "d1", {F("é", 1), F("_", 2), F("a", 3), F("B", 4), F("a\"b<", 5.25)}),
       {{"é", 1.0}, {"_", 2.0}, {"a", 3.0}, {"B", 4.0}, {"a\"b<", 5.25}}},
      {"bytes and text",
       P("t1", "d1", {F("z", numberx::Value::FromBytes({1, 171})), F("温度", "中文\n")}),
       {{"z", "hex__01ab"}, {"温度", "中文\n"}}},
  };
  // Extends the escaping check to the cid and the field types. The indexes refer to the rows
  // above, so adding or moving a row means adjusting them.
  cases[2].point.CID = "c\u2028";
  cases[3].point.FieldTypes = std::map<std::string, std::string>{{"温度", "string"}, {"z", "<"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_FALSE(points_.WritePoints(base::Context(), c.point)) << c.name;
    entity::WritePoint want;
    want.ID = c.point.ID;
    want.CID = c.point.CID;
    want.Source = "device";
    want.Fields = c.want;
    want.UnixTime = c.point.UnixTime;
    want.FieldTypes = c.point.FieldTypes;
    auto body = json::Marshal(want);
    ASSERT_TRUE(body.ok());
    // Publication i belongs to case i because each case sends exactly once; a refused write ends
    // the test before the two can drift apart.
    EXPECT_EQ(bus_.Sent().at(i).body, *body) << c.name;
  }
}

}  // namespace
}  // namespace sdk::driver
