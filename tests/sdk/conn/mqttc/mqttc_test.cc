// The MQTT connection: packet framing, and the client against a real mosquitto (QoS 0/1/2,
// subscriptions, refusals, dial failures, reconnection, a handler that holds the connection
// back) and against peers of the test's own that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conn/mqttc/client.h"
#include "sdk/conn/mqttc/packet.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tests/support/tls_files.h"

namespace {

using namespace std::chrono_literals;
using sdk::conn::mqttc::Client;
using sdk::conn::mqttc::MessagePtr;
using sdk::conn::mqttc::Options;
namespace packet = sdk::conn::mqttc::packet;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Client::Handlers OnMessage(std::function<void(MessagePtr)> fn) {
  Client::Handlers h;
  h.message = std::move(fn);
  return h;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// ---- framing --------------------------------------------------------------------------------

TEST(MqttPacket, PublishRoundTripsAtLengthBoundaries) {
  // 127/128 and 16383/16384 are where the remaining length takes one more byte.
  for (size_t payloadLen : {0u, 120u, 121u, 16376u, 16377u, 300000u}) {
    for (uint8_t qos : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(payloadLen) + " qos " + std::to_string(qos));
      std::string payload(payloadLen, 'x');
      if (!payload.empty()) payload.back() = 'z';
      auto bytes = packet::Publish("a/b", Bytes(payload), qos, qos == 2, 513);
      packet::Frame f;
      ASSERT_EQ(packet::ReadFrame(bytes, f), packet::FrameStatus::kComplete);
      ASSERT_EQ(f.total(), bytes.size());
      // Every prefix short of the length bytes asks for more.
      packet::Frame g;
      EXPECT_EQ(packet::ReadFrame(std::span(bytes).first(f.bodyOffset - 1), g),
                packet::FrameStatus::kNeedMore);
      auto v = packet::ParsePublish(f.header, std::span(bytes).subspan(f.bodyOffset));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->topic, "a/b");
      EXPECT_EQ(std::string(v->payload.begin(), v->payload.end()), payload);
      EXPECT_EQ(v->qos, qos);
      EXPECT_EQ(v->retained, qos == 2);
      EXPECT_EQ(v->id, qos > 0 ? 513 : 0);
    }
  }
}

