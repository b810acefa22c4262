// The bus spool over the RabbitMQ client and a rabbitmq-server node: publisher confirms, and the
// connection closed by the broker in the middle (the client dials again for the spool).
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/process.h"
#include "tests/support/rabbitmq.h"

namespace {

using namespace std::chrono_literals;

// A plain librabbitmq connection of the test: declares a queue that outlives every
// connection, and reads it back.
class RawRabbit {
 public:
  // The && chain stops at the first step that fails, so ok_ is true only when the socket, the
  // login and channel 1 all came up. The other methods send everything on channel 1 and rely on it
  // being open.
  explicit RawRabbit(int port) : c_(amqp_new_connection()) {
    amqp_socket_t* s = amqp_tcp_socket_new(c_);
    ok_ = s && amqp_socket_open(s, "127.0.0.1", port) == AMQP_STATUS_OK &&
          amqp_login(c_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL &&
          amqp_channel_open(c_, 1) && amqp_get_rpc_reply(c_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  // The close ends the connection with the broker; the destroy then frees the connection state
  // together with the socket made for it.
  ~RawRabbit() {
    amqp_connection_close(c_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c_);
  }
  bool ok() const { return ok_; }

  // Exchange and queue are durable and not auto-delete, and the queue is not exclusive, so they
  // stay when this connection closes. Each reply is checked before the next request, because the
  // broker closes the channel on a refused one.
  bool Declare(const std::string& exchange, const std::string& queue, const std::string& key) {
    amqp_exchange_declare(c_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"),
                          0, 1, 0, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(c_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_declare(c_, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(c_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_bind(c_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return amqp_get_rpc_reply(c_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  // Every message the queue holds, in its order.
  std::vector<std::string> Drain(const std::string& queue) {
    std::vector<std::string> out;
    for (;;) {
      // The last argument means no acknowledgement: the broker removes a message as it hands it
      // out, so a second Drain would not see it again.
      amqp_rpc_reply_t r = amqp_basic_get(c_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      // An empty queue also gives a normal reply, with another method id, so the id is what ends
      // the loop.
      if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) break;
      amqp_message_t msg;
      // The content follows the get reply on the same channel and has to be read before the next
      // get.
      if (amqp_read_message(c_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      // The body is not null-terminated, so it is copied by length, and before the message is
      // destroyed.
      out.emplace_back(static_cast<const char*>(msg.body.bytes), msg.body.len);
      amqp_destroy_message(&msg);
    }
    return out;
  }

 private:
  amqp_connection_state_t c_;
  bool ok_ = false;
};

TEST(SpoolRabbitTest, ConfirmedInOrderAcrossAClosedConnection) {
  testsupport::RabbitMQ broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  {
    // The queue has to be bound before the first publish, since an exchange drops messages that no
    // binding matches.
    RawRabbit setup(broker.port());
    ASSERT_TRUE(setup.ok());
    ASSERT_TRUE(setup.Declare("spool.ex", "spool.q", "data.#"));
  }
  testsupport::TempDir dir;
  sdk::conn::mq::Config c;
  c.Type = "rabbit";
  c.Rabbit.Host = "127.0.0.1";
  c.Rabbit.Port = broker.port();
  c.Rabbit.Username = "guest";
  c.Rabbit.Password = "guest";
  c.Rabbit.Exchange = "spool.ex";
  c.Spool.Enable = true;
  c.Spool.Path = dir.path();
  auto client = sdk::conn::mq::NewMQ(c);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto& spooled = base::metrics::GetGauge("bus_spool_messages", "");

  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) {
    if (i == kCount / 2) {
      // The broker drops the publishing connection; the spool keeps what follows.
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(broker.Ctl({"close_all_connections", "test"}), 0);
    }
    ASSERT_FALSE(client->mq->Publish(base::Context::Background(), {"data", "p", "t", "d1"},
                                     std::to_string(i)));
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The gauge follows the spool with a delay; without this pause an early 0 could pass for a
  // drained spool.
  std::this_thread::sleep_for(300ms);
  while (spooled.Value() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends at the deadline, so the value is checked again.
  ASSERT_EQ(spooled.Value(), 0);
  client->close();

  RawRabbit reader(broker.port());
  ASSERT_TRUE(reader.ok());
  auto bodies = reader.Drain("spool.q");
  int next = 0;
  for (const auto& b : bodies) {
    int v = std::stoi(b);
    if (v == next) ++next;
    // Repeats pass, gaps do not: 0, 1, 1, 2 ends with next at 3, while 0, 2 fails because 2 is
    // greater than next, which is 1.
    EXPECT_LE(v, next) << "message " << v << " before " << next;
  }
  EXPECT_EQ(next, kCount);
}

}  // namespace
