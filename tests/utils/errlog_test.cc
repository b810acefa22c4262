#include "utils/errlog.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "sdk/driver/suggest.h"
#include "tests/support/process.h"

namespace {

std::string SuggestOf(const base::Error& e) {
  const auto* le = e.As<logger::LogError>();
  return le ? le->Suggest : "";
}

TEST(SuggestTest, TcpClientErrSuggestTable) {
  struct Case {
    base::Error err;
    int kind;
    std::string suggest_prefix;
  } cases[] = {
      {base::NewError("dial tcp: i/o timeout; connection refused"), 2, "检查网络是否延时"},
      {base::NewError("dial tcp 127.0.0.1:1: connect: connection refused"), 3, "检查服务端设备是否开机"},
      {base::NewError("An existing connection was forcibly closed by the remote host"), 3, "检查服务端设备是否开机"},
      {base::NewError("write: broken pipe"), 4, "检查服务端设备是否超过了最大连接数"},
      {base::NewError("read: connection reset by peer"), 4, "检查服务端设备是否超过了最大连接数"},
      {base::Errorf("read frame: %w", base::UnexpectedEof()), 5, "检查服务端设备是否关闭了连接"},
      {base::Eof(), 5, "检查服务端设备是否关闭了连接"},
      {base::NewError("something else"), 1, ""},
  };
  for (const auto& c : cases) {
    auto [kind, err] = sdk::driver::TcpClientErrSuggest(c.err);
    EXPECT_EQ(kind, c.kind) << c.err.Text();
    EXPECT_EQ(err.Text(), c.err.Text());
    EXPECT_EQ(SuggestOf(err).rfind(c.suggest_prefix, 0), 0u) << c.err.Text();
    if (c.kind == 1) {
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST(SuggestTest, MqttErrSuggestTable) {
  struct Case {
    std::string text;
    int code;
    std::string message, suggest;
  } cases[] = {
      {"dial tcp 1.2.3.4:1883: connect: connection refused", 101, "服务端地址无法连接",
       "检查服务端地址和端口是否正确,防火墙端口是否开放"},
      {"not Authorized", 102, "用户名或密码错误", "检查用户名和密码是否配置正确"},
      {"bad user name or password", 102, "用户名或密码错误", "检查用户名和密码是否配置正确"},
      {"network timeout", 2, "",
       "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)"},
      {"other", 1, "", ""},
  };
  for (const auto& c : cases) {
    auto r = utils::MqttErrSuggest(base::NewError(c.text));
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
    EXPECT_EQ(SuggestOf(r.err), c.suggest) << c.text;
  }
}

TEST(LogDetailErrorTest, LineUsesShortMessageOrDescription) {
  testsupport::TempDir dir;
  logger::Config c;
  c.Level = 4;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = dir.path() + "/e.log";
  logger::InitLogger(c);
  auto ctx = logger::NewModuleContext(base::Context::Background(), "m");
  utils::LogDetailError(ctx, base::NewError("not Authorized"), "连接失败");
  utils::LogDetailError(ctx, base::NewError("i/o timeout"), "连接失败");
  std::ifstream in(c.OutputFile);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  auto j1 = nlohmann::json::parse(l1);
  EXPECT_EQ(j1["level"], "ERROR");
  EXPECT_EQ(j1["msg"], "用户名或密码错误");
  EXPECT_EQ(j1["suggest"], "检查用户名和密码是否配置正确");
  EXPECT_EQ(j1["focus"], 1);
  EXPECT_EQ(j1["detail"], "not Authorized");
  auto j2 = nlohmann::json::parse(l2);
  EXPECT_EQ(j2["msg"], "连接失败");
  EXPECT_EQ(j2["suggest"],
            "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)");
}

}  // namespace
