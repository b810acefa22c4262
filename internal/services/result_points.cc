/*
 * Turns what a parse script returned into points ready to be written. Each result is matched to a
 * device, then the device's tags pick the values they name, and each picked value is converted by
 * its tag's data type. A result that matches no device is reported back to the caller, while one
 * that yields no usable field is dropped. Nothing is kept between calls.
 */
#include "internal/services/result_points.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"

namespace internal::services {

namespace entity = sdk::driver::entity;
namespace numberx = sdk::utils::numberx;

namespace {

numberx::Value FromJson(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return numberx::Value();
    case nlohmann::json::value_t::boolean:
      return numberx::Value(v.get<bool>());
    // Integers beyond 2^53 are rounded on the way: 9007199254740993 becomes 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Script numbers are doubles, whatever the JSON text looked like.
      return numberx::Value(v.get<double>());
    case nlohmann::json::value_t::string:
      return numberx::Value(v.get<std::string>());
    // Arrays and objects are carried along as JSON, not refused.
    default:
      return numberx::Value(numberx::Other{v});
  }
}

}  // namespace

// Type names are compared exactly, case included; a type not named here, the empty one too, leaves
// the value as the script gave it.
base::Result<numberx::Value> ConvertByDataType(const std::string& data_type,
                                               const nlohmann::json& value) {
  if (data_type == "Word" || data_type == "Float" || data_type == "number") {
    // Only strings are parsed: "12.5" becomes 12.5 and "abc" an error, while a boolean or null
    // passes through unconverted.
    if (!value.is_string()) return FromJson(value);
    auto f = numberx::ParseFloat(value.get<std::string>());
    if (!f.ok()) return base::NewError("strconv.ParseFloat: " + f.error().Text());
    return numberx::Value(*f);
  }
  if (data_type == "Boolean") {
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        return numberx::Value(true);
      }
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        return numberx::Value(false);
      }
      // Other spellings, such as "yes" or the empty string, are errors and do not count as false.
      return base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
    }
    // Any nonzero number is true, so 0.5 gives true.
    if (value.is_number()) return numberx::Value(value.get<double>() != 0);
  }
  return FromJson(value);
}

MappedPoints PointsOfResults(const ParseResults& results, const ModelClient& devices,
                             const std::function<std::string(const model::Device&)>& table_of,
                             const logger::Logger& log) {
  MappedPoints out;
  for (const auto& entry : results) {
    if (!entry) continue;
    const ParseResult& r = *entry;
    std::string id(base::TrimSpace(r.ID));
    if (id.empty()) {
      log.Debugf("报文解析: 解析脚本处理结果, id 字段为空, result: %v", r);
      continue;
    }
    std::string cid(base::TrimSpace(r.CID));
    // Only logged: the point still goes out, with an empty CID.
    if (cid.empty()) log.Debugf("报文解析: 解析脚本处理结果, cid 字段为空, result: %v", r);

    // A custom id wins over another device's own id of the same text.
    const model::Device* dev = devices.GetDeviceByCustomId(id);
    if (!dev) {
      log.Debugf("报文解析: 解析脚本处理结果, 使用设备自定义ID匹配, customId:  %s", id);
      dev = devices.GetDevice(id);
    }
    if (!dev) {
      log.Debugf("报文解析: 解析脚本处理结果, 设备(%s)不存在", id);
      out.unknown.push_back({std::move(id), &r});
      continue;
    }
    if (r.Values.empty()) {
      log.Infof("报文解析: 解析脚本处理结果, 设备(%s)解析后的报文中的values 为空", dev->Id);
      continue;
    }

    entity::Point point;
    // A field holds a copy of its tag: growing the list one by one would move them all again.
    point.Fields.reserve(std::min(dev->Config.Tags.size(), r.Values.size()));
    // Walking the tags, not the values, gives fields in tag order and silently leaves out values
    // that no tag names.
    for (const auto& tag : dev->Config.Tags) {
      auto it = r.Values.find(tag.ID);
      if (it == r.Values.end()) continue;
      auto value = ConvertByDataType(tag.DataType.value_or(""), it->second);
      if (!value.ok()) {
        log.Errorf(
            "报文解析: 解析脚本处理结果, 设备(%s)解析后的报文中的values 字段(%s)类型转换失败, %s",
            dev->Id, tag.ID, value.error());
        // Costs this field only; the device's other values still make a point.
        continue;
      }
      point.Fields.push_back(
          entity::Field{static_cast<const entity::Tag&>(tag), std::move(*value)});
    }
    if (point.Fields.empty()) continue;
    point.Table = table_of(*dev);
    point.ID = dev->Id;
    point.CID = std::move(cid);
    point.UnixTime = r.Time;
    point.FieldTypes.emplace();
    out.points.push_back(std::move(point));
  }
  return out;
}

}  // namespace internal::services
