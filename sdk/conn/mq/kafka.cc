// Kafka bus client on librdkafka.
//
// The protocol client is one producer handle, connected (metadata fetched) when the client
// is made; every subscription has a consumer handle of its own in the configured group.
#include <librdkafka/rdkafka.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/thread_name.h"
#include "logger/logger.h"
#include "sdk/conn/mq/bus_metrics.h"
#include "sdk/conn/mq/kafka_rules.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/conn/mq/topic.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct TopicConfDeleter {
  void operator()(rd_kafka_topic_conf_t* c) const { rd_kafka_topic_conf_destroy(c); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const {
    rd_kafka_topic_partition_list_destroy(l);
  }
};
struct GroupMetadataDeleter {
  void operator()(rd_kafka_consumer_group_metadata_t* m) const {
    rd_kafka_consumer_group_metadata_destroy(m);
  }
};
using Handle = std::unique_ptr<rd_kafka_t, HandleDeleter>;
using Conf = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using TopicConf = std::unique_ptr<rd_kafka_topic_conf_t, TopicConfDeleter>;
using Message = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;

base::Error KafkaError(rd_kafka_resp_err_t err) { return base::NewError(rd_kafka_err2str(err)); }

base::Error Set(rd_kafka_conf_t* conf, const char* key, const std::string& value) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, key, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    return base::NewError(errstr);
  }
  return {};
}

// Chooses partitions by the `Balancer` setting. librdkafka's own partitioners differ from
// the table (its murmur2 hashes the key; its fnv1a has no random choice for keyless
// messages), so every kind is ours.
struct Partitioner {
  enum class Kind { kHash, kCRC32, kReferenceHash, kRoundRobin };
  Kind kind = Kind::kHash;
  std::mutex mu;
  std::unordered_map<std::string, uint32_t> next;  // guarded by mu: round-robin per topic

  static int32_t Choose(const rd_kafka_topic_t* rkt, const void* keydata, size_t keylen,
                        int32_t count, void* rkt_opaque, void* /*msg_opaque*/) {
    auto* self = static_cast<Partitioner*>(rkt_opaque);
    std::string_view key(static_cast<const char*>(keydata), keydata ? keylen : 0);
    switch (self->kind) {
      case Kind::kRoundRobin: {
        std::lock_guard lock(self->mu);
        uint32_t& n = self->next[rd_kafka_topic_name(rkt)];
        return static_cast<int32_t>(n++ % static_cast<uint32_t>(count));
      }
      case Kind::kCRC32:
        return kafka::Crc32Partition(key, count);
      case Kind::kReferenceHash:
        if (!keydata) return Random(count);
        return kafka::ReferenceHashPartition(key, count);
      case Kind::kHash:
        break;
    }
    if (!keydata) return Random(count);
    return kafka::HashPartition(key, count);
  }

  static int32_t Random(int32_t count) {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<int32_t>(0, count - 1)(rng);
  }
};

// The delivery reports of one send: a single message (Publish) or the spool's batch. Each
// message's opaque points at its own Tag, so a report finds its slot.
struct Deliveries {
  struct Tag {
    Deliveries* set;
    size_t index;
  };
  explicit Deliveries(size_t n) : errs(n, RD_KAFKA_RESP_ERR_NO_ERROR) {
    tags.reserve(n);
    for (size_t i = 0; i < n; ++i) tags.push_back(Tag{this, i});
  }
  // Waits until the reports of all `produced` messages are in.
  void Wait(size_t produced) {
    std::unique_lock lock(mu);
    awaited = produced;
    cv.wait(lock, [&] { return reported >= produced; });
  }

  std::vector<Tag> tags;  // set in the constructor
  std::mutex mu;
  std::condition_variable cv;
  size_t reported = 0;                    // guarded by mu
  size_t awaited = SIZE_MAX;              // guarded by mu: set once all are produced
  std::vector<rd_kafka_resp_err_t> errs;  // guarded by mu, one per message
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
  auto* tag = static_cast<Deliveries::Tag*>(msg->_private);
  if (!tag) return;
  Deliveries& d = *tag->set;
  std::lock_guard lock(d.mu);
  d.errs[tag->index] = msg->err;
  // Only the report the sender waits for wakes it: not a wake-up per message of a batch.
  // Under the lock: once it sees the count, the sender may end `d`.
  if (++d.reported >= d.awaited) d.cv.notify_one();
}

