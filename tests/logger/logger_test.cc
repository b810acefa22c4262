/*
 * Exercises the logger through its free functions and its handles, then checks what reached the
 * disk. Each fixture test starts with Init, which gives the logger a fresh file and makes it the
 * default of the process; the log calls follow, and Lines reads the file back for parsing or
 * matching. The default logger and its level are shared by all threads, so a test without Init
 * would write with whatever the test before it left behind.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace {

// Each test logs into a file of its own and reads the lines back.
class LoggerTest : public ::testing::Test {
 protected:
  // Calling it again within one test moves on to a new file, so Lines returns only what was logged
  // since the last call; the level table relies on this for its seven cases.
  void Init(const std::string& format, logger::LogLevel level) {
    path_ = dir_.path() + "/log-" + std::to_string(counter_++) + ".log";
    logger::Config c;
    c.Level = level;
    c.Format = format;
    c.Output = "file";
    c.OutputFile = path_;
    c.syslog = {"p1-svc-drv", "p1"};
    logger::InitLogger(c);
  }

  // Opens the file anew while the logger still has it in use, with no flush or close in between,
  // so a line has to be in the file by the time its log call returns.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The member names of a JSON line, in order of appearance.
  static std::vector<std::string> Keys(const std::string& line) {
    // ordered_json keeps members as they stand in the text; plain nlohmann::json sorts them by
    // name, which would hide a wrong order.
    auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
  }

  testsupport::TempDir dir_;
  std::string path_;
  int counter_ = 0;
};

TEST_F(LoggerTest, JsonLineOrderAndTime) {
  Init("json", 4);
  // Arguments come in pairs of name and value, and a number must stay a JSON number. The values
  // are compared after parsing, so an escaped or a plain < passes alike.
  logger::WithField("k1", "v<1>", "n", 5).Infof("hello %s", "世界");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"time", "level", "msg", "k1", "n"}));
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "hello 世界");
  EXPECT_EQ(j["k1"], "v<1>");
  EXPECT_EQ(j["n"], 5);
  // RFC 3339 with trailing zeros of the fraction dropped, zone as Z or ±hh:mm.
  std::regex time_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), time_re)) << j["time"];
}

TEST_F(LoggerTest, TextLineQuotingAndMillis) {
  Init("text", 4);
  // Values with a space, an equals sign or control characters are quoted, a plain word is not.
  // Byte 0x07 has to come out as \x07 and not as \a, while the newline is written as \n, so one
  // record stays on one line.
  logger::WithField("empty", "", "plain", "abc", "spaced", "a b", "eq", "a=b", "ctl", "a\x01\a\n")
      .Warnf("two words");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg="two words" empty="" plain=abc spaced="a b" eq="a=b" ctl="a\\x01\\x07\\n")");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST_F(LoggerTest, UpperCaseJsonGivesText) {
  Init("JSON", 4);
  logger::Infof("x");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u) << lines[0];
}

// Levels 0 and 2 still let errors through, and the two numbers above 5 give the output of level 4,
// not that of the most verbose level.
TEST_F(LoggerTest, LevelsTable) {
  struct Case {
    logger::LogLevel level;
    std::vector<std::string> written;
  } cases[] = {
      {0, {"ERROR"}},
      {2, {"ERROR"}},
      {3, {"WARN", "ERROR"}},
      {4, {"INFO", "WARN", "ERROR"}},
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, {"INFO", "WARN", "ERROR"}},
      {100, {"INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    Init("json", c.level);
    logger::Debugf("d");
    logger::Infof("i");
    logger::Warnf("w");
    logger::Errorf("e");
    std::vector<std::string> got;
    for (const auto& l : Lines()) got.push_back(nlohmann::json::parse(l)["level"]);
    EXPECT_EQ(got, c.written) << "level " << c.level;
    EXPECT_EQ(logger::IsLevelEnabled(5), c.level == 5);
  }
}

TEST_F(LoggerTest, ContextFieldsInFixedOrder) {
  Init("json", 4);
  // Group is put into the context before module, yet module is written first: the order belongs to
  // the logger, not to the caller. service and projectId come from the syslog part of the config,
  // since this context names no project.
  auto ctx = logger::NewGroupContext(base::Context::Background(), "g1");
  ctx = logger::NewModuleContext(ctx, "调试");
  logger::WithContext(ctx).Infof("m");
  auto line = Lines().back();
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"time", "level", "msg", "logType", "service",
                                                  "module", "projectId", "group"}));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["logType"], "__syslog__");
  EXPECT_EQ(j["service"], "p1-svc-drv");
  EXPECT_EQ(j["projectId"], "p1");
  EXPECT_EQ(j["module"], "调试");
}

TEST_F(LoggerTest, ErrorContextCarriesSuggestionAndDetailLast) {
  Init("json", 4);
  auto ctx = logger::NewTDMContext(base::Context::Background(), "t1", "d1", "执行指令");
  // A project in the context takes the place of the configured p1.
  ctx = logger::NewProjectContext(ctx, "p2");
  auto err = logger::NewErrorFocusNotice("检查用户名和密码是否配置正确", base::NewError("denied"));
  EXPECT_EQ(err.Text(), "denied");
  logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("failed");
  auto line = Lines().back();
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"time", "level", "msg", "logType", "service",
                                                  "module", "projectId", "table", "suggest",
                                                  "focus", "tableData", "detail"}));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["focus"], 1);
  EXPECT_EQ(j["projectId"], "p2");
  EXPECT_EQ(j["detail"], "denied");
  EXPECT_EQ(j["suggest"], "检查用户名和密码是否配置正确");
  // No error: the context is unchanged; a focus of 0 is not written.
  auto same = logger::NewErrorContext(ctx, base::Error());
  logger::WithContext(logger::NewFocusContext(same, 0)).Infof("x");
  EXPECT_EQ(nlohmann::json::parse(Lines().back()).count("focus"), 0u);
  EXPECT_EQ(logger::FromDetailContext(same), "");
}

TEST_F(LoggerTest, SetLevelReachesExistingHandles) {
  Init("json", 4);
  // The handle is made at level 4 and must follow both later changes, so a handle may not freeze
  // the level it was created with.
  auto handle = logger::WithField("h", 1);
  handle.Debugf("hidden");
  logger::SetLevel(5);
  handle.Debugf("shown");
  logger::SetLevel(0);
  handle.Warnf("hidden too");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "shown");
}

TEST_F(LoggerTest, DerivingLeavesTheOriginalUnchanged) {
  Init("json", 4);
  auto base_handle = logger::WithField("a", 1);
  auto derived = base_handle.NewData(std::vector<int>{1, 2});
  base_handle.Infof("one");
  derived.Infof("two");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // time, level, msg and a: the data member belongs to the derived handle alone.
  EXPECT_EQ(Keys(lines[0]).size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["data"], nlohmann::json::parse("[1,2]"));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Init("json", 4);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto h = logger::WithField("thread", t, "payload", std::string(300, 'x'));
      for (int i = 0; i < 500; ++i) h.Infof("line %d", i);
    });
  }
  // Destroying a jthread joins it, so all 4 x 500 lines are written before the file is read.
  threads.clear();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& l : lines) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

TEST_F(LoggerTest, DefaultEnabledFollowsLevelAndReplacement) {
  Init("json", 4);  // info
  EXPECT_FALSE(logger::DefaultEnabled(logger::Level::kDebug));
  EXPECT_TRUE(logger::DefaultEnabled(logger::Level::kInfo));
  logger::SetLevel(5);  // debug
  EXPECT_TRUE(logger::DefaultEnabled(logger::Level::kDebug));
  // Another thread has its own copy of the handle; it sees the same level, and a new
  // default handle is picked up there too.
  bool debug_there = false, warn_after_init = true;
  std::thread([&] { debug_there = logger::DefaultEnabled(logger::Level::kDebug); }).join();
  EXPECT_TRUE(debug_there);
  // The first check makes this thread pick up the old handle; only then does Init replace it, so
  // the second check shows that a thread with a copy in use notices the change.
  std::thread t([&] {
    EXPECT_TRUE(logger::DefaultEnabled(logger::Level::kDebug));
    Init("json", 2);  // error only
    warn_after_init = logger::DefaultEnabled(logger::Level::kWarn);
  });
  t.join();
  EXPECT_FALSE(warn_after_init);
  EXPECT_FALSE(logger::DefaultEnabled(logger::Level::kInfo));
  EXPECT_TRUE(logger::DefaultEnabled(logger::Level::kError));
}

TEST(LoggerFatalTest, FatalfExitsWithStatusOne) {
  EXPECT_EXIT(logger::Fatalf("fatal %d", 1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
