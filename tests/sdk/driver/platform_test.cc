// Platform calls without a driver manager: checks come first; without a connection the
// transport's error comes back.
#include "sdk/driver/platform.h"

#include <gtest/gtest.h>

#include "tests/support/fake_app.h"

namespace sdk::driver {
namespace {

// Answers each call with an empty success. It is there to fill the driver argument of Client's
// constructor, and the calls tested below go from the client outwards.
class NoDriver : public Driver {
 public:
  base::Result<entity::Any> BatchRun(const base::Context&, App&,
                                     const entity::BatchCommand&) override {
    return entity::Any();
  }
  base::Result<entity::Any> Debug(const base::Context&, App&, const std::string&) override {
    return entity::Any();
  }
  base::Result<entity::Any> HttpProxy(const base::Context&, App&, const std::string&, const Header&,
                                      const std::string&) override {
    return entity::Any();
  }
  base::Result<entity::Any> Run(const base::Context&, App&, const entity::Command&) override {
    return entity::Any();
  }
  base::Result<std::string> Schema(const base::Context&, App&) override { return std::string(); }
  base::Error Start(const base::Context&, App&, const nlohmann::json&) override { return {}; }
  base::Error Stop(const base::Context&, App&) override { return {}; }
  base::Result<entity::Any> WriteTag(const base::Context&, App&, const entity::Command&) override {
    return entity::Any();
  }
};

TEST(PlatformCalls, ChecksThenTransport) {
  testsupport::FakeApp app;
  // Nothing here connects the client, so a call that passes its argument checks ends in the
  // transport's error.
  Client cli(LinkOptions{}, app, std::make_shared<NoDriver>());
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    // Held as a closure so that the call runs inside the loop, under its case name. The closures
    // refer to cli and ctx, which must outlive the list.
    std::function<base::Error()> call;
    std::string want;
  };
  // Getting exactly this text shows that the arguments were accepted and the call went as far as
  // the connection.
  const std::string closing =
      "rpc error: code = Canceled desc = grpc: the client connection is closing";
  // Most calls come in pairs, once with a required id left empty and once with it filled, so the
  // change of error pins the check to that id. FindDevice refuses an empty device id but lets an
  // empty table through to the transport.
  const std::vector<Case> cases = {
      {"event ids",
       [&] {
         return WriteEvent(cli, ctx, {"t", "d", "", 0, {}});
       },
       "表、设备或事件ID为空"},
      {"event sent",
       [&] {
         return WriteEvent(cli, ctx, {"t", "d", "e", 0, {}});
       },
       closing},
      {"log serial",
       [&] {
         return RunLog(cli, ctx, {"", "", 0, ""});
       },
       "流水号为空"},
      {"log sent",
       [&] {
         return RunLog(cli, ctx, {"s", "", 0, ""});
       },
       closing},
      {"table data ids", [&] { return UpdateTableData(cli, ctx, "t", "", {}); }, "表或记录id为空"},
      {"table data sent", [&] { return UpdateTableData(cli, ctx, "t", "r", {}); }, closing},
      {"find device id", [&] { return FindDevice(cli, ctx, "t", "", nullptr); }, "设备ID为空"},
      {"find without table", [&] { return FindDevice(cli, ctx, "", "d", nullptr); }, closing},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    // Neither kind of case can succeed, so a call without an error stops the test before its text
    // is read.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sdk::driver
