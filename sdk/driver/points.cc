#include "sdk/driver/points.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/metrics.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "sdk/driver/convert/convert.h"
#include "sdk/utils/numberx/value.h"

namespace sdk::driver {
namespace {

namespace numberx = sdk::utils::numberx;
using convert::Decimal;

struct PointMetrics {
  base::metrics::Counter& sent = base::metrics::GetCounter(
      "driver_points_total", "Points handed to the bus, by outcome", {{"result", "sent"}});
  base::metrics::Counter& failed = base::metrics::GetCounter(
      "driver_points_total", "Points handed to the bus, by outcome", {{"result", "failed"}});
  base::metrics::Counter& dropped = base::metrics::GetCounter("driver_point_fields_dropped_total",
                                                              "Point fields left out as invalid");
};

PointMetrics& Metrics() {
  static PointMetrics m;
  return m;
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "hex__";
  out.reserve(5 + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Step 3 of a field: the decimal of a numeric value, or none for everything else.
// `invalid` is set for a float that is not a number or infinite.
std::optional<Decimal> NumericDecimal(const numberx::Value& v, bool& numeric, bool& invalid,
                                      double& as_float) {
  numeric = true;
  invalid = false;
  return std::visit(
      [&](const auto& x) -> std::optional<Decimal> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // Unsigned 64-bit values of 2^63 and more become negative: every integer takes
          // the signed 64-bit path here, the same bits that GetInt gives them.
          return Decimal::FromInt(static_cast<int64_t>(x));
        } else if constexpr (std::is_floating_point_v<T>) {
          as_float = static_cast<double>(x);
          if (!std::isfinite(x)) {
            invalid = true;
            return std::nullopt;
          }
          if constexpr (std::is_same_v<T, float>) {
            return Decimal::FromFloat32(x);
          } else {
            return Decimal::FromFloat64(x);
          }
        } else {
          numeric = false;
          return std::nullopt;
        }
      },
      v.storage());
}

}  // namespace

Points::Points(sdk::conn::mq::MQ& bus, const DeviceTableIndex& index, ValueCache& cache_value,
               Options options)
    : bus_(bus), index_(index), cache_value_(cache_value), options_(std::move(options)) {}

base::Result<std::string> Points::Check(const entity::Point& point) const {
  std::string table = point.Table;
  if (table.empty()) {
    auto found = LookupTable(index_, point.ID);
    if (!found.ok()) return found.error();
    table = std::move(*found);
  }
  if (point.ID.empty()) return base::NewError("设备id为空");
  if (point.Fields.empty()) return base::NewError("采集数据有空值");
  return table;
}

base::Error Points::WritePoints(const base::Context& ctx, const entity::Point& point) const {
  auto table = Check(point);
  if (!table.ok()) return table.error();
  std::string group = options_.group_id ? options_.group_id() : std::string();
  return report(ctx, *table, &group, point);
}

std::vector<base::Error> Points::WritePointsBatch(const base::Context& ctx,
                                                  std::span<const entity::Point> points) const {
  std::vector<base::Error> errs(points.size());
  std::vector<std::string> bodies;
  bodies.reserve(points.size());
  std::vector<sdk::conn::mq::Publication> pubs;
  pubs.reserve(points.size());
  std::vector<size_t> index;  // the point of each publication
  index.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const entity::Point& point = points[i];
    auto table = Check(point);
    if (!table.ok()) {
      errs[i] = table.error();
      continue;
    }
    std::string group = options_.group_id ? options_.group_id() : std::string();
    auto body = Body(ctx, *table, &group, point);
    if (!body.ok()) {
      errs[i] = body.error();
      continue;
    }
    bodies.push_back(std::move(*body));
    pubs.push_back({{"data", options_.project, std::move(*table), point.ID}, {}});
    index.push_back(i);
  }
  if (pubs.empty()) return errs;
  // The bodies are all in place now: no view into `bodies` moves any more.
  for (size_t k = 0; k < pubs.size(); ++k) pubs[k].body = bodies[k];
  auto [pub_ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.timeout);
  std::vector<base::Error> results = bus_.PublishMany(pub_ctx, pubs);
  cancel();
  for (size_t k = 0; k < pubs.size(); ++k) {
    base::Error err = k < results.size() ? std::move(results[k])
                                         : base::NewError("bus: no result for the publication");
    (err ? Metrics().failed : Metrics().sent).Inc();
    errs[index[k]] = std::move(err);
  }
  return errs;
}

