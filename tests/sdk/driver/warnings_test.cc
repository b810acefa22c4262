/*
 * Checks the messages Warnings sends to the bus for new warnings and recoveries, and the refusals
 * it gives before sending. The fixture connects it to a fake bus that records messages and a fake
 * index that maps devices to tables. A test prepares the fakes, calls a write method and inspects
 * Sent(). A missing time is filled in using the process's local zone, which ScopedTZ changes for
 * the length of a scope.
 */
#include "sdk/driver/warnings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "tests/sdk/driver/fakes.h"

namespace sdk::driver {
namespace {

using testing::FakeIndex;
using testing::FakeMQ;

// Sets the process's local zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may stop being valid after the setenv below.
    if (old) old_ = old;
    // Keeps an unset TZ apart from an empty one, so the destructor can restore either state.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the destructor needs the same call after restoring it.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

class WarningsTest : public ::testing::Test {
 protected:
  WarningsTest() : warnings_(bus_, index_, Warnings::Options{"p1", std::chrono::seconds(60)}) {}
  // Members are built in declaration order, so the two fakes must stay above warnings_, whose
  // constructor receives them.
  FakeMQ bus_;
  FakeIndex index_;
  Warnings warnings_;
};

// Whether `t` reads "dddd-dd-ddTdd:dd:dd" followed by `zone`.
bool LooksLikeTime(const std::string& t, const std::string& zone) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  // The length test comes first: it keeps substr and the indexing below within the string.
  if (t.size() != shape.size() + zone.size() || t.substr(shape.size()) != zone) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
      return false;
  }
  return true;
}

entity::Warn W(std::string table, std::string device) {
  entity::Warn w;
  w.ID = "w1";
  w.TableId = std::move(table);
  w.TableDataId = std::move(device);
  return w;
}

struct WarnCase {
  std::string name;
  std::string table, device;
  // Device id to the table ids that the index reports for it.
  std::map<std::string, std::vector<std::string>> listed;
  std::string want_err;
  std::string want_table;
};

// A given table is used even if the index does not list it, as with t9. Without one, the index
// must yield exactly one table with a non-empty id. The "nothing" row lacks both ids and gets the
// table error, so the table is settled before the device is checked.
TEST_F(WarningsTest, FindsTheTableOrRefuses) {
  const std::vector<WarnCase> cases = {
      {"one table", "", "d1", {{"d1", {"t1"}}}, "", "t1"},
      {"two tables", "", "d1", {{"d1", {"t1", "t2"}}}, "传入表id为空且在配置中找到多个表id", ""},
      {"nothing", "", "", {}, "传入表id为空且未在配置中找到", ""},
      {"no device", "t1", "", {}, "设备id为空", ""},
      {"cached empty table", "", "d1", {{"d1", {""}}}, "表id为空", ""},
      {"given", "t9", "d1", {{"d1", {"t1", "t2"}}}, "", "t9"},
  };
  for (const auto& c : cases) {
    index_.tables = c.listed;
    // The bus keeps messages from earlier rows, so success and refusal are judged by the change in
    // count.
    size_t before = bus_.Sent().size();
    EXPECT_EQ(warnings_.WriteWarning(base::Context(), W(c.table, c.device)).Text(), c.want_err)
        << c.name;
    if (c.want_err.empty()) {
      ASSERT_EQ(bus_.Sent().size(), before + 1);
      EXPECT_EQ(bus_.Sent().back().parts,
                (std::vector<std::string>{"warningStorage", "p1", c.want_table, "d1"}));
      // The test puts no deadline on its Context, so the one seen here was added by Warnings.
      EXPECT_TRUE(bus_.Sent().back().had_deadline);
    } else {
      EXPECT_EQ(bus_.Sent().size(), before) << c.name;
    }
  }
}

