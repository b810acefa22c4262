/*
 * Calls the driver log functions against an in-memory bus and reads back the topic parts and JSON
 * body that were published. RecordingMQ keeps each message and then returns an error, so the tests
 * also show that a failed publish does not disturb the caller. Bodies are compared byte for byte
 * except for the time, which moves with the clock and is checked for its form by IsStamp.
 */
#include "sdk/driver/driverlog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace sdk::driver {
namespace {

// "2024-05-06 07:08:09"
bool IsStamp(const std::string& s) {
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // In the pattern, '0' stands for any digit and the other characters for themselves. Only the
    // form is checked, so a month of 99 would pass.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
  }
  return true;
}

// Records what would go on the bus.
class RecordingMQ : public conn::mq::MQ {
 public:
  struct Message {
    std::vector<std::string> parts;
    std::string body;
  };
  std::mutex mu;
  std::vector<Message> published;  // guarded by mu

  void Callback(std::shared_ptr<conn::mq::Callback>) override {}
  base::Error Consume(const base::Context&, const std::vector<std::string>&, int,
                      conn::mq::Handler) override {
    return {};
  }
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& parts,
                      std::string_view body) override {
    // Log messages are expected to go out without a deadline; a context that has one fails
    // whichever test made the call.
    EXPECT_FALSE(ctx.Deadline().has_value());
    std::lock_guard lk(mu);
    // The body arrives as a view, so it is copied to outlive the call.
    published.push_back({parts, std::string(body)});
    return base::NewError("the result is not looked at");
  }
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>&) override {
    return {};
  }
};

TEST(DriverLog, TopicPartsPerLevel) {
  struct Case {
    void (*fn)(conn::mq::MQ&, const std::string&, const std::string&, const std::string&,
               const entity::Any&);
    std::string level;
  };
  const std::vector<Case> cases = {
      {LogDebug, "debug"}, {LogInfo, "info"}, {LogWarn, "warn"}, {LogError, "error"}};
  for (const auto& c : cases) {
    RecordingMQ mq;
    c.fn(mq, "p1", "t1", "d1", "hello");
    ASSERT_EQ(mq.published.size(), 1u) << c.level;
    EXPECT_EQ(mq.published[0].parts, (std::vector<std::string>{"logs", "p1", c.level, "t1", "d1"}));
  }
}

TEST(DriverLog, BodyHasMessageThenLocalTime) {
  RecordingMQ mq;
  LogInfo(mq, "p1", "t1", "d1", entity::Any{{"b", 2}, {"a", "<x>"}});
  ASSERT_EQ(mq.published.size(), 1u);
  const std::string& body = mq.published[0].body;
  const std::string head = R"({"message":{"a":"\u003cx\u003e","b":2},"time":")";
  ASSERT_EQ(body.rfind(head, 0), 0u) << body;
  // Beyond the head there are 19 characters of time and the closing quote and brace.
  ASSERT_EQ(body.size(), head.size() + 19 + 2) << body;
  EXPECT_TRUE(IsStamp(body.substr(head.size(), 19))) << body;
  EXPECT_EQ(body.substr(body.size() - 2), "\"}");
}

TEST(DriverLog, FixedTime) {
  // The body holds local time, so the zone is fixed before the expected text can be a constant;
  // tzset makes the C library read it.
  setenv("TZ", "UTC", 1);
  tzset();
  bool ok = false;
  // 2024-05-06 07:08:09 UTC
  EXPECT_EQ(DriverLogBody("m", 1714979289, ok), R"({"message":"m","time":"2024-05-06 07:08:09"})");
  EXPECT_TRUE(ok);
}

TEST(DriverLog, UnencodableMessageIsDropped) {
  RecordingMQ mq;
  // NaN has no JSON form, so there is no body to publish.
  LogError(mq, "p1", "t1", "d1", entity::Any(std::nan("")));
  EXPECT_TRUE(mq.published.empty());
}

TEST(DriverLog, LogWithTopic) {
  RecordingMQ mq;
  Log(mq, "custom", 42);
  ASSERT_EQ(mq.published.size(), 1u);
  // This call adds no level, only the given topic after "logs".
  EXPECT_EQ(mq.published[0].parts, (std::vector<std::string>{"logs", "custom"}));
  EXPECT_EQ(mq.published[0].body.rfind(R"({"message":42,"time":")", 0), 0u);
}

}  // namespace
}  // namespace sdk::driver
