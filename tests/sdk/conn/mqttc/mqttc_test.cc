// The MQTT connection: packet framing, and the client against a real mosquitto (QoS 0/1/2,
// subscriptions, refusals, dial failures, reconnection, a handler that holds the connection
// back) and against peers of the test's own that misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mqttc/client.h"
#include "sdk/conn/mqttc/packet.h"
#include "tests/support/fake_broker.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tests/support/tls_files.h"

namespace {

using namespace std::chrono_literals;
using sdk::conn::mqttc::Client;
using sdk::conn::mqttc::ErrorKind;
using sdk::conn::mqttc::MessagePtr;
using sdk::conn::mqttc::Options;
namespace packet = sdk::conn::mqttc::packet;

// Views the string's bytes without copying them, so the string must outlive every use of the span.
// A temporary passed straight to Publish lives until that call returns, but a span stored in a
// vector of Outgoing needs a string with a name, which is why the batch tests keep their bodies in
// variables.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sets the message handler alone and leaves the other handlers empty; a test that also counts
// connections or losses assigns those to the returned object before it builds its client.
Client::Handlers OnMessage(std::function<void(MessagePtr)> fn) {
  Client::Handlers h;
  h.message = std::move(fn);
  return h;
}

// Polls `f` on the calling thread every 10 ms until it holds or the limit has passed. It suits
// conditions that no condition variable announces, such as thread counts; `f` has to take whatever
// lock its data needs.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the limit, so a condition that came true during the last sleep still
  // counts.
  return f();
}

// ---- framing --------------------------------------------------------------------------------

TEST(MqttPacket, PublishRoundTripsAtLengthBoundaries) {
  // 127/128 and 16383/16384 are where the remaining length takes one more byte.
  for (size_t payload_len : {0u, 120u, 121u, 16376u, 16377u, 300000u}) {
    // The topic takes 2 + 3 bytes, and QoS 1 and 2 add 2 for the packet id. With them a payload of
    // 120 gives a remaining length of 127 and 121 gives 128; likewise 16376 gives 16383 and 16377
    // gives 16384. At QoS 0 the same payloads stay two below.
    for (uint8_t qos : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(payload_len) + " qos " + std::to_string(qos));
      std::string payload(payload_len, 'x');
      // The last byte differs from the rest, so a payload that is shifted or cut by one does not
      // compare equal.
      if (!payload.empty()) payload.back() = 'z';
      auto bytes = packet::Publish("a/b", Bytes(payload), qos, qos == 2, 513);
      packet::Frame f;
      ASSERT_EQ(packet::ReadFrame(bytes, f), packet::FrameStatus::kComplete);
      ASSERT_EQ(f.total(), bytes.size());
      // Every prefix short of the length bytes asks for more.
      packet::Frame g;
      // The body offset is the header byte plus the length bytes, so this span lacks exactly the
      // last length byte. For a remaining length of 128 the offset is 3 and the reader gets two
      // bytes, the second of which says that another follows.
      EXPECT_EQ(packet::ReadFrame(std::span(bytes).first(f.body_offset - 1), g),
                packet::FrameStatus::kNeedMore);
      auto v = packet::ParsePublish(f.header, std::span(bytes).subspan(f.body_offset));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->topic, "a/b");
      EXPECT_EQ(std::string(v->payload.begin(), v->payload.end()), payload);
      EXPECT_EQ(v->qos, qos);
      EXPECT_EQ(v->retained, qos == 2);
      // 513 is 0x0201, two different bytes, so an id written in one byte order and read in the
      // other would show. At QoS 0 the packet has no id field: the 513 passed to Publish is left
      // out and 0 is read back.
      EXPECT_EQ(v->id, qos > 0 ? 513 : 0);
    }
  }
}

TEST(MqttPacket, MalformedInput) {
  packet::Frame f;
  // Four length bytes, each with its continuation bit set, and then a fifth. MQTT allows four at
  // most, so the reader must report an error here and not ask for more data.
  const std::vector<uint8_t> five_length_bytes = {0x30, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(packet::ReadFrame(five_length_bytes, f), packet::FrameStatus::kMalformed);
  struct Case {
    const char* name;
    uint8_t header;
    std::vector<uint8_t> body;
  };
  // The QoS sits in bits 1 and 2 of the header: 0x36 sets both, which makes 3, and 0x32 is QoS 1.
  // In the third case the topic uses three of the four body bytes, which leaves one where the id
  // needs two.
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
  // Without a port the scheme decides: 1883 for plain connections and for an address with no
  // scheme, 8883 with TLS. Schemes match in any letter case, and the brackets around an IPv6
  // address are taken off the host. An unknown scheme, port 0, a port that is not a number and an
  // empty host are refused.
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
    // A refused address ends its case here, so the table's host and port for those rows are only
    // fillers.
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
    // Notified after the lock is released, so the waiter that wakes does not run straight into a
    // mutex still held here.
    cv.notify_all();
  }
  // Returns at once when `n` messages are already there, and false when the limit passes first.
  // More than `n` also satisfies it, so a test that needs an exact count sleeps a little
  // afterwards and then checks the size.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Retry waits between 100 and 400 ms let reconnection tests finish quickly. Tests that need the
// connection to stay down after a loss turn auto_reconnect off themselves, and the back-off tests
// set their own bounds.
Options Local(int port) {
  Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.connect_timeout = 5s;
  o.min_retry = 100ms;
  o.max_retry = 400ms;
  return o;
}

class MqttClientTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture object and with it a broker of its own, so retained messages or
  // subscriptions do not carry over. A fatal failure here keeps the test body from running without
  // a broker.
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }
  testsupport::Mosquitto broker_;
};

TEST_F(MqttClientTest, PublishesAndReceivesAtEveryQos) {
  Inbox inbox;
  std::atomic<int> connects{0};
  Client::Handlers h = OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); });
  h.connected = [&] { connects++; };
  Client c(Local(broker_.port()), h);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means that
  // the call succeeded. The same reading applies to Publish and Unsubscribe below.
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  EXPECT_TRUE(c.IsConnected());
  // The connected handler runs on a thread of the client's and Connect does not wait for it, so
  // the count may still be 0 just after Connect has returned.
  ASSERT_TRUE(Eventually([&] { return connects == 1; }));

  auto granted = c.Subscribe({{"q/0", 0}, {"q/1", 1}, {"q/+", 2}}, 5s);
  ASSERT_TRUE(granted.ok()) << granted.error().Text();
  // The granted QoS levels come back in the order of the filters asked for.
  EXPECT_EQ(*granted, (std::vector<uint8_t>{0, 1, 2}));

  for (uint8_t qos : {0, 1, 2}) {
    std::string topic = "x/" + std::to_string(qos);
    ASSERT_FALSE(
        c.Publish("q/" + std::to_string(qos), Bytes("m" + std::to_string(qos)), qos, false, 5s));
  }
  // q/0 and q/1 match two filters each: mosquitto sends one copy per subscription match at the
  // highest QoS, so three publications arrive once each.
  ASSERT_TRUE(inbox.WaitFor(3));
  // Gives a surplus copy time to arrive; without the pause the exact count below could pass before
  // a fourth message was read.
  std::this_thread::sleep_for(200ms);
  // The lock is declared after the client and so is released before the client is destroyed. A
  // reading thread that is blocked in Add at that moment can then go on and end.
  std::lock_guard lock(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 3u);
  EXPECT_EQ(inbox.got[0]->payload, "m0");
  EXPECT_EQ(inbox.got[1]->payload, "m1");
  EXPECT_EQ(inbox.got[1]->qos, 1);
  EXPECT_EQ(inbox.got[2]->payload, "m2");
  EXPECT_EQ(inbox.got[2]->qos, 2);
  // Every QoS 1 and 2 exchange has been completed, so no packet id is still waiting for its
  // answer.
  EXPECT_EQ(c.AwaitingAnswers(), 0);
}

// A batch goes out in order at QoS 1 and is acknowledged message by message; an invalid topic
// stops it there, after the ones before it were acknowledged.
TEST_F(MqttClientTest, PublishBatchInOrderUpToAnInvalidTopic) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"b/#", 1}}, 5s).ok());
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) bodies.push_back(std::to_string(i));
  // The spans point into `bodies`, which is filled before the first one is taken and not changed
  // afterwards. A push_back in between could move the strings and leave the spans dangling.
  const auto payload = [&](size_t i) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bodies[i].data()),
                                    bodies[i].size());
  };
  std::vector<Client::Outgoing> batch;
  for (size_t i = 0; i < bodies.size(); ++i) batch.push_back({"b/x", payload(i)});
  base::Error err;
  // The return value counts the messages that were acknowledged, and `err` tells why the batch
  // ended early, if it did.
  EXPECT_EQ(c.PublishBatch(batch, 5s, err), bodies.size());
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(inbox.WaitFor(bodies.size()));
  {
    std::lock_guard lock(inbox.mu);
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(inbox.got[i]->payload, bodies[i]);
      EXPECT_EQ(inbox.got[i]->qos, 1);
    }
  }
  std::vector<Client::Outgoing> broken = {
      {"b/y", payload(0)}, {"b/+", payload(1)}, {"b/z", payload(2)}};
  // The count is 1 because only the message before the wildcard topic was sent and acknowledged.
  // The one after it is not attempted, unlike in PublishMany, where the rest go out around an
  // invalid one.
  EXPECT_EQ(c.PublishBatch(broken, 5s, err), 1u);
  ASSERT_TRUE(err);
  EXPECT_EQ(sdk::conn::mqttc::KindOf(err), sdk::conn::mqttc::ErrorKind::kInvalid) << err.Text();
  EXPECT_EQ(c.AwaitingAnswers(), 0);
  // The invalid topic is refused on the client's side, so the broker has no cause to close the
  // connection.
  EXPECT_TRUE(c.IsConnected());
}

// Several QoS 0 publications in one write arrive in order; one the protocol cannot carry
// fails alone, with the error Publish gives it, and the others go out around it.
TEST_F(MqttClientTest, PublishManyInOrderWithAnInvalidTopicFailingAlone) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"m/#", 0}}, 5s).ok());
  std::vector<std::string> bodies, topics;
  for (int i = 0; i < 300; ++i) {
    bodies.push_back("body " + std::to_string(i));
    topics.push_back("m/" + std::to_string(i % 7));
  }
  // Two different reasons for refusal in the middle of the batch: a wildcard in a topic to publish
  // to, and a topic one byte longer than the 65535 that its 16-bit length field can express.
  topics[100] = "m/+";
  topics[200] = std::string(65536, 'l');
  std::vector<Client::Outgoing> msgs;
  for (size_t i = 0; i < bodies.size(); ++i) msgs.push_back({topics[i], Bytes(bodies[i])});
  // The result has one entry per message at the same index, and an entry without an error means
  // that the message was sent.
  const std::vector<base::Error> errs = c.PublishMany(msgs, 5s);
  ASSERT_EQ(errs.size(), msgs.size());
  for (size_t i : {100u, 200u}) {
    ASSERT_TRUE(errs[i]) << i;
    // The expected text is produced by a single Publish of the same message, so the two calls
    // cannot drift apart in what they report.
    EXPECT_EQ(errs[i].Text(), c.Publish(topics[i], Bytes(bodies[i]), 0, false, 5s).Text());
    EXPECT_EQ(sdk::conn::mqttc::KindOf(errs[i]), ErrorKind::kInvalid);
  }
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i != 100 && i != 200) {
      EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Text();
    }
  }
  ASSERT_TRUE(inbox.WaitFor(bodies.size() - 2));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(inbox.mu);
  ASSERT_EQ(inbox.got.size(), bodies.size() - 2);
  // `i` walks what was sent and `k` what was received. They run together up to 99; after the skip
  // at 100 `k` is one behind, and after 200 two behind, which ends at 298 messages received.
  size_t k = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (i == 100 || i == 200) continue;
    EXPECT_EQ(inbox.got[k]->topic, topics[i]) << i;
    EXPECT_EQ(inbox.got[k]->payload, bodies[i]) << i;
    EXPECT_EQ(inbox.got[k]->qos, 0) << i;
    ++k;
  }
  EXPECT_TRUE(c.IsConnected());
}