TEST(MqttPacket, MalformedInput) {
  packet::Frame f;
  const std::vector<uint8_t> fiveLengthBytes = {0x30, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(packet::ReadFrame(fiveLengthBytes, f), packet::FrameStatus::kMalformed);
  struct Case {
    const char* name;
    uint8_t header;
    std::vector<uint8_t> body;
  };
  const std::vector<Case> bad = {
      {"QoS 3", 0x36, {0, 1, 'a', 0, 1}},
      {"topic longer than the body", 0x30, {0, 9, 'a'}},
      {"no room for the packet id", 0x32, {0, 1, 'a', 0}},
      {"no topic length", 0x30, {0}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(packet::ParsePublish(c.header, c.body).has_value());
  }
}

TEST(MqttPacket, ServerAddresses) {
  struct Case {
    std::string server, host;
    int port;
    bool tls;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:1999", "127.0.0.1", 1999, false, true},
      {"127.0.0.1", "127.0.0.1", 1883, false, true},
      {"mqtt://broker", "broker", 1883, false, true},
      {"ssl://broker", "broker", 8883, true, true},
      {"TLS://broker:1", "broker", 1, true, true},
      {"mqtts://[::1]:8884", "::1", 8884, true, true},
      {"mqtt+ssl://h:2", "h", 2, true, true},
      {"ws://h:2", "", 0, false, false},
      {"tcp://h:0", "", 0, false, false},
      {"tcp://h:x", "", 0, false, false},
      {"tcp://:1883", "", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Options o;
    base::Error err = sdk::conn::mqttc::ParseServer(c.server, o);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.tls.enabled, c.tls);
  }
}

// ---- against mosquitto ----------------------------------------------------------------------

// Received messages, in order.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MessagePtr> got;
  void Add(MessagePtr m) {
    {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
    }
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

Options Local(int port) {
  Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.connectTimeout = 5s;
  o.minRetry = 100ms;
  o.maxRetry = 400ms;
  return o;
}

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }
  testsupport::Mosquitto broker_;
};

TEST_F(MqttClientTest, PublishesAndReceivesAtEveryQos) {
  Inbox inbox;
  std::atomic<int> connects{0};
  Client::Handlers h = OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); });
  h.connected = [&] { connects++; };
  Client c(Local(broker_.port()), h);
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  EXPECT_TRUE(c.IsConnected());
  ASSERT_TRUE(Eventually([&] { return connects == 1; }));

  auto granted = c.Subscribe({{"q/0", 0}, {"q/1", 1}, {"q/+", 2}}, 5s);
  ASSERT_TRUE(granted.ok()) << granted.error().Text();
  EXPECT_EQ(*granted, (std::vector<uint8_t>{0, 1, 2}));

  for (uint8_t qos : {0, 1, 2}) {
    std::string topic = "x/" + std::to_string(qos);
    ASSERT_FALSE(c.Publish("q/" + std::to_string(qos), Bytes("m" + std::to_string(qos)), qos, false, 5s));
  }
  // q/0 and q/1 match two filters each: mosquitto sends one copy per subscription match at the
  // highest QoS, so three publications arrive once each.
  ASSERT_TRUE(inbox.WaitFor(3));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 3u);
  EXPECT_EQ(inbox.got[0]->payload, "m0");
  EXPECT_EQ(inbox.got[1]->payload, "m1");
  EXPECT_EQ(inbox.got[1]->qos, 1);
  EXPECT_EQ(inbox.got[2]->payload, "m2");
  EXPECT_EQ(inbox.got[2]->qos, 2);
  EXPECT_EQ(c.AwaitingAnswers(), 0);
}

TEST_F(MqttClientTest, LargePayloadAndUnsubscribe) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"big", 0}}, 5s).ok());
  // Larger than the read block: the buffer grows to the packet.
  std::string big(1 << 20, 'b');
  big[12345] = 'c';
  ASSERT_FALSE(c.Publish("big", Bytes(big), 1, false, 10s));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0]->payload, big);

  ASSERT_FALSE(c.Unsubscribe({"big"}, 5s));
  ASSERT_FALSE(c.Publish("big", Bytes("after"), 1, false, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inbox.Size(), 1u);
}

TEST_F(MqttClientTest, RetainedFlag) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_FALSE(c.Publish("kept", Bytes("r"), 1, true, 5s));
  ASSERT_TRUE(c.Subscribe({{"kept", 0}}, 5s).ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_TRUE(inbox.got[0]->retained);
  EXPECT_EQ(inbox.got[0]->payload, "r");
}

