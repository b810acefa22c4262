#include "sdk/conn/mq/bus_metrics.h"

#include <string>

namespace sdk::conn::mq {

PublishMetrics PublishMetrics::For(std::string_view bus) {
  base::metrics::Labels labels{{"bus", std::string(bus)}};
  return PublishMetrics{
      base::metrics::GetCounter("bus_messages_published_total",
                                "Messages the bus client published successfully.", labels),
      base::metrics::GetCounter("bus_publish_errors_total", "Publishes that failed.", labels),
      base::metrics::GetHistogram("bus_publish_latency_seconds",
                                  "Time from publish call to broker completion.", labels),
  };
}

}  // namespace sdk::conn::mq
