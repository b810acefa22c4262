// The captured lines of a debug run: levels, the local time form and the values' text forms.
#include "utils/debug_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "sdk/driver/entity/warn.h"

namespace utils {
namespace {

using nlohmann::json;

TEST(DebugLog, PlainTextOfValues) {
  struct Case {
    const char* name;
    std::vector<json> values;
    std::string want;
  };
  // Values are joined by one space, so an empty text still leaves its separator: "x y\t[z]"
  // followed by "" ends in a space. Map keys sort by byte value, which puts the capital B before a
  // and b. Whole numbers lose their fraction part, and 1697075971000 stays written out while 1e21
  // takes an exponent.
  const std::vector<Case> cases = {
      {"text, number and boolean", {"a", 1.0, true}, "a 1 true"},
      {"text unchanged", {"x y\t[z]", ""}, "x y\t[z] "},
      {"shortest numbers",
       {1.5, -0.25, 1697075971000.0, 1e21, 1e-7, 0.1 + 0.2},
       "1.5 -0.25 1697075971000 1e+21 1e-07 0.30000000000000004"},
      {"null and undefined", {nullptr, false}, "<nil> false"},
      {"array", {json::array({1.0, "x", json::array(), nullptr})}, "[1 x [] <nil>]"},
      {"object in key order", {json{{"b", 1.0}, {"a", "x"}, {"B", true}}}, "map[B:true a:x b:1]"},
      {"nested", {json{{"k", json::array({json{{"z", 2.0}}})}}}, "map[k:[map[z:2]]]"},
      {"Buffer as its bytes", {json::binary({1, 2, 255}), json::binary({})}, "[1 2 255] []"},
      {"no values", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainText(c.values), c.want);
  }
}

TEST(DebugLog, LinesInCallOrderWithTheirLevels) {
  Log log;
  log.Info({"i"});
  log.Debug({"d", 2.0});
  log.Error({});
  log.Warn({json::array({"w"})});
  auto lines = log.Logs();
  ASSERT_EQ(lines.size(), 4u);
  // Error was called with no values, so its line must still be there, with an empty message.
  const std::pair<const char*, const char*> want[] = {
      {"INFO", "i"}, {"DEBUG", "d 2"}, {"ERROR", ""}, {"WARN", "[w]"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Level, want[i].first);
    EXPECT_EQ(lines[i].Msg, want[i].second);
  }
}

// TZ belongs to the whole process, so the fixture puts it back after each test; otherwise later
// tests would run in the zone set last.
class DebugLogTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ is kept apart from an empty one, because TearDown has to unset the former and
    // restore the latter.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ for certain only after tzset.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(DebugLogTime, LocalRfc3339WithTheFractionShortened) {
  using namespace std::chrono;
  // 2023-10-12T01:59:31Z
  const system_clock::time_point at{seconds(1697075971)};
  struct Case {
    const char* zone;
    nanoseconds fraction;
    std::string want;
  };
  // POSIX zone strings count hours west of UTC, so the sign is reversed in the result: CST-8 gives
  // +08:00 and 01:59 becomes 09:59, while XYZ+3:30 gives -03:30 and falls on the day before.
  // Trailing zeros of the fraction go: 120 ms is .12 and 500 us is .0005.
  const std::vector<Case> cases = {
      {"UTC0", 0ns, "2023-10-12T01:59:31Z"},
      {"UTC0", 120ms, "2023-10-12T01:59:31.12Z"},
      {"UTC0", 1ns, "2023-10-12T01:59:31.000000001Z"},
      {"CST-8", 999999999ns, "2023-10-12T09:59:31.999999999+08:00"},
      {"XYZ+3:30", 500us, "2023-10-11T22:29:31.0005-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SetZone(c.zone);
    // The 1 ns case needs a system_clock that ticks in nanoseconds, as libstdc++'s does; a coarser
    // clock would lose it in this cast.
    sdk::driver::entity::Time t{time_point_cast<system_clock::duration>(at + c.fraction),
                                std::nullopt};
    EXPECT_EQ(sdk::driver::entity::FormatRFC3339Nano(t), c.want);
  }
}

TEST_F(DebugLogTime, CapturedLineCarriesTheLocalTime) {
  // The fraction may be absent, or have one to nine digits with the last one not zero.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?)");
  for (auto [zone, suffix] : {std::pair{"UTC0", "Z"}, std::pair{"CST-8", "+08:00"}}) {
    SetZone(zone);
    Log log;
    log.Info({"x"});
    const std::string time = log.Logs().at(0).Time;
    // Stops the test before the subtractions below could wrap around on a time shorter than its
    // suffix.
    ASSERT_GT(time.size(), std::string(suffix).size()) << time;
    EXPECT_EQ(time.substr(time.size() - std::string(suffix).size()), suffix) << time;
    EXPECT_TRUE(std::regex_match(time.substr(0, time.size() - std::string(suffix).size()), form))
        << time;
  }
}

}  // namespace
}  // namespace utils
