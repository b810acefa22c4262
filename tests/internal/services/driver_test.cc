#include "internal/services/driver.h"

#include <gtest/gtest.h>

namespace internal::services {
namespace {

class NullApp : public sdk::driver::App {
 public:
  base::Error FindDevice(const base::Context&, const std::string&, const std::string&,
                         const sdk::driver::DecodeInto&) override {
    return {};
  }
  std::string GetProjectId() override { return ""; }
  void LogDebug(const std::string&, const std::string&, const sdk::driver::entity::Any&) override {}
  void LogError(const std::string&, const std::string&, const sdk::driver::entity::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const sdk::driver::entity::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const sdk::driver::entity::Any&) override {}
  base::Error RunLog(const base::Context&, const sdk::driver::entity::Log&) override { return {}; }
  void Start(std::shared_ptr<sdk::driver::Driver>) override {}
  base::Error UpdateTableData(const base::Context&, const std::string&, const std::string&,
                              const std::map<std::string, sdk::driver::entity::Any>&) override {
    return {};
  }
  base::Error WriteEvent(const base::Context&, const sdk::driver::entity::Event&) override {
    return {};
  }
  base::Error WritePoints(const base::Context&, const sdk::driver::entity::Point&) override {
    return {};
  }
  base::Error WriteWarning(const base::Context&, const sdk::driver::entity::Warn&) override {
    return {};
  }
  base::Error WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                   const sdk::driver::entity::WarnRecovery&) override {
    return {};
  }
};

TEST(MqttClientDriver, FixedAnswers) {
  MqttClientDriver d;
  NullApp app;
  auto ctx = base::Context::Background();
  auto schema = d.Schema(ctx, app);
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(*schema, "");
  auto write = d.WriteTag(ctx, app, {"t1", "d1", "s1", R"({"a":1})"});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().Text(), "不支持数据点写入");
  auto debug = d.Debug(ctx, app, "{}");
  ASSERT_FALSE(debug.ok());
  EXPECT_EQ(debug.error().Text(), "未实现");
  EXPECT_EQ(d.TableClientCount(), 0u);
}

TEST(MqttClientDriver, BeforeAnyStart) {
  MqttClientDriver d;
  NullApp app;
  auto ctx = base::Context::Background();
  auto start = d.Start(ctx, app, "{}");
  ASSERT_TRUE(start);
  EXPECT_EQ(start.Text(), "驱动启动: 无设备表信息");
  auto run = d.Run(ctx, app, {"t", "d", "s", R"({"ops":[{"param":"p"}]})"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Text(), "下发指令: 设备不存在: d");
  auto batch = d.BatchRun(ctx, app, {"t", {"a", "b"}, "s", "{}"});
  ASSERT_TRUE(batch.ok());  // each failure is the device's own, none is the batch's
  EXPECT_TRUE(batch->is_null());
  auto proxy = d.HttpProxy(ctx, app, "debugParse", {}, "");
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().Text(), "解析请求内容失败");
  EXPECT_FALSE(d.Stop(ctx, app));  // nothing runs, so nothing fails to stop
}

}  // namespace
}  // namespace internal::services
