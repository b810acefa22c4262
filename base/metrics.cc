/*
 * Keeps one process-wide table of metric families by name, each holding its metrics by rendered
 * label text. A getter locks the table, finds or creates the family and the metric, and returns a
 * reference that the caller then updates through atomics, without the lock. Rendering takes the
 * same lock, so the maps cannot change under it, but updates may go on meanwhile and the printed
 * values need not belong to one instant.
 */
#include "base/metrics.h"

#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "base/format.h"

namespace base::metrics {
namespace {

struct Family {
  std::string help;
  std::string type;
  // Keyed by the rendered label set, so that the output is stable.
  std::map<std::string, std::unique_ptr<Counter>> counters;
  std::map<std::string, std::unique_ptr<Gauge>> gauges;
  std::map<std::string, std::unique_ptr<Histogram>> histograms;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Family, std::less<>> families;  // guarded by mu
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives as long as the references handed out
  return *r;
}

// Backslash, quote and newline would end the quoted value or the line early, so a"b becomes a\"b.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The result serves as map key and as output text. Pairs keep the caller's order, so the same
// labels in another order give a separate metric. Label names go in unescaped.
std::string RenderLabels(const Labels& labels, std::string_view extra = {}) {
  if (labels.empty() && extra.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += EscapeLabel(v);
    out += '"';
  }
  if (!extra.empty()) {
    if (!first) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

// The caller must hold r.mu. Help and type are stored only when the family is created; later calls
// do not change them.
Family& FamilyFor(Registry& r, std::string_view name, std::string_view help,
                  std::string_view type) {
  auto it = r.families.find(name);
  if (it == r.families.end()) {
    it = r.families.emplace(std::string(name), Family{}).first;
    it->second.help = std::string(help);
    it->second.type = std::string(type);
  }
  return it->second;
}

}  // namespace

// A value lands in the first bucket whose bound is not below it: 0.5 goes to index 9 and adds
// 500000000 to the nanosecond sum. Above 10 no bucket grows, only count and sum. Zero and negative
// values count in the first bucket but leave the unsigned sum alone.
void Histogram::Observe(double seconds) {
  for (size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  if (seconds > 0) {
    sum_ns_.fetch_add(static_cast<uint64_t>(seconds * 1e9), std::memory_order_relaxed);
  }
}

double Histogram::Sum() const {
  return static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
}

Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  auto& slot = FamilyFor(r, name, help, "counter").counters[RenderLabels(labels)];
  // A new key starts as a null pointer; an existing metric is returned with its value kept.
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  auto& slot = FamilyFor(r, name, help, "gauge").gauges[RenderLabels(labels)];
  if (!slot) slot = std::make_unique<Gauge>();
  return *slot;
}

Histogram& GetHistogram(std::string_view name, std::string_view help, const Labels& labels) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  auto& slot = FamilyFor(r, name, help, "histogram").histograms[RenderLabels(labels)];
  if (!slot) slot = std::make_unique<Histogram>();
  return *slot;
}

std::string RenderPrometheus() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  std::string out;
  for (const auto& [name, fam] : r.families) {
    out += "# HELP " + name + " " + fam.help + "\n";
    out += "# TYPE " + name + " " + fam.type + "\n";
    for (const auto& [labels, c] : fam.counters) {
      out += name + labels + " " + std::to_string(c->Value()) + "\n";
    }
    for (const auto& [labels, g] : fam.gauges) {
      out += name + labels + " " + std::to_string(g->Value()) + "\n";
    }
    for (const auto& [labels, h] : fam.histograms) {
      // Rebuild the label set with "le" appended.
      std::string inner = labels.empty() ? "" : labels.substr(1, labels.size() - 2);
      // Buckets are stored separately but printed as running totals: stored 2, 0, 3 print as 2, 2,
      // 5.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < Histogram::kBounds.size(); ++i) {
        cumulative += h->Bucket(i);
        std::string le = "le=\"" + ShortestFloat(Histogram::kBounds[i]) + "\"";
        out += name + "_bucket{" + (inner.empty() ? "" : inner + ",") + le + "} " +
               std::to_string(cumulative) + "\n";
      }
      // The total count stands here because values above the last bound are in no bucket.
      out += name + "_bucket{" + (inner.empty() ? "" : inner + ",") + "le=\"+Inf\"} " +
             std::to_string(h->Count()) + "\n";
      out += name + "_sum" + labels + " " + ShortestFloat(h->Sum()) + "\n";
      out += name + "_count" + labels + " " + std::to_string(h->Count()) + "\n";
    }
  }
  return out;
}

}  // namespace base::metrics