// Without a connection each message fails as its own Publish would.
TEST_F(MqttClientTest, PublishManyWithoutAConnectionFailsEachMessage) {
  Options o = Local(broker_.port());
  o.auto_reconnect = false;
  Client c(o, {});
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  c.Disconnect(0ms);
  // Named strings, since the spans in `msgs` are read again by the loop that repeats each
  // publication by itself.
  const std::string one = "1", two = "2", three = "3";
  std::vector<Client::Outgoing> msgs = {
      {"a", Bytes(one)}, {"a/#", Bytes(two)}, {"b", Bytes(three)}};
  const std::vector<base::Error> errs = c.PublishMany(msgs, 1s);
  ASSERT_EQ(errs.size(), 3u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    ASSERT_TRUE(errs[i]) << i;
    // The second message has both faults, an invalid topic and no connection. Comparing with
    // Publish leaves it to that call which of them is reported and requires only that both calls
    // agree.
    EXPECT_EQ(errs[i].Text(), c.Publish(msgs[i].topic, msgs[i].payload, 0, false, 1s).Text()) << i;
  }
  EXPECT_EQ(errs[0].Text(), "mqtt: not connected");
}

TEST_F(MqttClientTest, LargePayloadAndUnsubscribe) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"big", 0}}, 5s).ok());
  // Larger than the read block: the buffer grows to the packet.
  std::string big(1 << 20, 'b');
  // One odd byte far inside the payload makes the comparison notice pieces that were put together
  // in the wrong place.
  big[12345] = 'c';
  ASSERT_FALSE(c.Publish("big", Bytes(big), 1, false, 10s));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0]->payload, big);

  ASSERT_FALSE(c.Unsubscribe({"big"}, 5s));
  ASSERT_FALSE(c.Publish("big", Bytes("after"), 1, false, 5s));
  // The QoS 1 publication has already been acknowledged by the broker, so a copy for a
  // subscription that still existed would follow within this pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inbox.Size(), 1u);
}

TEST_F(MqttClientTest, RetainedFlag) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  // Published before there is a subscription, so the message can reach the inbox only as the one
  // the broker kept. The order matters for the flag as well: a broker sets it on what it sends for
  // a new subscription, not on messages passed on to an existing one.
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
  h.lost = [&](const base::Error&) { losses++; };
  h.reconnecting = [&] { attempts++; };
  Client c(Local(broker_.port()), h);
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return connects == 1; }));
  ASSERT_TRUE(broker_.Restart()) << broker_.Log();
  // Both conditions are needed: the second connected call shows that a new connection was made,
  // and IsConnected that it still stands. The limit is longer than usual because the broker has to
  // come up again first.
  ASSERT_TRUE(Eventually([&] { return connects == 2 && c.IsConnected(); }, 20s));
  // One broken connection is reported once, however many attempts it takes to replace it.
  EXPECT_EQ(losses, 1);
  EXPECT_GE(attempts, 1);
  // A clean session starts without subscriptions: subscribe on the new connection (off the
  // reading thread, as the users of the client do) and it delivers.
  ASSERT_TRUE(c.Subscribe({{"r", 0}}, 5s).ok());
  ASSERT_FALSE(c.Publish("r", Bytes("again"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(1));
}

TEST_F(MqttClientTest, HandlerThatWaitsHoldsTheBrokerBackAndLosesNothing) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Inbox inbox;
  // The message handler runs on the reading thread, so while it waits at the gate nothing more is
  // taken from the socket and the backlog stays in the buffers of the system and the broker. The
  // gate's mutex, condition and flag are declared before the client, whose handler uses them until
  // it ends.
  Client slow(Local(broker_.port()), OnMessage([&](MessagePtr m) {
                std::unique_lock lock(gate_mu);
                gate_cv.wait(lock, [&] { return open; });
                inbox.Add(std::move(m));
              }));
  ASSERT_FALSE(slow.Connect(base::Context::Background()));
  ASSERT_TRUE(slow.Subscribe({{"flood", 0}}, 5s).ok());

  // A second client publishes, because the first one's reading thread stands at the gate.
  Client pub(Local(broker_.port()), {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(pub.Publish("flood", Bytes(std::to_string(i)), 0, false, 5s));
  }
  std::this_thread::sleep_for(300ms);
  // The first message is held inside the handler and has not been added, so the inbox must be
  // empty and not merely short.
  EXPECT_EQ(inbox.Size(), 0u);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(inbox.WaitFor(kCount)) << inbox.Size();
  std::lock_guard lock(inbox.mu);
  // Checks the order as well as the count: the payload of message i is its number, so a lost,
  // doubled or overtaking message shows at its first index.
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(inbox.got[static_cast<size_t>(i)]->payload, std::to_string(i));
}

TEST(MqttClientFailures, DialAndRefusalTexts) {
  // A closed port.
  const testsupport::ClosedPort closed_port;
  const int closed = closed_port.port();
  Client a(Local(closed), {});
  base::Error err = a.Connect(base::Context::Background());
  EXPECT_EQ(err.Text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");

  // A name that does not resolve.
  Options o = Local(1883);
  // The top-level domain .invalid is reserved and has no entries, so the lookup fails in any
  // network.
  o.host = "no-such-host.invalid";
  Client b(o, {});
  EXPECT_EQ(b.Connect(base::Context::Background()).Text(),
            "dial tcp: lookup no-such-host.invalid: no such host");

  // A broker that wants a user refuses an anonymous client with CONNACK 5.
  testsupport::Mosquitto::Options mo;
  testsupport::TempDir d;
  // An empty password file together with allow_anonymous false leaves no user that could log in,
  // so the refusal does not depend on any credentials.
  std::string pw = d.Write("pw", "");
  mo.listener_extra = "allow_anonymous false\npassword_file " + pw + "\n";
  // mosquitto gives up its rights when it is started as root, and it must still be able to enter
  // the directory and read the password file afterwards.
  ASSERT_EQ(std::system(("chmod 755 '" + d.path() + "' && chmod 644 '" + pw + "'").c_str()), 0);
  testsupport::Mosquitto strict(mo);
  ASSERT_TRUE(strict.Start()) << strict.Log();
  Client c(Local(strict.port()), {});
  EXPECT_EQ(c.Connect(base::Context::Background()).Text(), "connection refused: not Authorized");
  EXPECT_FALSE(c.IsConnected());
}

using testsupport::FakeBroker;

// Takes one chunk of up to 256 bytes and drops it. The peers use it to get the client's short
// CONNECT out of the way before they answer.
void ReadSome(int fd) {
  char buf[256];
  (void)::recv(fd, buf, sizeof buf, 0);
}

TEST(MqttClientFailures, PeersThatMisbehave) {
  {
    // Never answers CONNECT: the connect time-out ends the attempt.
    std::atomic<bool> done{false};
    // The peer's function stays in its loop until `done`, so the socket remains open and the
    // client sees silence. Returning early would let the client see a closed connection, which is
    // a different failure from the one tested.
    FakeBroker silent([&](int fd) {
      ReadSome(fd);
      while (!done) std::this_thread::sleep_for(10ms);
    });
    Options o = Local(silent.port());
    o.connect_timeout = 300ms;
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
    // The second result ends the context when it is called. The thread below takes its own copy
    // and calls it after 200 ms, while this thread is blocked inside Connect.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Connect(ctx).Text().empty());
    // Local sets a connect time-out of 5 s, so an end within 3 s can be put down to the
    // cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    done = true;
  }
  {
    // Accepts, then sends a packet whose length runs past four bytes: the connection is
    // lost with a cause, nothing crashes, and no reconnection is made to a gone peer.
    std::atomic<bool> done{false};
    FakeBroker garbage([&](int fd) {
      ReadSome(fd);
      // CONNACK is type 2 with a body of two bytes: no session present, and return code 0 for
      // accepted.
      const uint8_t connack[] = {0x20, 2, 0, 0};
      (void)::send(fd, connack, sizeof connack, MSG_NOSIGNAL);
      // Lets Connect return successfully before the bad packet arrives, so that the failure is
      // reported to the lost handler and not by Connect.
      std::this_thread::sleep_for(100ms);
      const uint8_t bad[] = {0x30, 0xff, 0xff, 0xff, 0xff, 0x01};
      (void)::send(fd, bad, sizeof bad, MSG_NOSIGNAL);
      while (!done) std::this_thread::sleep_for(10ms);
    });
    std::mutex mu;
    std::string cause;
    Options o = Local(garbage.port());
    o.auto_reconnect = false;
    Client::Handlers h;
    // Runs on a thread of the client's while the test polls `cause`, hence the mutex on both
    // sides.
    h.lost = [&](const base::Error& why) {
      std::lock_guard lock(mu);
      cause = why.Text();
    };
    Client c(o, h);
    ASSERT_FALSE(c.Connect(base::Context::Background()));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !cause.empty();
    }));
    EXPECT_EQ(cause, "mqtt: malformed packet length");
    EXPECT_FALSE(c.IsConnected());
    // With reconnection off, the client stays down after the loss, and a publication must report
    // an error.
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
      // The packet id is copied from bytes 2 and 3 of the SUBSCRIBE, which follow one header byte
      // and one length byte since the packet is shorter than 128 bytes. The client matches the
      // answer to its call by this id. Code 1 grants QoS 1 for the first filter and 0x80 refuses
      // the second.
      const uint8_t suback[] = {0x90, 4, sub[2], sub[3], 1, 0x80};
      (void)::send(fd, suback, sizeof suback, MSG_NOSIGNAL);
    }
    while (!done) std::this_thread::sleep_for(10ms);
  });
  Options o = Local(refusing.port());
  o.auto_reconnect = false;
  Client c(o, {});
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  auto r = c.Subscribe({{"open/a", 1}, {"closed", 0}}, 5s);
  // A refused filter does not fail the call: the caller gets one code per filter and has to look
  // for 0x80 itself.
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
  // The broker's certificate is signed by the test's own CA. That is why the case with the system
  // store alone fails, while the one that skips the check connects without naming any CA.
  const std::vector<Case> cases = {
      {"own CA and client certificate", files.ca_cert, files.client_cert, files.client_key, true,
       ""},
      {"no check of the broker", "", files.client_cert, files.client_key, false, ""},
      {"system trust store only", "", files.client_cert, files.client_key, true,
       "x509: certificate signed by unknown authority"},
      {"unreadable CA file", d.path() + "/missing.crt", "", "", true,
       "open " + d.path() + "/missing.crt: no such file or directory"},
      {"key of another certificate", files.ca_cert, files.client_cert, files.server_key, true,
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Local(broker.port());
    o.tls.enabled = true;
    o.tls.verify = c.verify;
    o.tls.ca_file = c.ca;
    o.tls.cert_file = c.cert;
    o.tls.key_file = c.key;
    Inbox inbox;
    Client cli(o, OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
    base::Error err = cli.Connect(base::Context::Background());
    if (!c.want.empty()) {
      // rfind starting at position 0 can match only at the beginning, so this checks a prefix and
      // leaves room for detail after the wanted text.
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(cli.Subscribe({{"s", 1}}, 5s).ok());
    // A TLS record carries at most 16384 bytes, so 200000 bytes need at least 13 of them, and the
    // client has to put the packet together from several reads.
    std::string big(200000, 's');  // several TLS records
    ASSERT_FALSE(cli.Publish("s", Bytes(big), 1, false, 5s));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.got[0]->payload, big);
  }
}

TEST(MqttClientTls, FilesAreCheckedWithTheTextsOperatorsKnow) {
  testsupport::TempDir d;
  testsupport::TlsFiles files;
  ASSERT_TRUE(testsupport::MakeTlsFiles(d.path(), files));
  const std::string not_pem = d.Write("not.pem", "plain text");
  // Has the opening line of a PEM block but no certificate that can be read, so it gets past the
  // search for PEM data and fails in parsing. The plain text file fails one step earlier, which
  // gives the two their different texts.
  const std::string broken = d.Write("broken.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  using sdk::conn::mqttc::TlsFile;
  struct Case {
    const char* name;
    std::string ca, cert, key;
    bool ca_required;
    std::optional<TlsFile> file;  // none: the files are fine
    std::string text;
  };
  const std::string missing = d.path() + "/missing.crt";
  // An empty CA path means the system's store unless a CA is required; then it is opened like any
  // other path, which gives the text with the empty name. A key is looked at only together with a
  // certificate. A pair that does not belong together counts as the key pair's fault, not the
  // certificate's.
  const std::vector<Case> cases = {
      {"all present", files.ca_cert, files.client_cert, files.client_key, true, {}, ""},
      {"system trust store", "", "", "", false, {}, ""},
      {"key without certificate is not checked", "", "", files.client_key, false, {}, ""},
      {"required CA left empty", "", "", "", true, TlsFile::kCa,
       "open : no such file or directory"},
      {"missing CA", missing, "", "", false, TlsFile::kCa,
       "open " + missing + ": no such file or directory"},
      {"missing key", files.ca_cert, files.client_cert, missing, true, TlsFile::kKeyPair,
       "open " + missing + ": no such file or directory"},
      {"certificate not PEM", files.ca_cert, not_pem, files.client_key, true, TlsFile::kKeyPair,
       "tls: failed to find any PEM data in certificate input"},
      {"key not PEM", files.ca_cert, files.client_cert, not_pem, true, TlsFile::kKeyPair,
       "tls: failed to find any PEM data in key input"},
      {"key of another certificate", files.ca_cert, files.client_cert, files.server_key, true,
       TlsFile::kKeyPair, "tls: private key does not match public key"},
      {"certificate that does not parse", files.ca_cert, broken, files.client_key, true,
       TlsFile::kCertificate, "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::conn::mqttc::TlsOptions t;
    t.enabled = true;
    t.ca_file = c.ca;
    t.cert_file = c.cert;
    t.key_file = c.key;
    auto bad = sdk::conn::mqttc::CheckTlsFiles(t, c.ca_required);
    // Present on one side only means that a good set of files was rejected or a bad one accepted;
    // the streamed text names the unexpected error.
    ASSERT_EQ(bad.has_value(), c.file.has_value()) << (bad ? bad->err.Text() : "");
    if (!bad) continue;
    EXPECT_EQ(bad->file, *c.file);
    EXPECT_EQ(bad->err.Text(), c.text);
  }
}

TEST(MqttClientTls, PeerThatStopsReadingDuringLargePublications) {
  // A TLS write that times out leaves a record built from the packet inside OpenSSL: the
  // connection must end then, or a later write carries the stale record (a publication
  // reported failed arrives, one reported sent is cut). Whatever the timing, every publication
  // reported sent arrives whole and in order, and nothing else does.
  testsupport::TempDir d;
  testsupport::TlsFiles files;
  ASSERT_TRUE(testsupport::MakeTlsFiles(d.path(), files));
  std::string received;  // written by the peer's thread, read after it ended
  {
    auto peer = std::make_unique<FakeBroker>(
        [&](int fd) {
          // The peer speaks TLS itself through OpenSSL, because it has to stop reading at a chosen
          // moment. The unique_ptrs free the session and the context on each early return.
          std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                                SSL_CTX_free);
          if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.server_cert.c_str()) != 1 ||
              SSL_CTX_use_PrivateKey_file(ctx.get(), files.server_key.c_str(), SSL_FILETYPE_PEM) !=
                  1) {
            return;
          }
          std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
          SSL_set_fd(ssl.get(), fd);
          if (SSL_accept(ssl.get()) != 1) return;
          char buf[1 << 16];
          if (SSL_read(ssl.get(), buf, sizeof buf) <= 0) return;  // CONNECT
          const uint8_t connack[] = {0x20, 2, 0, 0};
          SSL_write(ssl.get(), connack, sizeof connack);
          // With a receive buffer of 16 KiB here and publications of 1 MiB and more, the sockets
          // fill during this pause, and a write with a limit of 300 ms runs out of time.
          std::this_thread::sleep_for(1500ms);  // stops reading
          timeval tv{3, 0};
          // Ends the read loop once nothing has come for 3 s, should the client not close the
          // connection first.
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;)
            received.append(buf, static_cast<size_t>(n));
        },
        FakeBroker::Settings{.receive_buffer = 16384});
    Options o = Local(peer->port());
    o.auto_reconnect = false;
    o.tls.enabled = true;
    o.tls.verify = false;
    Client c(o, {});
    ASSERT_FALSE(c.Connect(base::Context::Background()));
    std::vector<std::string> sent;
    int failed = 0;
    // 3.5 s reaches well past the peer's pause of 1.5 s, so publications are also tried after the
    // peer has begun to read again, which is when a stale record would do its harm.
    const auto end = std::chrono::steady_clock::now() + 3500ms;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      // Each payload has its own length (777 bytes more each time), its own letter and its number
      // at the start. Two publications mixed together, or one sent in the place of another,
      // therefore cannot compare equal.
      std::string payload((1 << 20) + i * 777, static_cast<char>('a' + i % 26));
      payload.replace(0, std::to_string(i).size(), std::to_string(i));
      if (c.Publish("big", Bytes(payload), 0, false, 300ms)) {
        ++failed;
        std::this_thread::sleep_for(50ms);
      } else {
        sent.push_back(std::move(payload));
      }
    }
    // Both outcomes have to occur. Without a failed write the case of interest was not reached,
    // and without a sent publication there would be nothing to compare.
    ASSERT_GT(failed, 0) << "the peer never held the client back";
    ASSERT_FALSE(sent.empty());
    // The client ends here, before the peer's reads time out; then the peer's thread.
    c.Disconnect(0ms);
    // Destroying the peer ends its thread, and only then may `received` be read without a lock.
    peer.reset();
    std::vector<std::string> got;
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(received.data()),
                                  received.size());
    bool trailing = false;
    while (!data.empty()) {
      packet::Frame f;
      // ReadFrame reports a complete frame as soon as the header and the length bytes are there,
      // whether or not the body has come. The comparison with the remaining bytes finds the packet
      // that was cut.
      if (packet::ReadFrame(data, f) != packet::FrameStatus::kComplete || f.total() > data.size()) {
        trailing = true;  // the packet being written when the connection was closed
        break;
      }
      const uint8_t type = f.header >> 4;
      if (type == packet::kDisconnect) break;
      // Any other packet type here means that reading began in the middle of a packet, so bytes
      // were lost or added somewhere before it.
      ASSERT_EQ(type, packet::kPublish) << "lost framing after " << got.size() << " publications";
      auto v = packet::ParsePublish(f.header, data.subspan(f.body_offset, f.body_length));
      ASSERT_TRUE(v.has_value());
      got.emplace_back(reinterpret_cast<const char*>(v->payload.data()), v->payload.size());
      data = data.subspan(f.total());
    }
    // Equal counts rule out both faults at once: a publication reported failed that arrived
    // anyway, and one reported sent that did not.
    ASSERT_EQ(got.size(), sent.size()) << (trailing ? "with a packet cut short" : "");
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].size(), sent[i].size()) << i;
      ASSERT_TRUE(got[i] == sent[i]) << i;
    }
  }
}

