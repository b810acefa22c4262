// Process-wide counters, gauges and histograms, rendered in the Prometheus text format by
// the diagnostics endpoint. Every data path updates its metric; lookups by name happen once
// (keep the returned reference), updates are lock-free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::metrics {

// Label pairs, e.g. {{"bus", "mqtt"}}.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations in seconds, in fixed buckets from 10 µs to 10 s.
class Histogram {
 public:
  static constexpr std::array<double, 13> kBounds = {1e-5, 5e-5, 1e-4, 5e-4, 1e-3, 5e-3, 0.01,
                                                     0.05, 0.1,  0.5,  1,    5,    10};
  void Observe(double seconds);
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const;
  uint64_t Bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size()> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_ns_{0};
};

// The metric with this name and labels, created on first use. References stay valid for the
// life of the process.
Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels = {});
Histogram& GetHistogram(std::string_view name, std::string_view help, const Labels& labels = {});

// All metrics in the Prometheus text exposition format.
std::string RenderPrometheus();

}  // namespace base::metrics
