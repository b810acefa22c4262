/*
 * Pins down what a freshly built driver answers when no start has succeeded. Each test makes its
 * own driver and fake app, so no state passes between them.
 */
#include "internal/services/driver.h"

#include <gtest/gtest.h>

#include "tests/support/fake_app.h"

namespace internal::services {
namespace {

TEST(MqttClientDriver, FixedAnswers) {
  MqttClientDriver d;
  testsupport::FakeApp app;
  auto ctx = base::Context::Background();
  auto schema = d.Schema(ctx, app);
  // ASSERT leaves the test on failure, so the dereference below is reached only with a value
  // present.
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
  testsupport::FakeApp app;
  auto ctx = base::Context::Background();
  auto start = d.Start(ctx, app, nlohmann::json::object());
  // An Error converts to true when it holds a failure, the reverse of a Result's ok(), so this
  // demands that Start fail.
  ASSERT_TRUE(start);
  EXPECT_EQ(start.Text(), "驱动启动: 无设备表信息");
  // The failed Start registered no devices, so the lookup of "d" fails and the message ends with
  // that id.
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
