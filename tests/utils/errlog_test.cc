/*
 * Checks that connection errors are turned into a numeric code and a hint for the operator. Two
 * table tests pass fixed texts straight to the classifiers, and a log test writes through the
 * logger to a temporary file and reads the JSON lines back. The last test takes its errors from a
 * real MQTT client, run against a port without a listener, an unknown host or a fake broker that
 * rejects, stalls, closes or resets, and so ties the tables to texts the client really produces.
 */
#include "utils/errlog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "logger/logger.h"
#include "sdk/conn/mqttc/client.h"
#include "sdk/driver/suggest.h"
#include "tests/support/fake_broker.h"
#include "tests/support/process.h"

namespace {

std::string SuggestOf(const base::Error& e) {
  // The hint travels in a LogError held by the error. Without one the result is empty, which is
  // what the cases for unclassified errors expect.
  const auto* le = e.As<logger::LogError>();
  return le ? le->Suggest : "";
}

TEST(SuggestTest, TcpClientErrSuggestTable) {
  // The first text holds both "i/o timeout" and "connection refused" and expects 2, so a timeout
  // takes precedence over a refusal.
  struct Case {
    base::Error err;
    int kind;
    std::string suggest_prefix;
  } cases[] = {
      {base::NewError("dial tcp: i/o timeout; connection refused"), 2, "检查网络是否延时"},
      {base::NewError("dial tcp 127.0.0.1:1: connect: connection refused"), 3,
       "检查服务端设备是否开机"},
      {base::NewError("An existing connection was forcibly closed by the remote host"), 3,
       "检查服务端设备是否开机"},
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
    // rfind from position 0 is a prefix test. An empty prefix matches anything, so for kind 1 the
    // comparison below does the real check: the error must come back unchanged.
    EXPECT_EQ(SuggestOf(err).rfind(c.suggest_prefix, 0), 0u) << c.err.Text();
    if (c.kind == 1) {
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST(SuggestTest, MqttErrSuggestTable) {
  // Codes 2 and 1 carry no short message. LogDetailError depends on this, since an empty message
  // makes it use the caller's description.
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
  // The first error has a short message of its own, which replaces the description passed here;
  // the second has none, so the description becomes the line's msg.
  utils::LogDetailError(ctx, base::NewError("not Authorized"), "连接失败");
  utils::LogDetailError(ctx, base::NewError("i/o timeout"), "连接失败");
  // Nothing is flushed here, so the test relies on both lines having reached the file when
  // LogDetailError returns.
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

// ---- what the MQTT connection really reports ----------------------------------------------------

using namespace std::chrono_literals;

// Reads the CONNECT, then does what `after` says with the socket.
std::function<void(int)> AfterConnect(std::function<void(int fd)> after) {
  // `after` is captured by copy because the returned function outlives this call.
  return [after](int fd) {
    char buf[256];
    (void)::recv(fd, buf, sizeof buf, 0);
    after(fd);
  };
}

void Connack(int fd, uint8_t code) {
  // An MQTT 3.1.1 CONNACK: packet type 0x20, two more bytes, no session present, then the return
  // code. 0 accepts the client and 4 means bad user name or password. MSG_NOSIGNAL keeps a client
  // that has already gone from raising SIGPIPE in the test.
  const uint8_t connack[] = {0x20, 2, 0, code};
  (void)::send(fd, connack, sizeof connack, MSG_NOSIGNAL);
}

TEST(SuggestTest, ClassifiesWhatTheMqttConnectionReports) {
  using sdk::conn::mqttc::Client;
  struct Case {
    const char* name;
    std::function<void(int fd)> peer;  // null: nobody listens
    std::string host;                  // empty: the peer's address
    std::chrono::seconds keep_alive;
    int code;
    std::string suggest_prefix;
  };
  std::atomic<bool> done{false};
  // Keeps the socket open and silent until the case has its error, so the client has to run into
  // its own timeout.
  auto hold = [&](int) {
    while (!done) std::this_thread::sleep_for(10ms);
  };
  const std::vector<Case> cases = {
      {"connection refused", nullptr, "", 60s, 101, "检查服务端地址和端口是否正确"},
      {"no such host", nullptr, "no-such-host.invalid", 60s, 101, "检查服务端地址和端口是否正确"},
      {"bad user name or password", [](int fd) { Connack(fd, 4); }, "", 60s, 102,
       "检查用户名和密码是否配置正确"},
      {"no CONNACK in time", hold, "", 60s, 2, "检查网络是否延时"},
      {"closed after CONNACK",
       [](int fd) {
         Connack(fd, 0);
         // Gives the client time to take in the CONNACK, so that the close is reported as a lost
         // connection and not as a failed connect.
         std::this_thread::sleep_for(100ms);
       },
       "", 60s, 5, "检查服务端设备是否关闭了连接"},
      {"reset after CONNACK",
       [](int fd) {
         Connack(fd, 0);
         std::this_thread::sleep_for(100ms);
         linger l{1, 0};  // close with RST
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       "", 60s, 4, "检查服务端设备是否超过了最大连接数"},
      {"no PINGRESP",
       [&](int fd) {
         Connack(fd, 0);
         hold(fd);
       },
       "", 1s, 2, "检查网络是否延时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    done = false;
    std::unique_ptr<testsupport::FakeBroker> peer;
    sdk::conn::mqttc::Options o;
    o.host = c.host.empty() ? "127.0.0.1" : c.host;
    if (c.peer) {
      peer = std::make_unique<testsupport::FakeBroker>(AfterConnect(c.peer));
      o.port = peer->port();
    } else {
      o.port = testsupport::FreePort();
    }
    // Keeps the case without a CONNACK short. The one without a PINGRESP uses a keep-alive of 1 s
    // so that it fails within the 5 s wait below.
    o.connect_timeout = 500ms;
    o.keep_alive = c.keep_alive;
    // With reconnecting off, the first loss is the final result of the case.
    o.auto_reconnect = false;
    std::mutex mu;
    std::condition_variable cv;
    base::Error lost;
    Client::Handlers h;
    h.lost = [&](const base::Error& e) {
      std::lock_guard lock(mu);
      lost = e;
      cv.notify_all();
    };
    Client cli(o, h);
    base::Error err = cli.Connect(base::Context::Background());
    // The error comes from one of two places: Connect itself, or the lost handler once Connect has
    // succeeded. If neither reports within 5 s, err stays empty and the assertion below fails.
    if (!err) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 5s, [&] { return bool(lost); });
      err = lost;
    }
    // Set before the assertion, which leaves the test on failure; a peer still in hold would
    // otherwise go on looping.
    done = true;
    ASSERT_TRUE(err);
    auto r = utils::MqttErrSuggest(err);
    EXPECT_EQ(r.code, c.code) << err.Text();
    EXPECT_EQ(SuggestOf(r.err).rfind(c.suggest_prefix, 0), 0u) << err.Text();
    EXPECT_EQ(r.err.Text(), err.Text());  // the operator sees the connection's own text
  }
}

}  // namespace