TEST_F(MqttClientTest, ReconnectsAfterBrokerRestart) {
  std::atomic<int> connects{0}, losses{0}, attempts{0};
  Inbox inbox;
  Client::Handlers h = OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); });
  h.connected = [&] { connects++; };
  h.lost = [&](const std::string&) { losses++; };
  h.reconnecting = [&] { attempts++; };
  Client c(Local(broker_.port()), h);
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return connects == 1; }));
  ASSERT_TRUE(broker_.Restart()) << broker_.Log();
  ASSERT_TRUE(Eventually([&] { return connects == 2 && c.IsConnected(); }, 20s));
  EXPECT_EQ(losses, 1);
  EXPECT_GE(attempts, 1);
  // A clean session starts without subscriptions: subscribe on the new connection (off the
  // reading thread, as the users of the client do) and it delivers.
  ASSERT_TRUE(c.Subscribe({{"r", 0}}, 5s).ok());
  ASSERT_FALSE(c.Publish("r", Bytes("again"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(1));
}

TEST_F(MqttClientTest, HandlerThatWaitsHoldsTheBrokerBackAndLosesNothing) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Inbox inbox;
  Client slow(Local(broker_.port()), OnMessage([&](MessagePtr m) {
                std::unique_lock lock(gateMu);
                gateCv.wait(lock, [&] { return open; });
                inbox.Add(std::move(m));
              }));
  ASSERT_FALSE(slow.Connect(base::Context::Background()));
  ASSERT_TRUE(slow.Subscribe({{"flood", 0}}, 5s).ok());

  Client pub(Local(broker_.port()), {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(pub.Publish("flood", Bytes(std::to_string(i)), 0, false, 5s));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inbox.Size(), 0u);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(inbox.WaitFor(kCount)) << inbox.Size();
  std::lock_guard lock(inbox.mu);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(inbox.got[static_cast<size_t>(i)]->payload, std::to_string(i));
}

TEST(MqttClientFailures, DialAndRefusalTexts) {
  // A closed port.
  const int closed = testsupport::FreePort();
  Client a(Local(closed), {});
  base::Error err = a.Connect(base::Context::Background());
  EXPECT_EQ(err.Text(), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");

  // A name that does not resolve.
  Options o = Local(1883);
  o.host = "no-such-host.invalid";
  Client b(o, {});
  EXPECT_EQ(b.Connect(base::Context::Background()).Text(),
            "dial tcp: lookup no-such-host.invalid: no such host");

  // A broker that wants a user refuses an anonymous client with CONNACK 5.
  testsupport::Mosquitto::Options mo;
  testsupport::TempDir d;
  std::string pw = d.Write("pw", "");
  mo.listener_extra = "allow_anonymous false\npassword_file " + pw + "\n";
  ASSERT_EQ(std::system(("chmod 755 '" + d.path() + "' && chmod 644 '" + pw + "'").c_str()), 0);
  testsupport::Mosquitto strict(mo);
  ASSERT_TRUE(strict.Start()) << strict.Log();
  Client c(Local(strict.port()), {});
  EXPECT_EQ(c.Connect(base::Context::Background()).Text(), "connection refused: not Authorized");
  EXPECT_FALSE(c.IsConnected());
}

// A peer of the test's own: accepts one connection and runs `script` on its socket.
class FakeBroker {
 public:
  explicit FakeBroker(std::function<void(int fd)> script) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, script] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }
  ~FakeBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

void ReadSome(int fd) {
  char buf[256];
  (void)::recv(fd, buf, sizeof buf, 0);
}

TEST(MqttClientFailures, PeersThatMisbehave) {
  {
    // Never answers CONNECT: the connect time-out ends the attempt.
    std::atomic<bool> done{false};
    FakeBroker silent([&](int fd) {
      ReadSome(fd);
      while (!done) std::this_thread::sleep_for(10ms);
    });
    Options o = Local(silent.port());
    o.connectTimeout = 300ms;
    Client c(o, {});
    EXPECT_EQ(c.Connect(base::Context::Background()).Text(),
              "mqtt: no CONNACK within the connect time-out");
    done = true;
  }
  {
    // Cancelled while waiting for CONNACK.
    std::atomic<bool> done{false};
    FakeBroker silent([&](int fd) {
      ReadSome(fd);
      while (!done) std::this_thread::sleep_for(10ms);
    });
    Client c(Local(silent.port()), {});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Connect(ctx).Text().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    done = true;
  }
  {
    // Accepts, then sends a packet whose length runs past four bytes: the connection is
    // lost with a cause, nothing crashes, and no reconnection is made to a gone peer.
    std::atomic<bool> done{false};
    FakeBroker garbage([&](int fd) {
      ReadSome(fd);
      const uint8_t connack[] = {0x20, 2, 0, 0};
      (void)::send(fd, connack, sizeof connack, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
      const uint8_t bad[] = {0x30, 0xff, 0xff, 0xff, 0xff, 0x01};
      (void)::send(fd, bad, sizeof bad, MSG_NOSIGNAL);
      while (!done) std::this_thread::sleep_for(10ms);
    });
    std::mutex mu;
    std::string cause;
    Options o = Local(garbage.port());
    o.autoReconnect = false;
    Client::Handlers h;
    h.lost = [&](const std::string& why) {
      std::lock_guard lock(mu);
      cause = why;
    };
    Client c(o, h);
    ASSERT_FALSE(c.Connect(base::Context::Background()));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !cause.empty();
    }));
    EXPECT_EQ(cause, "mqtt: malformed packet length");
    EXPECT_FALSE(c.IsConnected());
    EXPECT_TRUE(c.Publish("x", Bytes("y"), 0, false, 1s));
    done = true;
  }
}

