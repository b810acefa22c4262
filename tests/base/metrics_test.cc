/*
 * Updates one counter, one gauge and one histogram through the shared registry, then looks for
 * their lines in the rendered Prometheus text.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

namespace {

TEST(MetricsTest, RendersPrometheusText) {
  auto& c = base::metrics::GetCounter("test_messages_total", "Messages.", {{"bus", "mqtt"}});
  c.Inc(3);
  // The same name and labels must give back the same object, or counts would split between copies.
  EXPECT_EQ(&c, &base::metrics::GetCounter("test_messages_total", "Messages.", {{"bus", "mqtt"}}));
  base::metrics::GetGauge("test_depth", "Depth.").Set(-2);
  base::metrics::GetHistogram("test_latency_seconds", "Latency.").Observe(0.002);
  std::string text = base::metrics::RenderPrometheus();
  EXPECT_NE(text.find("# TYPE test_messages_total counter\ntest_messages_total{bus=\"mqtt\"} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("test_depth -2\n"), std::string::npos);
  // Buckets are cumulative: 0.002 lies above 0.001, so that bucket stays 0, and the 0.005 one
  // counts it.
  EXPECT_NE(text.find("test_latency_seconds_bucket{le=\"0.001\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("test_latency_seconds_bucket{le=\"0.005\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("test_latency_seconds_count 1\n"), std::string::npos);
}

}  // namespace