namespace {

// The reported fields, in the order they were set; the JSON object wants them by key, the
// last value of a key winning, as a map assigned in that order would hold them.
using FieldList = std::vector<std::pair<std::string, numberx::Value>>;

void SortFields(FieldList& fields) {
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (fields.size() > 16) {
    std::stable_sort(fields.begin(), fields.end(), by_key);
  } else {
    // Stable insertion sort: most points have a handful of fields, for which
    // std::stable_sort would allocate a buffer.
    for (size_t i = 1; i < fields.size(); ++i) {
      for (size_t j = i; j > 0 && by_key(fields[j], fields[j - 1]); --j) {
        std::swap(fields[j], fields[j - 1]);
      }
    }
  }
  // Of a run of equal keys keep the last.
  size_t out = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
    if (out != i) fields[out] = std::move(fields[i]);
    ++out;
  }
  fields.resize(out);
}

// The body of the point: what json::Marshal makes of an entity::WritePoint holding these
// values, byte for byte, without building its map.
base::Result<std::string> PointBody(const entity::Point& point, int64_t unix_time,
                                    const FieldList& fields) {
  json::Writer w;
  w.Reserve(128 + fields.size() * 32);
  w.BeginObject();
  w.Key("id");
  w.String(point.ID);
  w.Key("cid");
  w.String(point.CID);
  w.Key("source");
  w.String("device");
  w.Key("fields");
  w.BeginObject();
  for (const auto& [key, value] : fields) {
    w.Key(key);
    json::WriteValue(w, value);
  }
  w.EndObject();
  w.Key("time");
  w.Int(unix_time);
  w.Key("fieldTypes");
  json::WriteValue(w, point.FieldTypes);
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

}  // namespace