// `n` connected clients of `o`, named `prefix` and their number, each loss counted in `losses`.
void ConnectCounted(const Options& o, const std::string& prefix, int n, std::atomic<int>& losses,
                    std::vector<std::unique_ptr<Client>>& clients) {
  for (int i = 0; i < n; ++i) {
    Client::Handlers h;
    // The handler keeps a reference to the caller's counter, so the counter must outlive the
    // clients; callers declare it before the vector.
    h.lost = [&losses](const base::Error&) { losses++; };
    Options each = o;
    // A broker closes the older of two connections with the same client id, which would count as a
    // loss. The number keeps the ids apart.
    each.client_id = prefix + std::to_string(i);
    clients.push_back(std::make_unique<Client>(each, h));
    // A fatal failure leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop their own test as well.
    ASSERT_FALSE(clients.back()->Connect(base::Context::Background()));
  }
}

// Idle connections are kept by their pings, all sent by one thread of the process.
TEST_F(MqttClientTest, KeepAliveKeepsIdleConnectionsFromOneThread) {
  constexpr int kClients = 6;
  std::atomic<int> losses{0};
  Options o = Local(broker_.port());
  // With a period of 1 s the broker's patience ends after 1.5 s, so the sleep of 3.5 s below
  // passes that limit more than twice. The clients send nothing in that time except their pings.
  o.keep_alive = 1s;
  std::vector<std::unique_ptr<Client>> clients;
  ASSERT_NO_FATAL_FAILURE(ConnectCounted(o, "keep-alive-", kClients, losses, clients));
  const auto names = testsupport::ThreadNames();
  // Six clients are connected by now, and there is still one pinging thread among the threads of
  // the process.
  EXPECT_EQ(std::count(names.begin(), names.end(), "mqtt-ping"), 1);
  // mosquitto closes a client silent for 1.5 keep-alive periods.
  std::this_thread::sleep_for(3500ms);
  for (const auto& c : clients) EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(losses, 0);
  Client& c = *clients.front();
  c.Disconnect(100ms);
  EXPECT_FALSE(c.IsConnected());
  EXPECT_TRUE(c.Publish("x", Bytes("y"), 0, false, 1s));
  clients.clear();
}

// ---- limits of the protocol -------------------------------------------------------------------