TEST_F(WarningsTest, MessageLayout) {
  entity::Warn w = W("t1", "d1");
  w.Level = "high";
  w.Ruleid = "r1";
  // Given but empty, so it is written as [] and not as null.
  w.WarningType = std::vector<std::string>{};
  w.Processed = "no";
  w.Alert = true;
  w.Status = "active";
  w.Desc = "a&b";
  auto t = entity::ParseRFC3339("2024-05-06T07:08:09+08:00");
  ASSERT_TRUE(t.ok());
  w.Time = *t;
  entity::WarnTag tag;
  tag.ID = "temp";
  tag.Fixed = 1;
  tag.Value = 21.5;
  w.Fields = std::vector<entity::WarnTag>{tag};
  ASSERT_FALSE(warnings_.WriteWarning(base::Context(), w));
  EXPECT_EQ(
      bus_.Sent().at(0).body,
      R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"high","ruleid":"r1",)"
      R"("fields":[{"id":"temp","name":"","tagValue":null,"fixed":1,"mod":null,"range":null,"value":21.5}],)"
      R"("type":[],"processed":"no","time":"2024-05-06T07:08:09+08:00","alert":true,"status":"active","handle":false,"desc":"a\u0026b"})");

  // Lists the driver did not give are null.
  ASSERT_FALSE(warnings_.WriteWarning(base::Context(), W("t1", "d1")));
  auto doc = nlohmann::json::parse(bus_.Sent().at(1).body);
  EXPECT_TRUE(doc["fields"].is_null());
  EXPECT_TRUE(doc["type"].is_null());
  EXPECT_TRUE(doc["tableData"]["data"].is_null());
}

TEST_F(WarningsTest, TimeDefaultsToNowInTheLocalZone) {
  {
    // POSIX zone strings count hours west of UTC, so CST-8 lies eight hours east and prints
    // +08:00.
    ScopedTZ tz("CST-8");
    ASSERT_FALSE(warnings_.WriteWarning(base::Context(), W("t1", "d1")));
    std::string time = nlohmann::json::parse(bus_.Sent().back().body)["time"];
    EXPECT_TRUE(LooksLikeTime(time, "+08:00")) << time;
  }
  {
    // A zero offset is written as Z, not as +00:00.
    ScopedTZ tz("UTC0");
    ASSERT_FALSE(warnings_.WriteWarning(base::Context(), W("t1", "d1")));
    std::string time = nlohmann::json::parse(bus_.Sent().back().body)["time"];
    EXPECT_TRUE(LooksLikeTime(time, "Z")) << time;
    entity::WarnRecovery r;
    r.ID = std::vector<std::string>{"w1"};
    // The recovery carries no time, so it gets the same local default as a warning.
    ASSERT_FALSE(warnings_.WriteWarningRecovery(base::Context(), "t1", "d1", r));
    std::string rt = nlohmann::json::parse(bus_.Sent().back().body)["data"]["recoveryTime"];
    EXPECT_TRUE(LooksLikeTime(rt, "Z")) << rt;
  }
}

struct RecoveryCase {
  std::string table, device;
  std::optional<std::vector<std::string>> ids;
  std::string want_err;
};

// The first row lacks everything and reports the table; the third lacks device and ids and reports
// the device. An empty id list and an absent one are refused alike.
TEST_F(WarningsTest, RecoveryChecksInOrder) {
  const std::vector<RecoveryCase> cases = {
      {"", "", std::vector<std::string>{}, "表id为空"},
      {"", "d1", std::vector<std::string>{"w"}, "表id为空"},
      {"t1", "", std::nullopt, "设备id为空"},
      {"t1", "d1", std::vector<std::string>{}, "报警id为空"},
      {"t1", "d1", std::nullopt, "报警id为空"},
  };
  for (const auto& c : cases) {
    entity::WarnRecovery r;
    r.ID = c.ids;
    EXPECT_EQ(warnings_.WriteWarningRecovery(base::Context(), c.table, c.device, r).Text(),
              c.want_err);
  }
  EXPECT_TRUE(bus_.Sent().empty());
}

TEST_F(WarningsTest, RecoveryMessage) {
  entity::WarnRecovery r;
  // The field in this input has just an id and a value; the expected body shows the other keys
  // filled with "" or null.
  ASSERT_FALSE(json::Unmarshal(
      R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-06T07:08:09Z","recoveryFields":[{"id":"t","value":"ok"}]}})",
      r));
  ASSERT_FALSE(warnings_.WriteWarningRecovery(base::Context(), "t1", "d1", r));
  EXPECT_EQ(bus_.Sent().at(0).parts, (std::vector<std::string>{"warningUpdate", "p1", "t1", "d1"}));
  EXPECT_EQ(
      bus_.Sent().at(0).body,
      R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-06T07:08:09Z","recoveryFields":[{"id":"t","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,"value":"ok"}]}})");
}

TEST_F(WarningsTest, BusErrorIsReturned) {
  base::Error boom = base::NewError("boom");
  bus_.FailWith(boom);
  // The bus's own error must come back unchanged, not wrapped in another.
  EXPECT_EQ(warnings_.WriteWarning(base::Context(), W("t1", "d1")), boom);
}

}  // namespace
}  // namespace sdk::driver
