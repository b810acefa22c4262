// librdkafka's in-process mock cluster for tests, and small helpers to look inside it.
//
//   testsupport::KafkaMock cluster;
//   ASSERT_TRUE(cluster.CreateTopic("data", 4));
//   config.Brokers = {cluster.bootstraps()};
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace testsupport {

class KafkaMock {
 public:
  explicit KafkaMock(int brokers = 1);
  ~KafkaMock();
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  bool ok() const { return cluster_ != nullptr; }
  // "127.0.0.1:port,..." of the mock brokers.
  std::string bootstraps() const;
  bool CreateTopic(const std::string& topic, int partitions);
  // Takes every broker of the cluster down (connections closed, new ones refused) or back up.
  bool SetBrokersUp(bool up);

  struct Record {
    int32_t partition = -1;
    int64_t offset = -1;
    std::string key;
    std::string value;
  };
  // Reads every partition of `topic` from the start until `count` records arrived or the
  // time ran out.
  std::vector<Record> Read(const std::string& topic, int partitions, size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The offset committed by `group` for the partition; -1 when none (or on failure).
  int64_t Committed(const std::string& group, const std::string& topic, int32_t partition) const;

 private:
  struct HandleDeleter {
    void operator()(rd_kafka_s* rk) const;
  };
  struct ClusterDeleter {
    void operator()(rd_kafka_mock_cluster_s* c) const;
  };
  // The cluster lives inside a handle of its own; the cluster must go first.
  std::unique_ptr<rd_kafka_s, HandleDeleter> owner_;
  std::unique_ptr<rd_kafka_mock_cluster_s, ClusterDeleter> cluster_;
};

}  // namespace testsupport