TEST(MqttPacket, RemainingLengthBoundaries) {
  struct Case {
    size_t length;
    size_t length_bytes;  // 0: refused
  };
  // Each length byte carries 7 bits, so the number of bytes grows at the powers of 128: 127 fits
  // one, 2097151 is 128^3 - 1 and fits three, and 268435455 is 128^4 - 1, the most that four can
  // hold. One more is refused.
  const std::vector<Case> cases = {
      {127, 1}, {128, 2}, {2097151, 3}, {2097152, 4}, {268435455, 4}, {268435456, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> bytes = {0x30};
    ASSERT_EQ(packet::PutRemainingLength(bytes, c.length), c.length_bytes > 0);
    if (c.length_bytes == 0) {
      // A refused length appends nothing, so the buffer still holds just the header byte.
      EXPECT_EQ(bytes.size(), 1u);
      continue;
    }
    ASSERT_EQ(bytes.size(), 1 + c.length_bytes);
    packet::Frame f;
    ASSERT_EQ(packet::ReadFrame(bytes, f), packet::FrameStatus::kComplete);
    EXPECT_EQ(f.body_length, c.length);
    EXPECT_EQ(f.body_offset, 1 + c.length_bytes);
    // Announced, not sent: more is needed, unless the length is beyond the maximum.
    packet::Incoming in;
    std::string why;
    const auto status = packet::ParseIncoming(bytes, c.length, in, why);
    EXPECT_EQ(status, packet::ParseStatus::kNeedMore);
    // When more is needed, `size` tells how long the whole packet will be. For a length of 128
    // that is 1 + 2 + 128 = 131 bytes. The maximum applies to the body alone, so a body of exactly
    // that size passes, and one byte less of allowance refuses it on the next line.
    EXPECT_EQ(in.size, 1 + c.length_bytes + c.length);
    EXPECT_EQ(packet::ParseIncoming(bytes, c.length - 1, in, why), packet::ParseStatus::kTooLarge);
    EXPECT_EQ(why, "packet of " + std::to_string(c.length) + " bytes exceeds the maximum of " +
                       std::to_string(c.length - 1));
  }
  // A topic the 16-bit length cannot carry makes no packet.
  EXPECT_TRUE(packet::Publish(std::string(65536, 'a'), {}, 0, false, 0).empty());
  // 65535 is the longest topic that the 16-bit field can express, so this one still makes a
  // packet.
  EXPECT_FALSE(packet::Publish(std::string(65535, 'a'), {}, 0, false, 0).empty());
}

TEST(MqttPacket, TopicsAndFilters) {
  struct Case {
    std::string name;
    bool topic_ok, filter_ok;
  };
  // The two columns differ only for well-placed wildcards: + must fill a whole level, and # must
  // fill the last one. What no MQTT string may contain, such as a NUL, malformed UTF-8 or more
  // than 65535 bytes, fails both checks, as does the empty string.
  const std::vector<Case> cases = {
      {"a/b", true, true},
      {"/", true, true},
      {"ü/€", true, true},
      {"a/#", false, true},
      {"#", false, true},
      {"a/+/c", false, true},
      {"+", false, true},
      {"", false, false},
      {"a/#/c", false, false},
      {"a#", false, false},
      {"a+/b", false, false},
      {std::string("a\0b", 3), false, false},
      {"bad\xff", false, false},
      {"\xc0\xaf", false, false},      // overlong '/'
      {"\xed\xa0\x80", false, false},  // a surrogate
      {std::string(65535, 't'), true, true},
      {std::string(65536, 't'), false, false},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters, so the names of 65535 and 65536 bytes do not flood a failure message.
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(packet::CheckTopic(c.name).empty(), c.topic_ok) << packet::CheckTopic(c.name);
    EXPECT_EQ(packet::CheckFilter(c.name).empty(), c.filter_ok) << packet::CheckFilter(c.name);
  }
}

TEST(MqttPacket, AcknowledgementsOfTheWrongLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    packet::ParseStatus want;
    packet::Type answer;
  };
  // `answer` is the packet the client owes in return: PUBREL for PUBREC, PUBCOMP for PUBREL,
  // PUBACK for a QoS 1 publication, and nothing for a packet that ends an exchange. PUBREL must
  // carry the flag bits 0010, so 0x62 is accepted and 0x60 is not.
  const std::vector<Case> cases = {
      {"PUBACK", {0x40, 2, 0, 7}, packet::ParseStatus::kPacket, packet::kNone},
      {"PUBACK of length 0", {0x40, 0}, packet::ParseStatus::kMalformed, packet::kNone},
      {"PUBACK of length 3", {0x40, 3, 0, 7, 0}, packet::ParseStatus::kMalformed, packet::kNone},
      {"PUBREC", {0x50, 2, 0, 7}, packet::ParseStatus::kPacket, packet::kPubrel},
      {"PUBREC of length 0", {0x50, 0}, packet::ParseStatus::kMalformed, packet::kNone},
      {"PUBREL", {0x62, 2, 0, 7}, packet::ParseStatus::kPacket, packet::kPubcomp},
      {"PUBREL without its flags", {0x60, 2, 0, 7}, packet::ParseStatus::kMalformed, packet::kNone},
      {"PUBCOMP of length 1", {0x70, 1, 7}, packet::ParseStatus::kMalformed, packet::kNone},
      {"UNSUBACK of length 4",
       {0xb0, 4, 0, 7, 0, 0},
       packet::ParseStatus::kMalformed,
       packet::kNone},
      {"SUBACK without codes", {0x90, 2, 0, 7}, packet::ParseStatus::kMalformed, packet::kNone},
      {"SUBACK", {0x90, 3, 0, 7, 1}, packet::ParseStatus::kPacket, packet::kNone},
      {"PINGRESP of length 1", {0xd0, 1, 0}, packet::ParseStatus::kMalformed, packet::kNone},
      {"QoS 1 PUBLISH", {0x32, 5, 0, 1, 't', 0, 9}, packet::ParseStatus::kPacket, packet::kPuback},
      {"QoS 2 PUBLISH with id 0",
       {0x34, 5, 0, 1, 't', 0, 0},
       packet::ParseStatus::kMalformed,
       packet::kNone},
      {"SUBSCRIBE from the broker",
       {0x82, 2, 0, 7},
       packet::ParseStatus::kMalformed,
       packet::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packet::Incoming in;
    std::string why;
    EXPECT_EQ(packet::ParseIncoming(c.bytes, 1 << 20, in, why), c.want) << why;
    // Checked for malformed packets too: a packet that is refused must not leave an answer behind
    // for the client to send.
    EXPECT_EQ(in.answer, c.answer);
    if (c.want == packet::ParseStatus::kPacket) {
      EXPECT_EQ(in.size, c.bytes.size());
    }
  }
}

TEST(MqttPacket, JitteredWaitsSpreadOverTheUpperHalf) {
  const auto backoff = 1000ms;
  // The extremes start at the wrong ends, the smallest at the top of the range and the largest at
  // zero, so the first draw replaces them unless it equals its starting value.
  auto lo = backoff, hi = 0ms;
  for (int i = 0; i < 200; ++i) {
    const auto w = sdk::conn::mqttc::JitteredWait(backoff);
    // For a back-off of 1000 ms each wait lies between 500 and 1000 ms. That leaves a spread of at
    // most 500 ms, of which 200 draws are expected to cover more than 300.
    ASSERT_GE(w, backoff / 2);
    ASSERT_LE(w, backoff);
    lo = std::min(lo, w);
    hi = std::max(hi, w);
  }
  EXPECT_GT(hi - lo, 300ms);  // clients that lost one broker come back spread out
}

// ---- hostile and slow peers -----------------------------------------------------------------

// The process's resident memory.
size_t ResidentBytes() {
  // The first two numbers in statm are the total size and the resident size, both in pages. If the
  // file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take a part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a closed connection into an error return; otherwise SIGPIPE would end the whole test
    // process. On an error the function just returns, as some tests expect the client to hang up.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads CONNECT, answers CONNACK and runs `then`; keeps the socket open until `done`.
std::function<void(int)> AcceptThen(std::atomic<bool>& done, std::function<void(int)> then) {
  // `done` is held by reference and `then` by value. The flag must outlive the peer, so tests
  // declare it first, and a test has to set it before it leaves, or the peer's function would go
  // on waiting.
  return [&done, then](int fd) {
    ReadSome(fd);
    SendAll(fd, {0x20, 2, 0, 0});
    then(fd);
    while (!done) std::this_thread::sleep_for(10ms);
  };
}

struct Lost {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Error> causes;
  std::function<void(const base::Error&)> Handler() {
    // The handler refers to this object, so a Lost has to be declared before the client that
    // reports to it.
    return [this](const base::Error& e) {
      {
        std::lock_guard lock(mu);
        causes.push_back(e);
      }
      cv.notify_all();
    };
  }
  base::Error WaitFirst(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return !causes.empty(); });
    // If no loss was reported within the limit, the result is an Error without a failure, and the
    // caller's check of the text then fails instead of hanging.
    return causes.empty() ? base::Error() : causes.front();
  }
};

TEST(MqttClientFailures, BrokersThatBreakTheProtocol) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // sent after CONNACK
    std::string cause;
  };
  // Length bytes carry 7 bits each, the lowest first. 0x81 0x80 0x80 0x08 is 1 + 8 * 128^3 =
  // 16777217, one more than the maximum, and 0xff 0xff 0xff 0x7f is 268435455. The error names the
  // announced length although no byte of the body was sent.
  const std::vector<Case> cases = {
      {"announced 256 MiB",
       {0x30, 0xff, 0xff, 0xff, 0x7f},
       "mqtt: packet of 268435455 bytes exceeds the maximum of 16777216"},
      {"one byte over the maximum",
       {0x30, 0x81, 0x80, 0x80, 0x08},
       "mqtt: packet of 16777217 bytes exceeds the maximum of 16777216"},
      {"PUBACK of length 0", {0x40, 0}, "mqtt: malformed PUBACK"},
      {"PUBACK of length 3", {0x40, 3, 0, 1, 0}, "mqtt: malformed PUBACK"},
      {"PUBREC of length 0", {0x50, 0}, "mqtt: malformed PUBREC"},
      {"SUBACK without codes", {0x90, 2, 0, 1}, "mqtt: malformed SUBACK"},
      {"a second CONNACK of length 3", {0x20, 3, 0, 0, 0}, "mqtt: malformed CONNACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    std::atomic<size_t> received{0};
    FakeBroker peer(AcceptThen(done, [&](int fd) {
      SendAll(fd, c.bytes);
      // What comes back (a PUBREL with id 0, say) would be a fault too.
      char buf[64];
      timeval tv{0, 300000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Counts all that the client sends after the bad packet. The loop ends when the client
      // closes the connection or when 300 ms pass without a byte.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received += static_cast<size_t>(n);
    }));
    // Taken before the client exists. A growth of less than 8 MiB afterwards shows that neither
    // the 16 MiB nor the 256 MiB that were announced have been filled in memory.
    const size_t before = ResidentBytes();
    Options o = Local(peer.port());
    o.auto_reconnect = false;
    Lost lost;
    Client::Handlers h;
    h.lost = lost.Handler();
    Client cli(o, h);
    ASSERT_FALSE(cli.Connect(base::Context::Background()));
    base::Error cause = lost.WaitFirst(5s);
    EXPECT_EQ(cause.Text(), c.cause);
    EXPECT_FALSE(cli.IsConnected());
    EXPECT_LT(ResidentBytes(), before + (8 << 20)) << "the announced length was allocated";
    EXPECT_EQ(received, 0u);
    done = true;
  }
}

TEST(MqttClientFailures, AnnouncedLengthIsNotAllocatedBeforeItsBytesCome) {
  // 15 MiB announced (under the maximum), 1000 bytes of it sent: the client holds what came.
  std::atomic<bool> done{false}, sent{false};
  FakeBroker peer(AcceptThen(done, [&](int fd) {
    std::vector<uint8_t> head = {0x30};
    // Writes the length of a 15 MiB body, but only the topic field and 1000 bytes of payload
    // follow. The packet is valid so far and merely incomplete, so the client has to keep the
    // connection and wait.
    packet::PutRemainingLength(head, 15 << 20);
    head.insert(head.end(), {0, 1, 't'});
    head.resize(head.size() + 1000, 'x');
    SendAll(fd, head);
    sent = true;
  }));
  Options o = Local(peer.port());
  o.auto_reconnect = false;
  Client cli(o, {});
  const size_t before = ResidentBytes();
  ASSERT_FALSE(cli.Connect(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return sent.load(); }));
  // `sent` says that the bytes have left the peer; the pause gives the client time to read them
  // and to size its buffer.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cli.IsConnected());
  // 64 KiB is the client's usual read block. Holding no more than that shows that the buffer grows
  // with what has arrived and not with what was announced.
  EXPECT_LE(cli.ReadBufferBytes(), 64u << 10);
  EXPECT_LT(ResidentBytes(), before + (8 << 20));
  done = true;
}

