// The tag record: a data point definition of a device table, with its scaling and validity
// settings. Settings that may be absent stay optional: absent never means zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace sdk::driver::entity {

// "valid", "invalid" or any other text (no condition check).
using RangeMethod = std::string;
// "fixed", "latest", "discard" or "boundary".
using Active = std::string;
// "save" or any other text.
using InvalidAction = std::string;
// "number", "delta" or "rate".
using ConditionMode = std::string;
// "less", "greater" or "range".
using Condition = std::string;

struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};
constexpr auto DescribeFields(const TagValue*) {
  using C = TagValue;
  return std::make_tuple(base::Field("MinValue", "minValue", &C::MinValue),
                         base::Field("MaxValue", "maxValue", &C::MaxValue),
                         base::Field("MinRaw", "minRaw", &C::MinRaw),
                         base::Field("MaxRaw", "maxRaw", &C::MaxRaw));
}

struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};
constexpr auto DescribeFields(const RangeCondition*) {
  using C = RangeCondition;
  return std::make_tuple(
      base::Field("Mode", "mode", &C::Mode), base::Field("Condition", "condition", &C::Condition),
      base::Field("MinValue", "minValue", &C::MinValue),
      base::Field("MaxValue", "maxValue", &C::MaxValue), base::Field("Value", "value", &C::Value),
      base::Field("DefaultCondition", "defaultCondition", &C::DefaultCondition),
      base::Field("InvalidType", "invalidType", &C::InvalidType));
}

struct Range {
  RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;
};
constexpr auto DescribeFields(const Range*) {
  using C = Range;
  return std::make_tuple(base::Field("Method", "method", &C::Method),
                         base::Field("MinValue", "minValue", &C::MinValue),
                         base::Field("MaxValue", "maxValue", &C::MaxValue),
                         base::Field("Conditions", "conditions", &C::Conditions),
                         base::Field("Active", "active", &C::Active),
                         base::Field("FixedValue", "fixedValue", &C::FixedValue),
                         base::Field("InvalidAction", "invalidAction", &C::InvalidAction));
}

// The user interface shows `ID` as "ID" and `Name` as "自定义名称".
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;
};
constexpr auto DescribeFields(const Tag*) {
  using C = Tag;
  return std::make_tuple(
      base::Field("ID", "id", &C::ID), base::Field("Name", "name", &C::Name),
      base::Field("TagValue", "tagValue", &C::TagValue), base::Field("Fixed", "fixed", &C::Fixed),
      base::Field("Mod", "mod", &C::Mod), base::Field("Range", "range", &C::Range));
}

}  // namespace sdk::driver::entity