// Errors that the same message would meet again on every try.
bool Permanent(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR_INVALID_MSG:
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
    case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:
      return true;
    default:
      return false;
  }
}

// The group generation of a consumer. librdkafka has no getter for it; its serialised group
// metadata starts with a magic text and the generation in host byte order.
int32_t GenerationOf(rd_kafka_t* rk) {
  std::unique_ptr<rd_kafka_consumer_group_metadata_t, GroupMetadataDeleter> md(
      rd_kafka_consumer_group_metadata(rk));
  if (!md) return -1;
  void* buf = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md.get(), &buf, &size)) {
    rd_kafka_error_destroy(e);
    return -1;
  }
  int32_t gen = -1;
  static constexpr std::string_view kMagic = "CGMDv2:";
  if (size >= kMagic.size() + sizeof gen &&
      std::string_view(static_cast<const char*>(buf), kMagic.size()) == kMagic) {
    std::memcpy(&gen, static_cast<const char*>(buf) + kMagic.size(), sizeof gen);
  }
  rd_kafka_mem_free(nullptr, buf);
  return gen;
}

class KafkaClient;

// The idempotent producer keeps the order with at most this many requests in flight.
constexpr int64_t kMaxIdempotentInFlight = 5;

// One Consume call: its consumer, the tasks around it and the first error handed over.
struct Subscription {
  std::vector<std::string> parts;
  std::string joined;
  int split = 0;
  Handler handler;
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<RE2> match;
  Handle consumer;
  bool in_generation = false;  // used only by the consume task (rebalance callback)

  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Error> errors;  // guarded by mu: the consumer's error queue
  bool handed = false;             // guarded by mu: the watcher takes only the first
  base::Error handed_err;          // guarded by mu
  base::DoneCallback wake;         // notifies cv when ctx ends

  std::atomic<bool> finished{false};
  std::jthread watcher, error_task, consume_task;

  // A second hand-over is dropped, so no task ever blocks on it.
  void Hand(base::Error err) {
    {
      std::lock_guard lock(mu);
      if (handed) return;
      handed = true;
      handed_err = std::move(err);
    }
    cv.notify_all();
  }
  void PushError(base::Error err) {
    {
      std::lock_guard lock(mu);
      errors.push_back(std::move(err));
    }
    cv.notify_all();
  }
};

// The message key: the topic parts after the first, or the topic itself when there are none.
std::string KeyOf(const std::vector<std::string>& parts) {
  if (parts.size() == 1) return parts.front();
  return JoinParts(std::vector<std::string>(parts.begin() + 1, parts.end()), "/");
}