TEST_F(MqttClientTest, ReadBufferGrowsForALargeMessageAndShrinksAfter) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"big", 0}}, 5s).ok());
  const std::string big(3 << 20, 'b');
  ASSERT_FALSE(c.Publish("big", Bytes(big), 1, false, 10s));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0]->payload.size(), big.size());
  // The buffer's size is checked only after another, small message has come through, which gives
  // the client the chance to return from the 3 MiB size to its usual block.
  ASSERT_FALSE(c.Publish("big", Bytes("small"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(c.ReadBufferBytes(), 64u << 10);
}

TEST(MqttClientFailures, PeerThatStopsReadingWhileTheReaderAcknowledges) {
  // QoS 1 publications as fast as the client reads them, and no PUBACK ever read: once the
  // acknowledgements fill the socket, one cannot go out and the connection must end (an
  // acknowledgement dropped would hold the broker's in-flight window for good).
  std::atomic<bool> done{false};
  FakeBroker peer(AcceptThen(done,
                             [&](int fd) {
                               // The publications are built once, 7 bytes each with ids from 1 to
                               // 10000, and the 70000 bytes are then sent over and over. Id 0 is
                               // left out because the client would refuse it as malformed.
                               std::vector<uint8_t> batch;
                               for (uint16_t id = 1; id <= 10000; ++id) {
                                 batch.insert(batch.end(),
                                              {0x32, 5, 0, 1, 't', static_cast<uint8_t>(id >> 8),
                                               static_cast<uint8_t>(id & 0xff)});
                               }
                               // The position in the batch survives a partial send, so the next
                               // one goes on in the middle of a packet if need be. The modulo
                               // leads from the end back to the start, and the stream remains a
                               // row of whole packets.
                               size_t at = 0;
                               while (!done) {
                                 // MSG_DONTWAIT keeps the thread out of a blocking send, in which
                                 // it could not notice `done` once the client has stopped reading.
                                 ssize_t n = ::send(fd, batch.data() + at, batch.size() - at,
                                                    MSG_NOSIGNAL | MSG_DONTWAIT);
                                 if (n > 0) {
                                   at = (at + static_cast<size_t>(n)) % batch.size();
                                 } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                                   break;
                                 } else {
                                   std::this_thread::sleep_for(1ms);
                                 }
                               }
                             }),
                  {.receive_buffer = 4096});
  Options o = Local(peer.port());
  o.auto_reconnect = false;
  // Shortens the wait for a blocked write, so the loss comes soon after the acknowledgements have
  // filled the sockets.
  o.answer_timeout = 500ms;
  Lost lost;
  Client::Handlers h;
  h.lost = lost.Handler();
  Client cli(o, h);
  ASSERT_FALSE(cli.Connect(base::Context::Background()));
  base::Error cause = lost.WaitFirst(30s);
  EXPECT_EQ(cause.Text(), "mqtt: write timeout");
  EXPECT_EQ(sdk::conn::mqttc::KindOf(cause), ErrorKind::kTimeout);
  EXPECT_FALSE(cli.IsConnected());
  done = true;
}

// A write of many publications that the peer stops taking midway: those the socket took
// whole are sent (and arrive whole, in order), the one it stopped in has the write's error,
// and each after it fails as a separate Publish on the ended connection would.
TEST(MqttClientFailures, PublishManyThatStopsMidwayIsReportedPerMessage) {
  std::atomic<bool> done{false};
  std::string received;  // written by the peer's thread, read after it ended
  {
    auto peer = std::make_unique<FakeBroker>(
        AcceptThen(done,
                   [&](int fd) {
                     while (!done) std::this_thread::sleep_for(10ms);  // stops reading
                     // Reached only after the test has set `done`, when the client's write has
                     // long ended. The loop below then collects what the sockets still hold until
                     // 300 ms pass in silence.
                     timeval tv{0, 300000};
                     setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                     char buf[1 << 16];
                     for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                       received.append(buf, static_cast<size_t>(n));
                   }),
        FakeBroker::Settings{.receive_buffer = 4096});
    Options o = Local(peer->port());
    o.auto_reconnect = false;
    Client c(o, {});
    ASSERT_FALSE(c.Connect(base::Context::Background()));
    std::vector<std::string> bodies;
    for (int i = 0; i < 1000; ++i) {
      // 1000 bodies of 20000 bytes make 20 MB, which is meant to be far more than the sockets hold
      // while the peer does not read. The number at the start tells the bodies apart, since the
      // letters repeat every 26.
      std::string b(20000, static_cast<char>('a' + i % 26));
      b.replace(0, std::to_string(i).size(), std::to_string(i));
      bodies.push_back(std::move(b));
    }
    std::vector<Client::Outgoing> msgs;
    for (const auto& b : bodies) msgs.push_back({"big", Bytes(b)});
    const std::vector<base::Error> errs = c.PublishMany(msgs, 300ms);
    ASSERT_EQ(errs.size(), msgs.size());
    size_t sent = 0;
    while (sent < errs.size() && !errs[sent]) ++sent;
    // At least one message has to fail and at least one has to go through; otherwise the write did
    // not stop in the middle and the checks below would prove nothing.
    ASSERT_LT(sent, errs.size()) << "the peer never held the client back";
    ASSERT_GT(sent, 0u) << "the socket took no publication whole";
    // The write ends the connection when it runs out of time. The message it stopped in therefore
    // gets the time-out, and those after it find no connection.
    EXPECT_EQ(errs[sent].Text(), "mqtt: write timeout");
    for (size_t i = sent + 1; i < errs.size(); ++i) {
      ASSERT_TRUE(errs[i]) << i;
      EXPECT_EQ(errs[i].Text(), "mqtt: not connected") << i;
    }
    EXPECT_FALSE(c.IsConnected());
    // Lets the peer begin to read. This must come after PublishMany has returned, or the peer
    // would make room and the write might not stop at all.
    done = true;
    peer.reset();
    std::vector<std::string> got;
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(received.data()),
                                  received.size());
    while (!data.empty()) {
      packet::Frame f;
      if (packet::ReadFrame(data, f) != packet::FrameStatus::kComplete || f.total() > data.size())
        break;  // the publication the write stopped in
      ASSERT_EQ(f.header >> 4, packet::kPublish) << "lost framing after " << got.size();
      auto v = packet::ParsePublish(f.header, data.subspan(f.body_offset, f.body_length));
      ASSERT_TRUE(v.has_value());
      got.emplace_back(reinterpret_cast<const char*>(v->payload.data()), v->payload.size());
      data = data.subspan(f.total());
    }
    // What arrived whole is exactly what was reported as sent: the message with the time-out was
    // cut, and none of the later ones reached the socket.
    ASSERT_EQ(got.size(), sent);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == bodies[i]) << i;
  }
}

TEST(MqttClientFailures, KeepAliveNoticesABrokerThatNeverAnswers) {
  // Silent otherwise, one case idle and one publishing QoS 0 steadily: writes keep the
  // broker content but prove nothing about it, so PINGREQ goes out either way.
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "steady writer" : "idle");
    std::atomic<bool> done{false};
    std::atomic<size_t> pings{0};
    FakeBroker peer(AcceptThen(done, [&](int fd) {
      uint8_t buf[4096];
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (!done) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        // Every packet the client sends here is two bytes: PINGREQ is 0xc0 0x00.
        for (ssize_t i = 0; i + 1 < n; i += 2) pings += buf[i] == 0xc0;
      }
    }));
    Options o = Local(peer.port());
    o.auto_reconnect = false;
    o.keep_alive = 1s;
    Lost lost;
    Client::Handlers h;
    h.lost = lost.Handler();
    Client cli(o, h);
    ASSERT_FALSE(cli.Connect(base::Context::Background()));
    std::atomic<bool> stop{false};
    // The thread is started in both cases, but in the idle one its loop ends at the first check.
    // It is declared after the client, so it is joined before the client it uses is destroyed.
    std::jthread writer([&] {
      while (writing && !stop && cli.IsConnected()) {
        (void)cli.Publish("w", {}, 0, false, 1s);
        std::this_thread::sleep_for(100ms);
      }
    });
    base::Error cause = lost.WaitFirst(5s);
    stop = true;
    EXPECT_EQ(cause.Text(), "pingresp not received, disconnecting");
    EXPECT_EQ(sdk::conn::mqttc::KindOf(cause), ErrorKind::kTimeout);
    EXPECT_GE(pings, 1u);
    done = true;
  }
}

TEST_F(MqttClientTest, HandlerHoldOfThreeKeepAlivesKeepsTheConnection) {
  std::atomic<int> losses{0};
  std::atomic<bool> held{false};
  Inbox inbox;
  Options o = Local(broker_.port());
  o.keep_alive = 1s;
  Client::Handlers h = OnMessage([&](MessagePtr m) {
    // exchange returns the old value, so the first message alone is held; the second passes
    // straight through and shows that the connection still works. During the 3.5 s the reading
    // thread cannot read a ping's answer, and the client must not take that for a silent broker.
    if (!held.exchange(true)) std::this_thread::sleep_for(3500ms);
    inbox.Add(std::move(m));
  });
  h.lost = [&](const base::Error&) { losses++; };
  Client slow(o, h);
  ASSERT_FALSE(slow.Connect(base::Context::Background()));
  ASSERT_TRUE(slow.Subscribe({{"hold", 1}}, 5s).ok());
  Client pub(Local(broker_.port()), {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  ASSERT_FALSE(pub.Publish("hold", Bytes("first"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(1, 10s));
  ASSERT_FALSE(pub.Publish("hold", Bytes("second"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(losses, 0);
  EXPECT_TRUE(slow.IsConnected());
}

TEST_F(MqttClientTest, InvalidTopicsAreRefusedAndTheConnectionStays) {
  Inbox inbox;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"ok", 1}}, 5s).ok());
  struct Case {
    std::string topic;
    std::string error;
  };
  // Some entries are the whole text and others just a part of it, so the check searches instead of
  // comparing. That also spares the table the 65536-byte topic inside its message.
  const std::vector<Case> publishes = {
      {"a/#",
       "mqtt: invalid topic \"a/#\": wildcards + and # are not allowed in a topic to publish to"},
      {"a/+/b",
       "mqtt: invalid topic \"a/+/b\": wildcards + and # are not allowed in a topic to publish to"},
      {"", "mqtt: invalid topic \"\": empty topic"},
      {"bad\xff", "is not valid UTF-8"},
      {std::string("a\0b", 3), "contains a NUL character"},
      {std::string(65536, 'l'), "topic of 65536 bytes is longer than 65535"},
  };
  for (const auto& p : publishes) {
    SCOPED_TRACE(p.topic.substr(0, 20));
    // Both levels are tried because QoS 1 also registers a packet id. The count of awaited answers
    // below shows that a refusal leaves none behind.
    for (uint8_t qos : {0, 1}) {
      base::Error err = c.Publish(p.topic, Bytes("x"), qos, false, 5s);
      EXPECT_NE(err.Text().find(p.error), std::string::npos) << err.Text();
      EXPECT_EQ(sdk::conn::mqttc::KindOf(err), ErrorKind::kInvalid);
    }
  }
  for (const std::string& f : {std::string("a/#/b"), std::string("a+"), std::string()}) {
    SCOPED_TRACE(f);
    // One invalid filter fails the whole call, although the first one is fine by itself.
    EXPECT_FALSE(c.Subscribe({{"fine", 0}, {f, 0}}, 5s).ok());
    EXPECT_TRUE(c.Unsubscribe({f}, 5s));
  }
  EXPECT_EQ(c.AwaitingAnswers(), 0);
  EXPECT_TRUE(c.IsConnected());
  // A publication that makes the round trip through the broker shows more than IsConnected alone:
  // the refused calls left nothing half-written in the stream.
  ASSERT_FALSE(c.Publish("ok", Bytes("still here"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0]->payload, "still here");
}

TEST(MqttClientFailures, SubackWithTheWrongNumberOfCodes) {
  std::atomic<bool> done{false};
  FakeBroker peer(AcceptThen(done, [&](int fd) {
    uint8_t sub[256];
    ssize_t n = ::recv(fd, sub, sizeof sub, 0);
    if (n >= 4) SendAll(fd, {0x90, 3, sub[2], sub[3], 0});  // one code for two filters
  }));
  Options o = Local(peer.port());
  o.auto_reconnect = false;
  Client c(o, {});
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  auto r = c.Subscribe({{"a", 0}, {"b", 0}}, 5s);
  // With fewer codes than filters it is unclear which filter a code belongs to, so the whole call
  // fails and the single code is not handed out.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "mqtt: SUBACK with 1 codes for 2 filters");
  done = true;
}

TEST(MqttClientFailures, PasswordWithoutUserName) {
  std::atomic<bool> done{false}, connected{false};
  FakeBroker peer(AcceptThen(done, [&](int) { connected = true; }));
  Options o = Local(peer.port());
  // MQTT 3.1.1 does not allow a password without a user name in CONNECT.
  o.password = "secret";
  Client c(o, {});
  EXPECT_EQ(c.Connect(base::Context::Background()).Text(), "mqtt: a password needs a user name");
  // The peer sets this flag once it has accepted a connection and read from it. It stays false
  // because the client refuses the options before it gets that far.
  EXPECT_FALSE(connected);
  done = true;
}

TEST(MqttClientFailures, BackoffGrowsWhenTheBrokerClosesRightAfterConnack) {
  std::atomic<int> accepted{0};
  FakeBroker peer(
      [&](int fd) {
        accepted++;
        ReadSome(fd);
        SendAll(fd, {0x20, 2, 0, 0});
      },
      {.repeat = true});
  Options o = Local(peer.port());
  o.min_retry = 100ms;
  o.max_retry = 6400ms;
  std::atomic<int> attempts{0};
  Client::Handlers h;
  h.reconnecting = [&] { attempts++; };
  Client c(o, h);
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  std::this_thread::sleep_for(3s);
  // Waits of at least 50, 100, 200, 400, 800 and 1600 ms: six attempts at most in 3 s. A
  // back-off that restarts on every CONNACK makes about thirty.
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 6);
  // The first connection is accepted without being an attempt to reconnect. That one extra makes
  // up for an attempt announced but not yet accepted when the two counters are read.
  EXPECT_GE(accepted, attempts.load());
}

TEST_F(MqttClientTest, CallsThatWaitFailAtOnceOnTheClientsOwnThread) {
  std::mutex mu;
  base::Error subscribe_err;
  std::atomic<bool> ran{false};
  std::chrono::steady_clock::duration took{};
  // The handler has to name the client, which does not exist yet when the handler is written, so
  // it captures the pointer and the client is put there afterwards.
  std::unique_ptr<Client> c;
  Client::Handlers h;
  h.connected = [&] {
    auto t0 = std::chrono::steady_clock::now();
    // This runs on the client's own thread, the one that would have to read the SUBACK. Waiting
    // there could not succeed, so the call must fail at once and not after its 5 s.
    auto r = c->Subscribe({{"x", 1}}, 5s);
    std::lock_guard lock(mu);
    took = std::chrono::steady_clock::now() - t0;
    subscribe_err = r.ok() ? base::Error() : r.error();
    ran = true;
  };
  c = std::make_unique<Client>(Local(broker_.port()), h);
  ASSERT_FALSE(c->Connect(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(sdk::conn::mqttc::KindOf(subscribe_err), ErrorKind::kInvalid) << subscribe_err.Text();
  // The call had a limit of 5 s, so less than 1 s shows that it was refused and did not wait its
  // time out.
  EXPECT_LT(took, 1s);
}

TEST_F(MqttClientTest, AHandlerMayDestroyItsClient) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> connect_returned{false};
  std::unique_ptr<Client> c;
  Client::Handlers h;
  // Waits until the test's thread has left Connect, because an object must not be destroyed while
  // another thread is still inside one of its methods.
  h.connected = [&c, &connect_returned, gone] {
    // reset() destroys the client and this closure with it, so the captured `gone` must not be
    // touched afterwards. The local copy keeps the flag alive for the store.
    auto flag = gone;  // the handler itself goes with the client
    while (!connect_returned) std::this_thread::sleep_for(1ms);
    c.reset();
    flag->store(true);
  };
  c = std::make_unique<Client>(Local(broker_.port()), h);
  base::Error err = c->Connect(base::Context::Background());
  connect_returned = true;
  ASSERT_FALSE(err);
  ASSERT_TRUE(Eventually([&] { return gone->load(); }));
  // Time for the thread that ran the handler to finish while the test is still running, so that a
  // use of the destroyed client would happen inside this test.
  std::this_thread::sleep_for(200ms);  // the thread ends by itself
}

// A resolver that answers only when the test opens its gate, with the loopback address. Its
// state is shared with the lookup threads, which may outlive a test that gave up on them.
struct HangingResolver {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  sdk::conn::mqttc::Resolver Resolver() const {
    return [state = state](const std::string&, const std::string& port, const addrinfo& hints,
                           addrinfo** res) {
      std::unique_lock lock(state->mu);
      // Counted before the wait, so Calls() includes lookups that are still hanging.
      state->calls++;
      state->cv.wait(lock, [&] { return state->open; });
      // The name asked for is ignored, while the port and the hints are passed on, so a made-up
      // host leads to the peer on the loopback address.
      return getaddrinfo("127.0.0.1", port.c_str(), &hints, res);
    };
  }
  void Open() {
    {
      std::lock_guard lock(state->mu);
      // The gate is not closed again: lookups that are waiting finish, and later ones pass without
      // a stop.
      state->open = true;
    }
    state->cv.notify_all();
  }
  int Calls() const {
    std::lock_guard lock(state->mu);
    return state->calls;
  }
};

TEST(MqttClientFailures, LookupThatHangsIsBoundedByTheTimeoutAndCancellation) {
  std::atomic<bool> done{false};
  FakeBroker peer(AcceptThen(done, [](int) {}));
  HangingResolver resolver;
  Options o = Local(peer.port());
  // The top-level domain .test is reserved. The name needs no entry anywhere, since the client's
  // own resolver answers for it.
  o.host = "broker.test";
  o.connect_timeout = 300ms;
  o.resolver = resolver.Resolver();
  Client c(o, {});

  // The connect time-out ends the wait for a lookup that does not answer.
  auto t0 = std::chrono::steady_clock::now();
  base::Error err = c.Connect(base::Context::Background());
  EXPECT_EQ(err.Text(), "dial tcp: lookup broker.test: i/o timeout");
  // The failure counts as one of name resolution although a time-out ended it: the kind follows
  // the step that failed.
  EXPECT_EQ(sdk::conn::mqttc::KindOf(err), ErrorKind::kDns);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // So does cancellation, well before the time-out; the lookup still running is waited for
  // again, not started a second time.
  Options patient = o;
  patient.connect_timeout = 30s;
  Client d(patient, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(d.Connect(ctx));
  // This client would wait 30 s for its lookup, so an end within 3 s comes from the cancellation
  // after 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(d.IsConnected());
  EXPECT_EQ(c.Connect(base::Context::Background()).Text(),
            "dial tcp: lookup broker.test: i/o timeout");
  // Connect has been called three times by now, twice on `c` and once on `d`. The second call on
  // `c` joined the lookup that its first call had left running.
  EXPECT_EQ(resolver.Calls(), 2);  // one per client

  // Once the resolver answers, the name leads to the broker.
  resolver.Open();
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  EXPECT_TRUE(c.IsConnected());
  done = true;
}

TEST_F(MqttClientTest, ReconnectBackoffStaysWithinItsBound) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  std::atomic<int> connects{0};
  Client::Handlers h;
  h.connected = [&] { connects++; };
  h.reconnecting = [&] {
    // The handler runs on a thread of the client's, and the test reads the times while that client
    // is still alive.
    std::lock_guard lock(mu);
    attempts.push_back(std::chrono::steady_clock::now());
  };
  Options o = Local(broker_.port());
  o.min_retry = 100ms;
  o.max_retry = 1s;
  Client c(o, h);
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  broker_.Stop();
  // Refused attempts: waits of 100, 200, 400, 800 ms, then of 1 s at most (unbounded, the
  // next ones would be 1.6 s and 3.2 s).
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return connects == 2; }, 10s));
  // Without a bound the wait in progress could last several seconds. With one of 1 s the next
  // attempt is due at most 1 s after the broker is back, and the remaining 500 ms are slack.
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1500ms);
  std::lock_guard lock(mu);
  ASSERT_GE(attempts.size(), 7u);
  // The first gaps belong to the growing waits up to 800 ms. From index 5 on each gap should come
  // from the full bound of 1 s, which gives 500 to 1000 ms plus some slack.
  for (size_t i = 5; i < attempts.size(); ++i) {
    const auto gap = attempts[i] - attempts[i - 1];
    // Drawn from the upper half of the bound; a refused dial takes next to nothing.
    EXPECT_GE(gap, 500ms) << i;
    EXPECT_LT(gap, 1300ms) << i;
  }
}

