// Tag value conversion (scaling, rounding, factor) and range rules, on exact decimals.
// Pure functions: safe on any number of threads. The previous value P belongs to the caller.
#pragma once

#include <optional>
#include <string>

#include "sdk/driver/convert/decimal.h"
#include "sdk/driver/entity/tag.h"

namespace sdk::driver::convert {

// Scales, rounds and multiplies a raw value by the tag's settings. Never fails.
Decimal Value(const entity::Tag& tag_temp, const Decimal& raw);

struct RangeResult {
  std::optional<double> new_value;  // reported under the tag id; none: nothing reported
  std::optional<double> raw_value;  // the failed value, reported beside it
  std::string invalid_type;         // label of the condition that failed the value
  bool is_save = false;             // keep new_value as the next previous value
};

// Applies the tag's range rules (`range` may be null) to the converted value `raw`, given
// the previous value P. Never fails.
RangeResult Range(const entity::Range* range, const std::optional<Decimal>& p,
                  const std::optional<Decimal>& raw);

struct ConditionsResult {
  std::optional<double> new_value;
  std::optional<double> raw_value;
  bool is_save = false;
};
// Method "valid": a value is valid when at least one condition is met.
ConditionsResult conditions(const entity::Range& range, const std::optional<Decimal>& p,
                            const std::optional<Decimal>& raw);

struct InvalidConditionsResult {
  std::optional<double> new_value;
  std::optional<double> invalid_value;
  std::string invalid_type;
  bool is_save = false;
};
// Method "invalid": a value is invalid when a condition is met.
InvalidConditionsResult InvalidConditions(const entity::Range& range,
                                          const std::optional<Decimal>& p,
                                          const std::optional<Decimal>& raw);

}  // namespace sdk::driver::convert
