// The instance client's life in the driver, against a real mosquitto as the device broker:
// creation from the instance's own script, the start that blocks until the first connection
// and what cancels it, the teardown by a later per-table start, and command routing in this
// mode. The host services are the tests' fake of our own App interface.
#include "internal/services/instance_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/metrics.h"
#include "internal/services/driver.h"
#include "logger/logger.h"
#include "tests/support/fake_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace internal::services {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace entity = sdk::driver::entity;

constexpr const char* kScript = R"js(
function ParseHandle(topic, buf) { return []; }
function CommandHandle(topic, id, op) { return { sendTopic: "cmd/" + id, sendData: "x" }; }
)js";

class InstanceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Config c;
    c.Level = 5;
    c.Format = "json";
    logger::InitLoggerWithSink(c, std::make_unique<testsupport::MemorySink>(lines_, mu_));
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }
  void TearDown() override {
    driver_.reset();
    logger::Config c;
    c.Level = 3;
    c.Format = "json";
    c.Output = "stderr";
    logger::InitLogger(c);
  }

  // Two tables, each with a script of its own; `instanceScript` at instance level.
  json Config(const std::string& server, bool instance_mode,
              const std::string& instance_script) const {
    json table = {{"device", {{"settings", {{"javascript", kScript}}}}}};
    json ta = table, tb = table;
    ta["id"] = "ta";
    ta["devices"] = {{{"id", "d1"}}};
    tb["id"] = "tb";
    tb["devices"] = {{{"id", "d2"}}};
    json settings = {
        {"server", server}, {"topic", "inst/up"}, {"onlyUseInstanceTopic", instance_mode}};
    if (!instance_script.empty()) settings["javascript"] = instance_script;
    return {{"id", "inst"}, {"device", {{"settings", settings}}}, {"tables", {ta, tb}}};
  }
  std::string Server() const { return "tcp://127.0.0.1:" + std::to_string(broker_.port()); }

  bool Logged(const std::string& text) {
    std::lock_guard lock(*mu_);
    for (const auto& l : *lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  base::Result<entity::Any> Run(const std::string& table, const std::string& device) {
    json cmd = {{"ops", {{{"param", "p"}}}}};
    return driver_->Run(base::Context::Background(), app_,
                        entity::Command{table, device, "s1", cmd.dump()});
  }

  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  testsupport::Mosquitto broker_;
  testsupport::FakeApp app_;
  std::unique_ptr<MqttClientDriver> driver_ = std::make_unique<MqttClientDriver>();
};

TEST_F(InstanceClientTest, WithoutAnInstanceScriptStartFailsWhateverTheTablesHave) {
  base::Error err = driver_->Start(base::Context::Background(), app_, Config(Server(), true, ""));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "创建实例客户端失败");
  EXPECT_TRUE(Logged("驱动启动: 创建实例客户端失败"));
  EXPECT_TRUE(Logged("实例=inst未找到数据处理函数 ParseHandle"));
  EXPECT_FALSE(driver_->GetInstanceClient());
  // No instance client was ever made: commands say so.
  auto r = Run("ta", "d1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "下发指令: 实例客户端不存在");
}

TEST_F(InstanceClientTest, StartReturnsOnceConnectedAndALaterTableStartDisconnectsIt) {
  ASSERT_FALSE(driver_->Start(base::Context::Background(), app_, Config(Server(), true, kScript)));
  auto instance = driver_->GetInstanceClient();
  ASSERT_TRUE(instance);
  // Synchronous: connected when Start returned.
  EXPECT_TRUE(instance->Connected());
  EXPECT_TRUE(driver_->OnlyInstanceTopic());
  EXPECT_EQ(driver_->TableClientCount(), 0u);
  auto sent = Run("tb", "d2");
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  // Its figures go under the table clients' names, labelled with the instance id.
  EXPECT_NE(
      base::metrics::RenderPrometheus().find("connector_commands_sent_total{table=\"inst\"} 1"),
      std::string::npos);

  ASSERT_FALSE(driver_->Start(base::Context::Background(), app_, Config(Server(), false, kScript)));
  EXPECT_FALSE(instance->Connected());
  EXPECT_FALSE(driver_->OnlyInstanceTopic());
  EXPECT_EQ(driver_->TableClientCount(), 2u);

  // Back to instance mode with a creation that fails: commands go through the previous,
  // disconnected instance client and fail at publication.
  EXPECT_TRUE(driver_->Start(base::Context::Background(), app_, Config(Server(), true, "")));
  EXPECT_EQ(driver_->GetInstanceClient(), instance);
  auto r = Run("tb", "d2");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text(), "下发指令: 实例客户端不存在");
}

TEST_F(InstanceClientTest, UnreachableBrokerHoldsStartUntilItIsCancelled) {
  const testsupport::ClosedPort closed;
  const std::string dead = "tcp://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string name;
    bool by_stop;  // else the request itself is cancelled (a newer Start superseded it)
  };
  for (const Case& c : {Case{"Stop", true}, Case{"request cancelled", false}}) {
    SCOPED_TRACE(c.name);
    auto [req_ctx, cancel_req] = base::WithCancel(base::Context::Background());
    auto started = std::async(std::launch::async, [&, ctx = req_ctx] {
      return driver_->Start(ctx, app_, Config(dead, true, kScript));
    });
    // Past the first refused attempt and into the retry pause.
    EXPECT_EQ(started.wait_for(1500ms), std::future_status::timeout);
    const auto t0 = std::chrono::steady_clock::now();
    if (c.by_stop) {
      EXPECT_FALSE(driver_->Stop(base::Context::Background(), app_));
    } else {
      cancel_req();
    }
    // At most one attempt and one retry pause later (a Start that never returns is caught
    // by the test's time-out: the future's end waits for it).
    EXPECT_EQ(started.wait_for(8s), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  }
}

}  // namespace
}  // namespace internal::services