TEST(MqttClientFailures, AcknowledgementsWhenTakenLeaveInArrivalOrder) {
  // Three QoS 1 publications and one QoS 2: none is answered until taken, and the answers
  // leave in the order the publications came, whichever is taken first; one released
  // without a word is answered too.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint8_t, uint16_t>> answers;  // (type, id) as the peer read them
  std::atomic<bool> done{false};
  FakeBroker peer(AcceptThen(done, [&](int fd) {
    // Each publication has 6 body bytes: two of topic length, the topic, two of id and one of
    // payload. 0x32 marks QoS 1 and 0x34 QoS 2, and the ids run from 7 to 10.
    SendAll(fd, {0x32, 6, 0, 1, 't', 0, 7, 'a', 0x32, 6, 0, 1, 't', 0, 8,  'b',  //
                 0x32, 6, 0, 1, 't', 0, 9, 'c', 0x34, 6, 0, 1, 't', 0, 10, 'd'});
    uint8_t buf[4];
    // Each of the answers expected here is four bytes long, and recv may return fewer. `have`
    // counts the bytes collected so far, and an answer is recorded only when all four are there.
    size_t have = 0;
    while (!done) {
      ssize_t n = ::recv(fd, buf + have, sizeof buf - have, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      have += static_cast<size_t>(n);
      if (have < sizeof buf) continue;
      have = 0;
      {
        std::lock_guard lock(mu);
        // Byte 0 is the packet type with its flags, and bytes 2 and 3 are the id, high byte first:
        // 0 and 7 give 7. Byte 1 is the length and is skipped.
        answers.emplace_back(buf[0], static_cast<uint16_t>(buf[2] << 8 | buf[3]));
      }
      cv.notify_all();
    }
  }));
  // Used in both directions: true once `n` answers have come, and, where nothing may be sent, an
  // expected false after a short limit.
  auto answered = [&](size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return answers.size() >= n; });
  };
  Options o = Local(peer.port());
  o.auto_reconnect = false;
  o.ack_when_taken = true;
  Inbox inbox;
  Client c(o, OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(inbox.WaitFor(4));
  std::vector<MessagePtr> got;
  {
    std::lock_guard lock(inbox.mu);
    // Takes the messages out of the inbox, so the test holds them in one place. Releasing got[2]
    // below can then drop the last reference, which a copy left in the inbox would prevent.
    got.swap(inbox.got);
  }
  EXPECT_FALSE(answered(1, 300ms));
  sdk::conn::mqttc::Acknowledge(*got[1]);  // the second: due, but behind the first
  EXPECT_FALSE(answered(1, 300ms));
  // Taking the first message lets two answers go out, its own and that of the second, which had
  // been waiting behind it.
  sdk::conn::mqttc::Acknowledge(*got[0]);
  ASSERT_TRUE(answered(2, 5s));
  sdk::conn::mqttc::Acknowledge(*got[0]);  // once only
  got[2].reset();                          // released unread
  ASSERT_TRUE(answered(3, 5s));
  sdk::conn::mqttc::Acknowledge(*got[3]);
  ASSERT_TRUE(answered(4, 5s));
  // Four publications and four answers: the second Acknowledge of the first message must not have
  // produced a fifth.
  EXPECT_FALSE(answered(5, 200ms));
  std::lock_guard lock(mu);
  // 0x40 is PUBACK. The QoS 2 publication is answered with PUBREC, 0x50, the first step of its
  // longer exchange; the peer does not carry that exchange on.
  const std::vector<std::pair<uint8_t, uint16_t>> want = {
      {0x40, 7}, {0x40, 8}, {0x40, 9}, {0x50, 10}};
  EXPECT_EQ(answers, want);
  EXPECT_TRUE(c.IsConnected());
  done = true;
}

TEST_F(MqttClientTest, UntakenPublicationsHoldTheBrokersWindow) {
  // With acknowledgements left to the taker, mosquitto stops at its in-flight window (20)
  // while nothing is taken, and the reading thread stays free: a publication of the same
  // connection gets its answer meanwhile.
  Inbox inbox;
  Options o = Local(broker_.port());
  o.ack_when_taken = true;
  Client c(o, OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"w", 1}}, 5s).ok());
  Client pub(Local(broker_.port()), {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  const std::string body = "m";
  // All 100 entries view the same string, which must stay alive until the batch has been
  // published.
  std::vector<Client::Outgoing> msgs(100, {"w", Bytes(body)});
  base::Error err;
  // The broker acknowledges the publisher by itself, so the whole batch succeeds even though the
  // subscriber has not taken a single message.
  ASSERT_EQ(pub.PublishBatch(msgs, 10s, err), 100u) << err.Text();
  ASSERT_TRUE(inbox.WaitFor(20));
  std::this_thread::sleep_for(300ms);
  // Exactly 20: fewer would mean that the reader had stopped, and more that something had been
  // acknowledged without being taken.
  EXPECT_EQ(inbox.Size(), 20u);
  ASSERT_FALSE(c.Publish("elsewhere", Bytes("x"), 1, false, 5s));
  {
    std::lock_guard lock(inbox.mu);
    for (const auto& m : inbox.got) sdk::conn::mqttc::Acknowledge(*m);
  }
  // The 21st message shows that the acknowledgements opened the window again.
  ASSERT_TRUE(inbox.WaitFor(21));
}

// ---- idle connections park ------------------------------------------------------------------

// Reading threads of the process now, by their name.
long Readers() {
  // This counts the threads of the whole process, so tests take a figure first and compare against
  // it. They ask for at most that figure, not for equality, because a thread left by an earlier
  // test may end in the meantime.
  const auto names = testsupport::ThreadNames();
  return std::count(names.begin(), names.end(), "mqtt-read");
}

// Parks after a short idle period, so that the tests need no long waits.
Options Parking(int port) {
  Options o = Local(port);
  o.idle_park = 150ms;
  return o;
}

std::string ThisThreadName() {
  // Linux limits a thread name to 16 bytes including the final zero, so the buffer holds any name
  // there can be.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(MqttClientTest, IdleConnectionGivesItsThreadUpAndAPublicationBringsItBack) {
  const long before = Readers();
  Inbox inbox;
  std::mutex mu;
  std::vector<std::string> handler_threads;
  std::vector<size_t> read_blocks;  // what the woken connection reads into
  // The handler needs the client's address before the client is constructed. It is filled in
  // before Connect, and without a connection no message can call the handler.
  Client* sub_ptr = nullptr;
  Client sub(Parking(broker_.port()), OnMessage([&](MessagePtr m) {
               {
                 std::lock_guard lock(mu);
                 handler_threads.push_back(ThisThreadName());
                 read_blocks.push_back(sub_ptr->ReadBufferBytes());
               }
               inbox.Add(std::move(m));
             }));
  sub_ptr = &sub;
  Client pub(Parking(broker_.port()), {});
  ASSERT_FALSE(sub.Connect(base::Context::Background()));
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  ASSERT_TRUE(sub.Subscribe({{"wake/+", 1}}, 5s).ok());
  // Both clients must have given up their reading threads, since the count covers the whole
  // process.
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s)) << Readers() - before;
  const auto names = testsupport::ThreadNames();
  // One watching thread serves both parked connections.
  EXPECT_EQ(std::count(names.begin(), names.end(), "mqtt-watch"), 1);
  EXPECT_TRUE(sub.IsConnected());
  EXPECT_TRUE(pub.IsConnected());
  // A parked connection holds no read block either.
  EXPECT_EQ(sub.ReadBufferBytes(), 0u);

  // QoS 0 needs no reader on the publishing side; the subscriber's socket wakes it.
  ASSERT_FALSE(pub.Publish("wake/1", Bytes("hello"), 0, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0]->payload, "hello");
  // Both parked again: the PUBACK of a QoS 1 publication wakes the publisher.
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s)) << Readers() - before;
  ASSERT_FALSE(pub.Publish("wake/2", Bytes("again"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.got[1]->payload, "again");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handler_threads, (std::vector<std::string>{"mqtt-read", "mqtt-read"}));
    // Parked, the connection held 0 bytes; inside the handler it has its 64 KiB block again, both
    // times. The block is therefore given up and taken anew with each park.
    EXPECT_EQ(read_blocks, (std::vector<size_t>{64u << 10, 64u << 10}));
  }
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s)) << Readers() - before;
}