class KafkaClient final : public MQ, public ConfirmedPublisher {
 public:
  KafkaClient(KafkaConfig config, bool ordered) : config_(std::move(config)), ordered_(ordered) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    closing_ = ctx;
    close_cancel_ = cancel;
  }
  ~KafkaClient() override { Close(); }

  base::Error Open() {
    Conf base;
    if (base::Error err = BaseConf(base)) return err;
    Conf producer(rd_kafka_conf_dup(base.get()));
    if (base::Error err = ProducerConf(producer.get())) return err;

    std::unique_lock lock(mu_);
    char errstr[512];
    Handle rk(rd_kafka_new(RD_KAFKA_PRODUCER, producer.get(), errstr, sizeof errstr));
    if (!rk) return base::Errorf("创建kafka客户端错误:%w", base::NewError(errstr));
    producer.release();  // owned by rk now
    // Connected means a broker answered: fetch the cluster's metadata once.
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk.get(), 0, nullptr, &md, 10000);
    // A broker that does not answer may come later; the spool, if enabled, waits for it.
    if (err)
      return base::Errorf("创建kafka客户端错误:%w",
                          base::WrapError(rd_kafka_err2str(err), ErrBusUnreachable()));
    rd_kafka_metadata_destroy(md);
    conf_ = std::move(base);
    producer_ = std::move(rk);
    rd_kafka_t* raw = producer_.get();
    poller_ = std::jthread([raw](std::stop_token st) {
      base::NameThisThread("kafka-poll");
      while (!st.stop_requested()) rd_kafka_poll(raw, 100);
    });
    return {};
  }

  void Close() {
    std::call_once(close_once_, [this] {
      {
        // A client that never connected has nothing to close.
        std::shared_lock lock(mu_);
        if (!producer_) return;
      }
      logger::Infof("关闭kafka客户端");
      close_cancel_();
      std::vector<std::shared_ptr<Subscription>> subs;
      {
        std::lock_guard lock(subs_mu_);
        subs.swap(subs_);
      }
      for (auto& s : subs) s->cancel();
      subs.clear();  // joins their tasks
      base::Error close_err;
      {
        std::shared_lock lock(mu_);
        if (producer_) {
          rd_kafka_resp_err_t err = rd_kafka_flush(producer_.get(), 10000);
          if (err) {
            close_err = KafkaError(err);
            // Releases publishers still waiting for a delivery report.
            rd_kafka_purge(producer_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
          }
        }
      }
      std::unique_lock lock(mu_);
      if (poller_.joinable()) {
        poller_.request_stop();
        poller_.join();
      }
      producer_.reset();
      if (close_err) logger::Errorf("关闭kafka客户端错误:%v", close_err);
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lock(cb_mu_);
    callbacks_.push_back(std::move(cb));
  }

  base::Error Publish(const base::Context&, const std::vector<std::string>& parts,
                      std::string_view body) override {
    if (parts.empty()) return base::NewError("topic为空");
    auto start = std::chrono::steady_clock::now();
    base::Error err = Send(parts.front(), KeyOf(parts), body);
    metrics_.Record(start, err);
    return err;
  }

  // The spool's path: the whole batch is produced at once, then its delivery reports are
  // awaited together. The order holds: a device's messages share a key, so a partition, and
  // librdkafka sends a partition's messages in the order they were produced.
  Confirmed PublishConfirmed(std::span<const Outgoing> batch) override {
    const auto start = std::chrono::steady_clock::now();
    Confirmed c;
    std::shared_lock lock(mu_);
    if (!producer_) {
      c.err = base::NewError("客户端为空");
      return c;
    }
    Deliveries d(batch.size());
    size_t produced = 0;
    // Why the messages after the produced ones were not, if any are left.
    base::Error stop;
    bool stop_refused = false;
    for (; produced < batch.size(); ++produced) {
      const Outgoing& m = batch[produced];
      if (m.parts.empty()) {
        stop = base::NewError("topic为空");
        stop_refused = true;
        break;
      }
      if (rd_kafka_resp_err_t err =
              Produce(m.parts.front(), KeyOf(m.parts), m.body, &d.tags[produced])) {
        // A full local queue only means the rest waits for the next batch.
        stop = base::Errorf("发送消息错误:%w", KafkaError(err));
        stop_refused = Permanent(err);
        break;
      }
    }
    if (produced > 0) d.Wait(produced);
    std::lock_guard dl(d.mu);
    while (c.count < produced && d.errs[c.count] == RD_KAFKA_RESP_ERR_NO_ERROR) ++c.count;
    for (size_t i = 0; i < c.count; ++i) metrics_.Record(start, {});
    if (c.count < produced) {
      c.err = base::Errorf("发送消息错误:%w", KafkaError(d.errs[c.count]));
      c.refused = Permanent(d.errs[c.count]);
    } else if (stop) {
      c.err = stop;
      c.refused = stop_refused;
    }
    if (c.err) metrics_.Record(start, c.err);
    return c;
  }

  base::Error Consume(const base::Context& ctx, const std::vector<std::string>& parts, int split,
                      Handler handler) override {
    if (parts.empty()) return base::NewError("topic为空");
    PruneFinished();
    auto sub = std::make_shared<Subscription>();
    sub->parts = parts;
    sub->joined = JoinParts(parts, "/");
    sub->split = split;
    sub->handler = std::move(handler);
    auto [child, cancel] = base::WithCancel(ctx);
    sub->ctx = child;
    sub->cancel = cancel;
    RE2::Options opts;
    opts.set_log_errors(false);
    sub->match = std::make_unique<RE2>(kafka::TopicPattern(sub->joined), opts);

    // The consumer is made before any task starts: a subscription that never existed has
    // nothing to report to the callbacks.
    if (base::Error err = NewConsumer(*sub)) {
      cancel();
      return base::Errorf("创建消费者错误:%w", err);
    }
    Subscription* s = sub.get();
    s->wake = s->ctx.OnDone([s] {
      { std::lock_guard lock(s->mu); }
      s->cv.notify_all();
    });
    s->watcher = std::jthread([this, s] { Watch(*s); });
    s->error_task = std::jthread([s] { ErrorTask(*s); });
    s->consume_task = std::jthread([s] { ConsumeTask(*s); });
    std::lock_guard lock(subs_mu_);
    subs_.push_back(std::move(sub));
    return {};
  }

  base::Error UnSubscription(const base::Context&, const std::vector<std::string>& parts) override {
    if (parts.empty()) return base::NewError("topic为空");
    return {};
  }

 private:
  base::Error BaseConf(Conf& out) {
    if (config_.Brokers.empty()) return base::NewError("kafka地址为空");
    kafka::Version version;
    if (!config_.Version.empty()) {
      auto v = kafka::ParseVersion(config_.Version);
      if (!v.ok()) return base::Errorf("解析kafka的version错误:%w", v.error());
      version = *v;
    } else {
      version = *kafka::ParseVersion(kafka::kDefaultVersion);
    }
    // Unset, the brokers tell their versions themselves; set below 0.11, they have no
    // idempotent producer.
    idempotent_broker_ = config_.Version.empty() || version.AtLeast(0, 11, 0);
    Conf conf(rd_kafka_conf_new());
    if (base::Error err = Set(conf.get(), "bootstrap.servers", JoinParts(config_.Brokers, ",")))
      return err;
    // Brokers from 0.10 on tell their protocol versions themselves; the configured version
    // is the fall-back when they do not answer. Older brokers do not know the request.
    if (base::Error err =
            Set(conf.get(), "api.version.request", version.AtLeast(0, 10, 0) ? "true" : "false"))
      return err;
    if (base::Error err = Set(conf.get(), "broker.version.fallback", version.Text())) return err;
    if (config_.MaxOpenRequests != 0) {
      if (base::Error err = Set(conf.get(), "max.in.flight.requests.per.connection",
                                std::to_string(config_.MaxOpenRequests)))
        return err;
    }
    if (!config_.ClientID.empty()) {
      if (base::Error err = Set(conf.get(), "client.id", config_.ClientID)) return err;
    }
    if (config_.Balancer == "CRC32Balancer") {
      partitioner_.kind = Partitioner::Kind::kCRC32;
    } else if (config_.Balancer == "ReferenceHash") {
      partitioner_.kind = Partitioner::Kind::kReferenceHash;
    } else if (config_.Balancer == "Murmur2Balancer") {
      partitioner_.kind = Partitioner::Kind::kRoundRobin;
    } else {
      partitioner_.kind = Partitioner::Kind::kHash;
    }
    out = std::move(conf);
    return {};
  }

  base::Error ProducerConf(rd_kafka_conf_t* conf) {
    rd_kafka_conf_set_dr_msg_cb(conf, &OnDelivery);
    // Every publish waits for its delivery: sending at once beats lingering for a batch.
    if (base::Error err = Set(conf, "linger.ms", "0")) return err;
    if (ordered_ && idempotent_broker_) {
      // A failed produce request is retried while later ones of the same partition may
      // already have been taken: only the idempotent producer keeps a partition's messages in
      // the order they were produced (and sends none twice) through such retries.
      if (base::Error err = Set(conf, "enable.idempotence", "true")) return err;
      if (config_.MaxOpenRequests > kMaxIdempotentInFlight) {
        logger::Warnf(
            "kafka MaxOpenRequests %d: at most %d with the bus spool, which keeps the "
            "order, uses %d",
            config_.MaxOpenRequests, kMaxIdempotentInFlight, kMaxIdempotentInFlight);
        if (base::Error err = Set(conf, "max.in.flight.requests.per.connection",
                                  std::to_string(kMaxIdempotentInFlight)))
          return err;
      }
    }
    TopicConf tconf(rd_kafka_topic_conf_new());
    rd_kafka_topic_conf_set_partitioner_cb(tconf.get(), &Partitioner::Choose);
    rd_kafka_topic_conf_set_opaque(tconf.get(), &partitioner_);
    rd_kafka_conf_set_default_topic_conf(conf, tconf.release());
    return {};
  }

  base::Error NewConsumer(Subscription& sub) {
    Conf conf;
    {
      std::shared_lock lock(mu_);
      if (!conf_) return base::NewError("客户端为空");
      conf.reset(rd_kafka_conf_dup(conf_.get()));
    }
    if (base::Error err = Set(conf.get(), "group.id", config_.GroupID)) return err;
    // Offsets are stored only after the handler saw the message (matched or not).
    if (base::Error err = Set(conf.get(), "enable.auto.offset.store", "false")) return err;
    if (base::Error err = Set(conf.get(), "auto.offset.reset", "latest")) return err;
    if (config_.AutoCommit) {
      if (base::Error err =
              Set(conf.get(), "enable.auto.commit", *config_.AutoCommit ? "true" : "false"))
        return err;
    }
    rd_kafka_conf_set_rebalance_cb(conf.get(), &OnRebalance);
    rd_kafka_conf_set_opaque(conf.get(), &sub);
    char errstr[512];
    Handle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
    if (!rk) return base::NewError(errstr);
    conf.release();
    rd_kafka_poll_set_consumer(rk.get());
    sub.consumer = std::move(rk);
    return {};
  }

  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                          rd_kafka_topic_partition_list_t* partitions, void* opaque) {
    auto* s = static_cast<Subscription*>(opaque);
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      rd_kafka_assign(rk, partitions);
      s->in_generation = true;
      char* member = rd_kafka_memberid(rk);
      logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", s->parts,
                    std::string(member ? member : ""), GenerationOf(rk));
      if (member) rd_kafka_mem_free(rk, member);
      return;
    }
    if (s->in_generation) {
      // A rebalance (or the end of the subscription) ends this generation.
      s->in_generation = false;
      char* member = rd_kafka_memberid(rk);
      logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", s->parts,
                    std::string(member ? member : ""), GenerationOf(rk));
      if (member) rd_kafka_mem_free(rk, member);
      s->cancel();
    }
    rd_kafka_assign(rk, nullptr);
  }

  static void ConsumeTask(Subscription& s) {
    const std::string& topic = s.parts.front();
    logger::Infof("订阅数据,topic:%s", topic);
    rd_kafka_t* rk = s.consumer.get();
    base::Error end_err;
    std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter> topics(
        rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
    if (rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, topics.get())) {
      end_err = KafkaError(err);
    } else {
      while (!s.ctx.Done()) {
        Message msg(rd_kafka_consumer_poll(rk, 200));
        if (!msg) continue;
        if (msg->err) {
          if (msg->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) s.PushError(KafkaError(msg->err));
          continue;
        }
        Deliver(s, *msg);
      }
    }
    if (rd_kafka_resp_err_t err = rd_kafka_consumer_close(rk); err && !end_err) {
      end_err = KafkaError(err);
    }
    if (end_err) {
      logger::Errorf("订阅数据,消费错误,topic:%s,错误:%v", topic, end_err);
      s.Hand(end_err);
    }
    s.cancel();
  }

  static void Deliver(Subscription& s, const rd_kafka_message_t& msg) {
    std::string full = rd_kafka_topic_name(msg.rkt);
    full += "/";
    if (msg.key) full.append(static_cast<const char*>(msg.key), msg.key_len);
    if (s.match->ok() && RE2::PartialMatch(full, *s.match)) {
      std::string body(msg.payload ? static_cast<const char*>(msg.payload) : "", msg.len);
      s.handler(full, SplitN(full, "/", s.split), body);
    }
    rd_kafka_offset_store(msg.rkt, msg.partition, msg.offset);
  }

  static void ErrorTask(Subscription& s) {
    const std::string& topic = s.parts.front();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.ctx.Done() || !s.errors.empty(); });
    if (!s.errors.empty()) {
      base::Error err = s.errors.front();
      s.errors.pop_front();
      lock.unlock();
      logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic, err);
      s.cancel();
      s.Hand(err);
      return;
    }
    lock.unlock();
    logger::Infof("订阅数据,上下文消费错误停止,topic:%s", topic);
  }

  void Watch(Subscription& s) {
    base::Error handed;
    bool got_error = false;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.ctx.Done() || s.handed; });
      if (s.handed) {
        got_error = true;
        handed = s.handed_err;
      }
    }
    if (got_error) {
      if (handed) logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", s.parts, handed);
    } else {
      logger::Infof("订阅数据,发起停止,topic:%+v", s.parts);
    }
    // A client being closed has no one left to tell.
    if (!closing_.WaitFor(1s)) {
      std::lock_guard lock(cb_mu_);
      logger::Infof("lost callback");
      for (const auto& cb : callbacks_) {
        if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
      }
    }
    if (!closing_.Done()) {
      std::lock_guard lock(cb_mu_);
      logger::Infof("connect callback");
      for (const auto& cb : callbacks_) {
        if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
      }
    }
    s.finished = true;
  }

  // Joins the tasks of subscriptions whose watcher is done.
  void PruneFinished() {
    std::vector<std::shared_ptr<Subscription>> done;
    {
      std::lock_guard lock(subs_mu_);
      std::erase_if(subs_, [&](const std::shared_ptr<Subscription>& s) {
        // A task of a subscription may itself be the caller (a handler or callback).
        auto me = std::this_thread::get_id();
        if (!s->finished || s->watcher.get_id() == me || s->error_task.get_id() == me ||
            s->consume_task.get_id() == me) {
          return false;
        }
        done.push_back(s);
        return true;
      });
    }
  }

  base::Error Send(const std::string& topic, const std::string& key, std::string_view body) {
    std::shared_lock lock(mu_);
    if (!producer_) return base::NewError("客户端为空");
    Deliveries d(1);
    if (rd_kafka_resp_err_t err = Produce(topic, key, body, &d.tags[0]))
      return base::Errorf("发送消息错误:%w", KafkaError(err));
    d.Wait(1);
    std::lock_guard dl(d.mu);
    if (d.errs[0]) return base::Errorf("发送消息错误:%w", KafkaError(d.errs[0]));
    return {};
  }

  // Under mu_ (shared), with a producer.
  rd_kafka_resp_err_t Produce(const std::string& topic, const std::string& key,
                              std::string_view body, Deliveries::Tag* tag) {
    // The configured Partition is not put on the message: the partitioner decides.
    return rd_kafka_producev(
        producer_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(body.data()), body.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(tag), RD_KAFKA_V_END);
  }

  const KafkaConfig config_;
  const bool ordered_;  // the bus spool's client: the idempotent producer
  const PublishMetrics metrics_ = PublishMetrics::For("kafka");
  Partitioner partitioner_;        // set by Open before the producer exists
  bool idempotent_broker_ = true;  // likewise

  std::shared_mutex mu_;
  Conf conf_;            // guarded by mu_: the shared part of every handle's configuration
  Handle producer_;      // guarded by mu_: the protocol client; null once closed
  std::jthread poller_;  // serves delivery reports; stopped under the write lock of mu_

  std::mutex cb_mu_;                                      // held while callbacks run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by cb_mu_

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;  // guarded by subs_mu_

  base::Context closing_;  // done once Close started
  base::CancelFunc close_cancel_;
  std::once_flag close_once_;
};

}  // namespace

base::Result<Client> NewKafkaClient(const KafkaConfig& config, bool ordered) {
  auto cli = std::make_shared<KafkaClient>(config, ordered);
  if (base::Error err = cli->Open()) return err;
  return Client{cli, [cli] { cli->Close(); }};
}

}  // namespace sdk::conn::mq