TEST(MqttClientFailures, RefusedFilterGetsItsOwnAnswer) {
  // mosquitto grants what its ACL forbids (and then delivers nothing), so the refusal comes
  // from a peer of the test's own: SUBACK with one granted and one refused filter.
  std::atomic<bool> done{false};
  FakeBroker refusing([&](int fd) {
    ReadSome(fd);  // CONNECT
    const uint8_t connack[] = {0x20, 2, 0, 0};
    (void)::send(fd, connack, sizeof connack, MSG_NOSIGNAL);
    uint8_t sub[256];
    ssize_t n = ::recv(fd, sub, sizeof sub, 0);
    if (n >= 4) {
      const uint8_t suback[] = {0x90, 4, sub[2], sub[3], 1, 0x80};
      (void)::send(fd, suback, sizeof suback, MSG_NOSIGNAL);
    }
    while (!done) std::this_thread::sleep_for(10ms);
  });
  Options o = Local(refusing.port());
  o.autoReconnect = false;
  Client c(o, {});
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  auto r = c.Subscribe({{"open/a", 1}, {"closed", 0}}, 5s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<uint8_t>{1, 0x80}));
  EXPECT_EQ(c.AwaitingAnswers(), 0);
  done = true;
}

TEST(MqttClientTls, TrustsTheGivenCaAndPresentsItsCertificate) {
  testsupport::TempDir d;
  testsupport::TlsFiles files;
  ASSERT_TRUE(testsupport::MakeTlsFiles(d.path(), files));
  testsupport::Mosquitto::Options mo;
  mo.listener_extra = files.MosquittoListener();
  testsupport::Mosquitto broker(mo);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  struct Case {
    const char* name;
    std::string ca, cert, key;
    bool verify;
    std::string want;  // empty: connects
  };
  const std::vector<Case> cases = {
      {"own CA and client certificate", files.caCert, files.clientCert, files.clientKey, true, ""},
      {"no check of the broker", "", files.clientCert, files.clientKey, false, ""},
      {"system trust store only", "", files.clientCert, files.clientKey, true,
       "x509: certificate signed by unknown authority"},
      {"unreadable CA file", d.path() + "/missing.crt", "", "", true, "tls: cannot load CA file"},
      {"key of another certificate", files.caCert, files.clientCert, files.serverKey, true,
       "tls: cannot use client certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Local(broker.port());
    o.tls.enabled = true;
    o.tls.verify = c.verify;
    o.tls.caFile = c.ca;
    o.tls.certFile = c.cert;
    o.tls.keyFile = c.key;
    Inbox inbox;
    Client cli(o, OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
    base::Error err = cli.Connect(base::Context::Background());
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(cli.Subscribe({{"s", 1}}, 5s).ok());
    std::string big(200000, 's');  // several TLS records
    ASSERT_FALSE(cli.Publish("s", Bytes(big), 1, false, 5s));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.got[0]->payload, big);
  }
}

TEST_F(MqttClientTest, KeepAliveKeepsAnIdleConnection) {
  std::atomic<int> losses{0};
  Options o = Local(broker_.port());
  o.keepAlive = 1s;
  Client::Handlers h;
  h.lost = [&](const std::string&) { losses++; };
  Client c(o, h);
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  // mosquitto closes a client silent for 1.5 keep-alive periods.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(losses, 0);
  c.Disconnect(100ms);
  EXPECT_FALSE(c.IsConnected());
  EXPECT_TRUE(c.Publish("x", Bytes("y"), 0, false, 1s));
}

}  // namespace