TEST_F(MqttClientTest, CallsThatWaitWorkFromOtherThreadsWhileParked) {
  const long before = Readers();
  Inbox inbox;
  Client* self = nullptr;
  std::atomic<bool> asked{false};
  base::Error in_handler;
  Client c(Parking(broker_.port()), OnMessage([&](MessagePtr m) {
             if (m->topic == "own/ask") {
               // Still refused on the reading thread after a wake-up: only it could read
               // the answer.
               auto r = self->Subscribe({{"x", 1}}, 5s);
               in_handler = r.ok() ? base::Error() : r.error();
               asked = true;
             }
             inbox.Add(std::move(m));
           }));
  self = &c;
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  // Called before each step, so that every call below starts from a parked connection and has to
  // bring a reading thread back before its answer can be read.
  const auto parked = [&] { return Eventually([&] { return Readers() <= before; }, 5s); };

  ASSERT_TRUE(parked());
  auto granted = c.Subscribe({{"own/#", 1}}, 5s);
  ASSERT_TRUE(granted.ok()) << granted.error().Text();
  EXPECT_EQ(*granted, (std::vector<uint8_t>{1}));

  ASSERT_TRUE(parked());
  ASSERT_FALSE(c.Publish("own/a", Bytes("one"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(1));

  ASSERT_TRUE(parked());
  const std::string two = "two", three = "three";
  std::vector<Client::Outgoing> batch = {{"own/b", Bytes(two)}, {"own/c", Bytes(three)}};
  base::Error err;
  // Both messages are acknowledged although no thread was reading when the batch began.
  EXPECT_EQ(c.PublishBatch(batch, 5s, err), 2u) << err.Text();
  ASSERT_TRUE(inbox.WaitFor(3));

  ASSERT_TRUE(parked());
  ASSERT_FALSE(c.Publish("own/ask", Bytes("?"), 0, false, 5s));
  // The flag is set after the result has been stored, so once it is seen `in_handler` may be read
  // without a lock.
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  EXPECT_EQ(sdk::conn::mqttc::KindOf(in_handler), ErrorKind::kInvalid) << in_handler.Text();

  ASSERT_TRUE(parked());
  EXPECT_FALSE(c.Unsubscribe({"own/#"}, 5s));
  EXPECT_EQ(c.AwaitingAnswers(), 0);
}

TEST(MqttClientFailures, KeepAliveNoticesABrokerThatNeverAnswersAParkedConnection) {
  const long before = Readers();
  std::atomic<bool> done{false};
  FakeBroker peer(AcceptThen(done, [&](int fd) {
    uint8_t buf[256];
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // recv returns 0 when the client closes and -1 when 100 ms pass without data, so the loop goes
    // on through silence. The peer takes the pings and leaves them unanswered.
    while (!done && ::recv(fd, buf, sizeof buf, 0) != 0) {
    }
  }));
  Options o = Parking(peer.port());
  o.auto_reconnect = false;
  o.keep_alive = 1s;
  Lost lost;
  Client::Handlers h;
  h.lost = lost.Handler();
  Client cli(o, h);
  ASSERT_FALSE(cli.Connect(base::Context::Background()));
  // Makes sure that the connection is parked before the missing answer is noticed; otherwise the
  // loss could be reported by a thread that was still reading.
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s));
  // The keep-alive thread ends the connection while no thread reads it: that wakes it, and
  // the loss is reported on a reading thread again.
  const base::Error cause = lost.WaitFirst(5s);
  EXPECT_EQ(cause.Text(), "pingresp not received, disconnecting");
  EXPECT_FALSE(cli.IsConnected());
  done = true;
}

TEST_F(MqttClientTest, ParkedConnectionsAreKeptAliveAndTheirPingsHoldNoThread) {
  const long before = Readers();
  constexpr int kClients = 4;
  std::atomic<int> losses{0};
  Options o = Parking(broker_.port());
  // The period matches the broker's limit of 1.5 s, so a ping that went missing while the
  // connection was parked would show as a loss.
  o.keep_alive = 1s;
  // Half a keep-alive period: a thread that stayed for it after each answer would be there
  // about half of the time.
  o.idle_park = 500ms;
  std::vector<std::unique_ptr<Client>> clients;
  ASSERT_NO_FATAL_FAILURE(ConnectCounted(o, "parked-", kClients, losses, clients));
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s));
  // Over three keep-alive periods every connection is pinged about three times, and each
  // answer wakes it.
  int samples = 0, with_reader = 0;
  const auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    ++samples;
    // Adds 1 when some reading thread beyond the baseline exists at this moment.
    with_reader += Readers() > before;
    std::this_thread::sleep_for(20ms);
  }
  // Fewer than one sample in five may see a reader. The loop takes at most about 175 samples, so
  // about 34 are allowed; readers that stayed for the whole idle period would appear in about
  // half.
  EXPECT_LT(with_reader * 5, samples) << with_reader << " of " << samples;
  // mosquitto closes a client silent for 1.5 keep-alive periods.
  for (const auto& c : clients) EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(losses, 0);
}

TEST(MqttClientTls, ParkedConnectionKeepsItsSessionAndWakesForRecords) {
  testsupport::TempDir d;
  testsupport::TlsFiles files;
  ASSERT_TRUE(testsupport::MakeTlsFiles(d.path(), files));
  testsupport::Mosquitto::Options mo;
  mo.listener_extra = files.MosquittoListener();
  testsupport::Mosquitto broker(mo);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const long before = Readers();
  Options o = Parking(broker.port());
  o.tls.enabled = true;
  o.tls.ca_file = files.ca_cert;
  o.tls.cert_file = files.client_cert;
  o.tls.key_file = files.client_key;
  Inbox inbox;
  Client sub(o, OnMessage([&](MessagePtr m) { inbox.Add(std::move(m)); }));
  ASSERT_FALSE(sub.Connect(base::Context::Background()));
  ASSERT_TRUE(sub.Subscribe({{"s", 1}}, 5s).ok());
  Options po = o;
  // The options are copied from the subscriber, so the id is changed to keep the broker from
  // taking the second connection for the first.
  po.client_id = "tls-publisher";
  Client pub(po, {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s));
  const std::string big(200000, 's');  // several TLS records
  // The socket wakes the subscriber for the first record, and it has to read on through all the
  // others before it may park again.
  ASSERT_FALSE(pub.Publish("s", Bytes(big), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0]->payload, big);
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s));
  // The client publishes to its own subscription from the parked state, so the same TLS session
  // must still serve for writing and for reading.
  ASSERT_FALSE(sub.Publish("s", Bytes("small"), 1, false, 5s));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.got[1]->payload, "small");
}

