/*
 * Hosts librdkafka's mock cluster inside a producer handle and looks into it with short-lived
 * consumers, one per Read or Committed call, which connect through bootstraps() as other clients
 * do. When the handle or the cluster cannot be made, cluster_ stays null and the setup calls
 * return false.
 */
#include "tests/support/kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace testsupport {
namespace {

// Closes and destroys the consumer on every way out of a scope, early returns included. The null
// check covers a consumer that could not be created.
struct ConsumerHandle {
  rd_kafka_t* rk = nullptr;
  ~ConsumerHandle() {
    if (rk) {
      rd_kafka_consumer_close(rk);
      rd_kafka_destroy(rk);
    }
  }
};

rd_kafka_t* NewConsumer(const std::string& bootstraps, const std::string& group) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr);
  // Reading for a check must not move the group's offset, which Committed reports.
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  // rd_kafka_new takes over conf only when it succeeds; after a failure it is still ours to free.
  if (!rk) rd_kafka_conf_destroy(conf);
  return rk;
}

}  // namespace

void KafkaMock::HandleDeleter::operator()(rd_kafka_s* rk) const { rd_kafka_destroy(rk); }
void KafkaMock::ClusterDeleter::operator()(rd_kafka_mock_cluster_s* c) const {
  rd_kafka_mock_cluster_destroy(c);
}

KafkaMock::KafkaMock(int brokers) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return;
  }
  owner_.reset(rk);
  cluster_.reset(rd_kafka_mock_cluster_new(rk, brokers));
}

KafkaMock::~KafkaMock() {
  cluster_.reset();
  owner_.reset();
}

std::string KafkaMock::bootstraps() const {
  return cluster_ ? rd_kafka_mock_cluster_bootstraps(cluster_.get()) : "";
}

bool KafkaMock::SetBrokersUp(bool up) {
  if (!cluster_) return false;
  return (up ? rd_kafka_mock_broker_set_up(cluster_.get(), -1)
             : rd_kafka_mock_broker_set_down(cluster_.get(), -1)) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

// The replication factor is 1, so the default cluster of one broker is enough.
bool KafkaMock::CreateTopic(const std::string& topic, int partitions) {
  return cluster_ && rd_kafka_mock_topic_create(cluster_.get(), topic.c_str(), partitions, 1) ==
                         RD_KAFKA_RESP_ERR_NO_ERROR;
}

std::vector<KafkaMock::Record> KafkaMock::Read(const std::string& topic, int partitions,
                                               size_t count,
                                               std::chrono::milliseconds timeout) const {
  std::vector<Record> out;
  ConsumerHandle c{NewConsumer(bootstraps(), "testsupport-reader")};
  if (!c.rk) return out;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    // Explicit assignment from the beginning ignores what the group committed, so repeated reads
    // see the same records. With 4 partitions this adds 0 to 3.
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(c.rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Polls in slices of 100 ms so that the deadline is checked often. Error messages are dropped
    // without counting, and on time-out the caller gets fewer than `count` records.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(c.rk, 100);
    if (!m) continue;
    if (!m->err) {
      Record r;
      r.partition = m->partition;
      r.offset = m->offset;
      // Copied by length, so zero bytes survive; a null key or payload leaves the string empty.
      if (m->key) r.key.assign(static_cast<const char*>(m->key), m->key_len);
      if (m->payload) r.value.assign(static_cast<const char*>(m->payload), m->len);
      out.push_back(std::move(r));
    }
    rd_kafka_message_destroy(m);
  }
  return out;
}

int64_t KafkaMock::Committed(const std::string& group, const std::string& topic,
                             int32_t partition) const {
  ConsumerHandle c{NewConsumer(bootstraps(), group)};
  if (!c.rk) return -1;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  int64_t offset = -1;
  // The call can succeed while the partition carries its own error, so both are checked. It blocks
  // for at most 10 s.
  if (rd_kafka_committed(c.rk, list, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR && !list->elems[0].err) {
    offset = list->elems[0].offset;
  }
  rd_kafka_topic_partition_list_destroy(list);
  return offset;
}

}  // namespace testsupport