base::Error Points::report(const base::Context& ctx, const std::string& table,
                           const std::string* group, const entity::Point& point) const {
  auto body = Body(ctx, table, group, point);
  if (!body.ok()) return body.error();
  // A fresh context: the caller's deadline does not bound the publish.
  auto [pub_ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.timeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  base::Error err = bus_.Publish(pub_ctx, {"data", options_.project, table, point.ID}, *body);
  (err ? Metrics().failed : Metrics().sent).Inc();
  return err;
}

base::Result<std::string> Points::Body(const base::Context& ctx, const std::string& table,
                                       const std::string* group, const entity::Point& point) const {
  // The log context and logger are made on first use: most points log nothing, and both
  // allocate (a logger also renders the context's fields).
  std::optional<base::Context> log_ctx_handle;
  auto log_ctx = [&]() -> const base::Context& {
    if (!log_ctx_handle) {
      if (group) {
        base::Context c = logger::NewTableContext(ctx, table);
        if (!group->empty()) c = logger::NewGroupContext(c, *group);
        log_ctx_handle = std::move(c);
      } else {
        log_ctx_handle = ctx;
      }
    }
    return *log_ctx_handle;
  };
  std::optional<logger::Logger> log_handle;
  auto log = [&]() -> const logger::Logger& {
    if (!log_handle) log_handle = logger::WithContext(log_ctx());
    return *log_handle;
  };
  const std::string& device = point.ID;
  FieldList fields;
  fields.reserve(point.Fields.size());
  const ValueCache::DeviceKey device_key(table, device);

  for (const entity::Field& field : point.Fields) {
    const std::string& tag_id = field.Tag.ID;
    if (!field.Value.has_value()) {
      log().Warnf("存数据点: 表=%s,设备=%s. 设备数据点值为空", table, device);
      Metrics().dropped.Inc();
      continue;
    }
    if (IsBlank(tag_id)) {
      log().Errorf("存数据点: 表=%s,设备=%s. 设备数据点标识为空", table, device);
      Metrics().dropped.Inc();
      continue;
    }
    if (const auto* bytes = field.Value.get_if<numberx::Bytes>()) {
      fields.emplace_back(tag_id, numberx::Value(HexText(bytes->data)));
      continue;
    }
    bool numeric = false, invalid = false;
    double as_float = 0;
    std::optional<Decimal> raw = NumericDecimal(field.Value, numeric, invalid, as_float);
    if (invalid) {
      log().Errorf("存数据点: 表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table, device,
                   tag_id, as_float);
      Metrics().dropped.Inc();
      continue;
    }
    if (!numeric) {
      auto converted = numberx::GetValueByType(numberx::FieldType(), field.Value);
      if (!converted.ok()) {
        logger::WithContext(logger::NewErrorContext(log_ctx(), converted.error()))
            .Errorf("存数据点: 表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", table, device,
                    tag_id);
        Metrics().dropped.Inc();
        continue;
      }
      fields.emplace_back(tag_id, std::move(*converted));
      continue;
    }

    const Decimal v = convert::Value(field.Tag, *raw);
    const entity::Range* range = field.Tag.Range ? &*field.Tag.Range : nullptr;
    convert::RangeResult r;
    std::optional<base::Result<numberx::Value>> reported;
    // The previous value is read and the new one kept in one step of the cache.
    cache_value_.Update(device_key.Tag(tag_id), [&](std::optional<double> prev) {
      std::optional<Decimal> p;
      if (prev) p = Decimal::FromFloat64(*prev);
      r = convert::Range(range, p, v);
      if (!r.new_value) return std::optional<double>();
      reported = numberx::GetValueByType(numberx::FieldType(), numberx::Value(*r.new_value));
      // A value beyond the float range cannot be reported and would come back as an
      // arbitrary finite number: it is not kept, so the older previous value stays.
      if (reported->ok() && r.is_save && std::isfinite(*r.new_value)) return r.new_value;
      return std::optional<double>();
    });

    if (reported) {
      if (!reported->ok()) {
        logger::WithContext(logger::NewErrorContext(log_ctx(), reported->error()))
            .Errorf("存数据点: 表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", table, device,
                    tag_id);
      } else {
        fields.emplace_back(tag_id, std::move(**reported));
      }
    }
    if (r.raw_value) {
      auto f = numberx::GetValueByType(numberx::FieldType(), numberx::Value(*r.raw_value));
      if (!f.ok()) {
        logger::WithContext(logger::NewErrorContext(log_ctx(), f.error()))
            .Errorf("存数据点: 表=%s,设备=%s,数据点=%s. 设备原始数据点转类型失败", table, device,
                    tag_id);
      } else {
        fields.emplace_back(tag_id + "__invalid", std::move(*f));
      }
    }
    if (!r.invalid_type.empty()) {
      fields.emplace_back(tag_id + "__invalid__type", numberx::Value(std::move(r.invalid_type)));
    }
  }

  if (fields.empty()) return base::NewError("数据点为空值");
  SortFields(fields);

  const int64_t unix_time = point.UnixTime != 0 ? point.UnixTime : NowMillis();
  auto body = PointBody(point, unix_time, fields);
  if (!body.ok()) {
    Metrics().failed.Inc();
    return body.error();
  }
  if (logger::DefaultEnabled(logger::Level::kDebug)) {
    log().Debugf("存数据点: 表=%s,设备=%s,数据=%s. 保存数据成功", table, device, *body);
  }
  return body;
}

}  // namespace sdk::driver