TEST_F(MqttClientTest, ParkedClientsMayBeDestroyedAtAnyPointOfTheirHandOver) {
  const long before = Readers();
  // Parked ones first: out of the watch before the destructor returns.
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      Options o = Parking(broker_.port());
      o.client_id = "gone-" + std::to_string(i);
      clients.push_back(std::make_unique<Client>(o, Client::Handlers{}));
      ASSERT_FALSE(clients.back()->Connect(base::Context::Background()));
    }
    // All four must be parked before the clear, so the destructors meet connections that no thread
    // reads.
    ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s));
    clients.clear();
  }
  // Then clients that park and wake over and over (a message comes a little after each
  // park), destroyed one by one while that goes on.
  constexpr int kClients = 8;
  // Declared before the clients, whose handlers count into it until they are destroyed.
  std::atomic<int> received{0};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    Options o = Local(broker_.port());
    // With 1 ms a client parks almost as soon as it has handled a message, so nearly every message
    // has to wake it again.
    o.idle_park = 1ms;
    o.client_id = "churn-" + std::to_string(i);
    clients.push_back(std::make_unique<Client>(o, OnMessage([&](MessagePtr) { received++; })));
    ASSERT_FALSE(clients.back()->Connect(base::Context::Background()));
    ASSERT_TRUE(clients.back()->Subscribe({{"churn", 0}}, 5s).ok());
  }
  Client pub(Local(broker_.port()), {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  std::atomic<bool> stop{false};
  std::jthread publisher([&] {
    // Bounded: the test's own steps end it much sooner.
    for (int i = 0; i < 200 && !stop; ++i) {
      (void)pub.Publish("churn", Bytes("m"), 0, false, 1s);
      // Waits of 95 to 147 ms between messages, against 37 ms between the destructions below: the
      // two do not run in step, so the destructors meet clients at different points of parking and
      // waking.
      std::this_thread::sleep_for(std::chrono::milliseconds(95 + 13 * (i % 5)));
    }
  });
  std::this_thread::sleep_for(1500ms);
  // More messages than clients were received, so at least one client has handled more than one and
  // the churn is under way before the first is destroyed.
  EXPECT_GT(received, kClients);
  for (auto& c : clients) {
    c.reset();
    std::this_thread::sleep_for(37ms);
  }
  stop = true;
  publisher.join();
  EXPECT_TRUE(Eventually([&] { return Readers() <= before + 1; }, 5s));  // the publisher's
}

TEST_F(MqttClientTest, AHandlerMayDestroyItsClientAfterAWakeUp) {
  const long before = Readers();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Client> c;
  // The pointer is captured by reference, as the client is created later, and the flag by value,
  // so it lives as long as anyone holds it.
  Client::Handlers h = OnMessage([&c, gone](MessagePtr) {
    auto flag = gone;  // the handler itself goes with the client
    c.reset();
    flag->store(true);
  });
  c = std::make_unique<Client>(Parking(broker_.port()), h);
  ASSERT_FALSE(c->Connect(base::Context::Background()));
  ASSERT_TRUE(c->Subscribe({{"bye", 0}}, 5s).ok());
  Client pub(Parking(broker_.port()), {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  // Both must be parked first: the message then arrives through a wake-up, and the handler
  // destroys the client on the thread that was brought back for it.
  ASSERT_TRUE(Eventually([&] { return Readers() <= before; }, 5s));
  ASSERT_FALSE(pub.Publish("bye", Bytes("now"), 0, false, 5s));
  ASSERT_TRUE(Eventually([&] { return gone->load(); }));
  // The thread that ran the handler ends by itself.
  EXPECT_TRUE(Eventually([&] { return Readers() <= before; }, 5s));
}

// ---- a host reading the connection -------------------------------------------------------------

// One thread that runs tasks and polls the sockets it watches: the shape of a host that reads
// connections where their messages are consumed.
class TestHost : public sdk::conn::mqttc::ReadHost {
 public:
  // The eventfd is nonblocking, so reading it when nobody has called Wake returns at once. The
  // thread is started in the body, when all members are ready, because its loop uses them from the
  // first round.
  TestHost() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // The order matters: the stop is requested before Wake, so the loop sees it as soon as poll
  // returns. The descriptor is closed after the join, since the loop polls and reads it until it
  // ends.
  ~TestHost() override {
    thread_.request_stop();
    Wake();
    thread_.join();
    ::close(wake_);
  }
  // A watch fires once: the loop removes it before it runs `ready`, and the client has to ask
  // again for the next read. Wake makes the loop build its poll list anew; without it the new
  // socket would go unnoticed until the current poll ended, which can take 1 s.
  uint64_t Watch(int fd, std::function<void()> ready) override {
    std::lock_guard lock(mu_);
    const uint64_t token = next_++;
    watches_[token] = {fd, std::move(ready)};
    Wake();
    return token;
  }
  // True means that the watch was still there and its callback will not run. False means that the
  // loop has already taken it, so the callback has run, is running or is about to, and the caller
  // must reckon with that.
  bool Cancel(uint64_t token) override {
    std::lock_guard lock(mu_);
    return watches_.erase(token) > 0;
  }
  bool OnHostThread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs `fn` on the host's thread and waits for it.
  void Run(std::function<void()> fn) {
    // Waits for the host's thread, so it must not be called on that thread: the task would stand
    // behind the caller for good. Because of the wait, the task may refer to locals of this call.
    std::promise<void> done;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([&] {
        fn();
        done.set_value();
      });
      Wake();
    }
    done.get_future().wait();
  }
  size_t Watched() {
    std::lock_guard lock(mu_);
    return watches_.size();
  }

 private:
  void Wake() {
    // Each write adds 1 to the eventfd's counter, which keeps it readable until the loop reads it.
    // A Wake that comes between two polls is therefore not lost.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      // The eventfd takes place 0, so the socket in fds[i] belongs to tokens[i - 1].
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      std::vector<uint64_t> tokens;
      {
        // The list is copied under the lock and polled without it; otherwise Watch and Cancel
        // would block for as long as no socket is ready.
        std::lock_guard lock(mu_);
        for (const auto& [token, w] : watches_) {
          fds.push_back({w.first, POLLIN, 0});
          tokens.push_back(token);
        }
      }
      // On a time-out or an interrupted poll the loop starts over and looks at the stop request
      // again.
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      uint64_t count = 0;
      // Sets the counter back to zero, so the next poll does not return at once for an old Wake.
      // If a socket ended the poll and not a Wake, there is nothing to read and the call returns
      // immediately.
      [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      std::vector<std::function<void()>> run;
      {
        std::lock_guard lock(mu_);
        run.swap(tasks_);
        for (size_t i = 1; i < fds.size(); ++i) {
          // Looked up again because the watch may have been cancelled during the poll. Tokens are
          // not used twice, so a new watch on the same descriptor number cannot be mistaken for
          // the old one.
          auto it = watches_.find(tokens[i - 1]);
          if (fds[i].revents == 0 || it == watches_.end()) continue;
          run.push_back(std::move(it->second.second));
          watches_.erase(it);
        }
      }
      // Run without the lock: a callback may call Watch or Cancel, which take the same mutex and
      // would wait for themselves. Tasks from Run come first, then the sockets that were ready.
      for (auto& f : run) f();
    }
  }
  const int wake_;
  std::mutex mu_;
  std::map<uint64_t, std::pair<int, std::function<void()>>> watches_;  // guarded by mu_
  std::vector<std::function<void()>> tasks_;                           // guarded by mu_
  uint64_t next_ = 1;                                                  // guarded by mu_
  std::jthread thread_;
};

TEST_F(MqttClientTest, HostedConnectionIsReadOnTheHostsThreadAndCallsFromItStillWork) {
  const long before = Readers();
  auto host = std::make_shared<TestHost>();
  Inbox inbox;
  std::atomic<int> off_host{0};
  Client* self = nullptr;
  std::atomic<bool> asked{false}, ask_on_host{false};
  base::Error in_handler;
  Client c(Local(broker_.port()), OnMessage([&](MessagePtr m) {
             if (!host->OnHostThread()) off_host++;
             if (m->topic == "h/ask") {
               ask_on_host = host->OnHostThread();
               // A handler still may not wait: the host's thread is the reading one.
               auto r = self->Subscribe({{"x", 1}}, 5s);
               in_handler = r.ok() ? base::Error() : r.error();
               asked = true;
             }
             inbox.Add(std::move(m));
           }));
  self = &c;
  // Handed over before Connect, so the connection can go to the host once it is set up.
  c.HostReads(host);
  Client pub(Local(broker_.port()), {});
  ASSERT_FALSE(c.Connect(base::Context::Background()));
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  ASSERT_TRUE(c.Subscribe({{"h/#", 1}}, 5s).ok());
  // The host reads: the client keeps no thread of its own (the publisher keeps one).
  ASSERT_TRUE(Eventually([&] { return c.Hosted() && Readers() <= before + 1; }, 5s))
      << Readers() - before;
  for (int i = 0; i < 50; ++i) {
    // The level alternates between 0 and 1, and the order is still expected to hold across both.
    ASSERT_FALSE(pub.Publish("h/" + std::to_string(i), Bytes("m"), i % 2, false, 5s));
  }
  ASSERT_TRUE(inbox.WaitFor(50));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(inbox.got[i]->topic, "h/" + std::to_string(i));
  EXPECT_EQ(off_host, 0);

  // Calls that wait for the broker, made on the host's thread outside a handler: a thread of
  // the client's reads their answers meanwhile, then the host reads again.
  base::Error published;
  std::optional<base::Result<std::vector<uint8_t>>> granted;
  size_t batched = 0;
  base::Error batch_err;
  // The task occupies the host's thread until all three calls have returned, so the host itself
  // cannot read the answers they wait for.
  host->Run([&] {
    published = c.Publish("h/from-host", Bytes("q1"), 1, false, 5s);
    granted = c.Subscribe({{"other", 1}}, 5s);
    const std::string a = "a";
    std::vector<Client::Outgoing> batch = {{"h/batch", Bytes(a)}};
    batched = c.PublishBatch(batch, 5s, batch_err);
  });
  EXPECT_FALSE(published) << published.Text();
  ASSERT_TRUE(granted && granted->ok());
  EXPECT_EQ(**granted, (std::vector<uint8_t>{1}));
  EXPECT_EQ(batched, 1u) << batch_err.Text();
  // The 50 messages from the publisher plus the client's own h/from-host and h/batch, which its
  // filter h/# matches as well.
  ASSERT_TRUE(inbox.WaitFor(52));
  // The next message has to arrive through the host, since its handler records whether it ran
  // there. So the test first waits until the host reads again.
  ASSERT_TRUE(Eventually([&] { return c.Hosted(); }, 5s));
  ASSERT_FALSE(pub.Publish("h/ask", Bytes("?"), 0, false, 5s));
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  EXPECT_EQ(sdk::conn::mqttc::KindOf(in_handler), ErrorKind::kInvalid) << in_handler.Text();
  // Hosted again after the calls (their own two publications may have come while the
  // client's thread read).
  EXPECT_TRUE(ask_on_host);
  EXPECT_EQ(c.AwaitingAnswers(), 0);
}

// A connection that waits for its socket, parked in the watch or on its host: the broker's
// end wakes it, it is lost, reconnects, and waits the same way again.
TEST_F(MqttClientTest, WaitingConnectionWhoseBrokerDiesIsLostAndReconnects) {
  for (const bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "parked");
    const long before = Readers();
    auto host = std::make_shared<TestHost>();
    std::atomic<int> connects{0}, losses{0}, off_host{0};
    Inbox inbox;
    Client::Handlers h = OnMessage([&](MessagePtr m) {
      if (hosted && !host->OnHostThread()) off_host++;
      inbox.Add(std::move(m));
    });
    h.connected = [&] { connects++; };
    h.lost = [&](const base::Error&) { losses++; };
    Client c(hosted ? Local(broker_.port()) : Parking(broker_.port()), h);
    if (hosted) c.HostReads(host);
    // The waiting state shows differently in the two cases: a hosted client says so itself, while
    // a parked one is recognised by the process having no more reading threads than before.
    auto waiting = [&] { return hosted ? c.Hosted() : Readers() <= before; };
    ASSERT_FALSE(c.Connect(base::Context::Background()));
    // The waiting state must be reached before the broker stops, or a thread that was still
    // reading would notice the end and the wake-up would go untested.
    ASSERT_TRUE(Eventually([&] { return connects == 1 && waiting(); }, 5s));
    broker_.Stop();
    ASSERT_TRUE(Eventually([&] { return losses == 1; }, 2s));
    EXPECT_FALSE(c.IsConnected());
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_TRUE(Eventually([&] { return connects == 2 && c.IsConnected(); }, 20s));
    // The new connection starts without subscriptions, and the SUBACK has to be read on it, so
    // this also proves that it is being served.
    ASSERT_TRUE(c.Subscribe({{"back", 1}}, 5s).ok());
    ASSERT_TRUE(Eventually(waiting, 5s));
    ASSERT_FALSE(c.Publish("back", Bytes("again"), 1, false, 5s));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_TRUE(Eventually(waiting, 5s));
    EXPECT_EQ(off_host, 0);
    EXPECT_EQ(losses, 1);
  }
}

// Clients ended while their host reads them, between reads and inside a handler on the host's
// thread: nothing of theirs runs afterwards (the sanitizers watch), and the host is left
// watching nothing.
TEST_F(MqttClientTest, HostedClientsMayBeDestroyedAtAnyPoint) {
  auto host = std::make_shared<TestHost>();
  Client pub(Local(broker_.port()), {});
  ASSERT_FALSE(pub.Connect(base::Context::Background()));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      (void)pub.Publish("d/x", Bytes("payload"), 0, false, 5s);
      // A message about every 100 microseconds or a little slower, so the host has something to
      // read for a client at nearly any moment in which it may be destroyed.
      std::this_thread::sleep_for(100us);
    }
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> got{0};
    auto c = std::make_unique<Client>(Local(broker_.port()), OnMessage([&](MessagePtr) { got++; }));
    c->HostReads(host);
    ASSERT_FALSE(c->Connect(base::Context::Background()));
    ASSERT_TRUE(c->Subscribe({{"d/#", 0}}, 5s).ok());
    // Even rounds destroy the client right after Subscribe. Odd ones first wait for more messages
    // than the round's number, 2 in round 1 and 20 in round 19, so the end comes at different
    // points of the flow.
    if (round % 2 == 1) {
      ASSERT_TRUE(Eventually([&] { return got > round; }, 5s));
    }
    c.reset();
  }
  // One destroyed by its own handler on the host's thread, once this thread's Subscribe has
  // returned: the round that reads the answer may go on to a message before the call is done
  // with the client, and no object may be destroyed under a call of another thread.
  std::atomic<bool> subscribed{false};  // outlives the client, whose handler reads it
  std::unique_ptr<Client> c;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  c = std::make_unique<Client>(Local(broker_.port()),
                               OnMessage([&c, &subscribed, gone](MessagePtr) {
                                 if (!subscribed.load()) return;
                                 // The captures go away together with the client, so the flag is
                                 // copied to the stack before reset().
                                 auto flag = gone;
                                 c.reset();
                                 flag->store(true);
                               }));
  c->HostReads(host);
  ASSERT_FALSE(c->Connect(base::Context::Background()));
  ASSERT_TRUE(c->Subscribe({{"d/#", 0}}, 5s).ok());
  subscribed = true;
  ASSERT_TRUE(Eventually([&] { return gone->load(); }));
  flooding = false;
  // Joined before the function ends: `pub` and `flooding` are used by this thread, and a
  // std::thread that is still joinable when destroyed terminates the process.
  flood.join();
  // Polled, because the flag was set from inside the handler and the host's thread may still be on
  // its way out of that callback.
  EXPECT_TRUE(Eventually([&] { return host->Watched() == 0; }, 5s)) << host->Watched();
}

}  // namespace
