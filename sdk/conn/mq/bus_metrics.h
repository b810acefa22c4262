// Per-bus publish metrics, labelled with the bus kind ("mqtt", "rabbit", "kafka").
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/metrics.h"

namespace sdk::conn::mq {

struct PublishMetrics {
  base::metrics::Counter& published;
  base::metrics::Counter& errors;
  base::metrics::Histogram& latency;

  static PublishMetrics For(std::string_view bus);

  // Counts one publish that started at `start` and ended with `err`.
  void Record(std::chrono::steady_clock::time_point start, const base::Error& err) const {
    latency.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (err) {
      errors.Inc();
    } else {
      published.Inc();
    }
  }
};

}  // namespace sdk::conn::mq
