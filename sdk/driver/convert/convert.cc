/*
 * Converts tag readings and judges them against range rules, working in decimals and handing range
 * results back as doubles. Value scales, rounds and multiplies a reading, and its result is what
 * Range takes as `raw`. Range tries a plain min/max pair first and otherwise passes the work to
 * conditions or InvalidConditions, which both test single conditions through Met. Nothing is
 * remembered between calls: the previous value comes in as `p`, and is_save tells the caller
 * whether the new value should replace it.
 */
#include "sdk/driver/convert/convert.h"

#include <string_view>

namespace sdk::driver::convert {
namespace {

using std::optional;

// Takes the shortest decimal that reads back as the same double, so a setting of 0.1 is exactly
// 0.1 in comparisons. NaN becomes 0 and infinities become the largest finite double.
Decimal D(double v) { return Decimal::FromFloat64(v); }

// The setting texts are short words: comparing the length first settles most mismatches
// without a call into memcmp.
bool Is(const std::string& s, std::string_view word) {
  return s.size() == word.size() &&
         std::char_traits<char>::compare(s.data(), word.data(), word.size()) == 0;
}

const Decimal& Hundred() {
  static const Decimal h = Decimal::FromInt(100);
  return h;
}
const Decimal& One() {
  static const Decimal o = Decimal::FromInt(1);
  return o;
}

// The quantity a condition tests; none when it is skipped (counts as not met).
optional<Decimal> Quantity(const entity::RangeCondition& c, const optional<Decimal>& p,
                           const Decimal& raw) {
  if (Is(c.Mode, "number")) return raw;
  if (Is(c.Mode, "delta")) {
    if (!p) return std::nullopt;
    return raw.Sub(*p);
  }
  if (Is(c.Mode, "rate")) {
    // Div answers 0 for a zero divisor, which would look like "no change" and could meet a
    // condition, so a zero previous value skips the condition instead.
    if (!p || p->Float64() == 0) return std::nullopt;
    // Percent change against the previous value: P = 80 and raw = 100 give 20 ÷ 80 × 100 = 25. A
    // negative P flips the sign.
    return raw.Sub(*p).Div(*p).Mul(Hundred());
  }
  return std::nullopt;
}

// "less" and "greater" are strict while "range" includes both ends. A condition lacking a bound it
// needs, or with an unknown word, counts as not met.
bool Met(const entity::RangeCondition& c, const optional<Decimal>& p, const Decimal& raw) {
  optional<Decimal> q = Quantity(c, p, raw);
  if (!q) return false;
  if (Is(c.Condition, "less")) return c.Value && *q < D(*c.Value);
  if (Is(c.Condition, "greater")) return c.Value && *q > D(*c.Value);
  if (Is(c.Condition, "range"))
    return c.MinValue && c.MaxValue && D(*c.MinValue) <= *q && *q <= D(*c.MaxValue);
  return false;
}

// (bound ÷ 100 + 1) × P
Decimal RateBound(double bound, const Decimal& p) {
  // Inverse of the rate in Quantity: a bound of 25 with P = 80 gives 1.25 × 80 = 100.
  return D(bound).Div(Hundred()).Add(One()).Mul(p);
}

// The replacement that "boundary" takes from the default condition.
optional<double> Boundary(const entity::RangeCondition* d, const optional<Decimal>& p,
                          const Decimal& raw, double value) {
  if (!d) return std::nullopt;
  const bool ranged = Is(d->Condition, "range") && d->MinValue && d->MaxValue;
  const bool one_sided = Is(d->Condition, "less") || Is(d->Condition, "greater");
  if (Is(d->Mode, "number")) {
    if (ranged) {
      if (raw < D(*d->MinValue)) return *d->MinValue;
      if (raw > D(*d->MaxValue)) return *d->MaxValue;
      return std::nullopt;
    }
    if (one_sided) return d->Value;
    return std::nullopt;
  }
  if (Is(d->Mode, "delta")) {
    // Without a previous value there is nothing to offset the bound from, so the failing value
    // itself is reported.
    if (!p) return value;
    if (ranged) {
      Decimal delta = raw.Sub(*p);
      if (delta < D(*d->MinValue)) return p->Add(D(*d->MinValue)).Float64();
      // With P = 50, a maximum of 10 and raw = 75, the delta 25 is too large and the replacement
      // is 60.
      if (delta > D(*d->MaxValue)) return p->Add(D(*d->MaxValue)).Float64();
      return std::nullopt;
    }
    if (one_sided && d->Value) return p->Add(D(*d->Value)).Float64();
    return std::nullopt;
  }
  if (Is(d->Mode, "rate")) {
    if (!p || p->Float64() == 0) return value;
    if (ranged) {
      Decimal rate = raw.Sub(*p).Div(*p).Mul(Hundred());
      if (rate < D(*d->MinValue)) return RateBound(*d->MinValue, *p).Float64();
      if (rate > D(*d->MaxValue)) return RateBound(*d->MaxValue, *p).Float64();
      return std::nullopt;
    }
    if (one_sided && d->Value) return RateBound(*d->Value, *p).Float64();
    return std::nullopt;
  }
  return std::nullopt;
}

optional<double> Latest(const optional<Decimal>& p, double value) {
  if (p) return p->Float64();
  return value;
}

}  // namespace

Decimal Value(const entity::Tag& tag_temp, const Decimal& raw) {
  Decimal v = raw;
  if (tag_temp.TagValue) {
    const entity::TagValue& tv = *tag_temp.TagValue;
    // Each setting converted once: the conversion is a good part of the cost of a field.
    std::optional<Decimal> min_raw, max_raw;
    if (tv.MinRaw) min_raw = D(*tv.MinRaw);
    if (tv.MaxRaw) max_raw = D(*tv.MaxRaw);
    if (min_raw && raw < *min_raw) v = *min_raw;
    // Tests v rather than raw, so the upper limit wins if the two limits are crossed.
    if (max_raw && v > *max_raw) v = *max_raw;
    if (min_raw && max_raw && tv.MinValue && tv.MaxValue) {
      // Equal raw limits give no slope; v then keeps its clamped value. Otherwise the scaling
      // below replaces the clamp: raw 4..20 mapped to 0..100 turns 12 into 50 and 22 into 112.5.
      if (*max_raw != *min_raw) {
        const Decimal min_value = D(*tv.MinValue);
        // From raw as received, so values outside the raw range are extrapolated.
        v = raw.Sub(*min_raw)
                .Div(max_raw->Sub(*min_raw))
                .Mul(D(*tv.MaxValue).Sub(min_value))
                .Add(min_value);
      }
    }
  }
  // Halves round away from zero: with two places, 2.345 becomes 2.35 and -2.345 becomes -2.35.
  if (tag_temp.Fixed) v = v.Round(*tag_temp.Fixed);
  // After rounding on purpose: the product may carry more places than `fixed`.
  if (tag_temp.Mod) v = v.Mul(D(*tag_temp.Mod));
  return v;
}

RangeResult Range(const entity::Range* range, const optional<Decimal>& p,
                  const optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!range) return {value, std::nullopt, "", false};
  // A complete min/max pair takes precedence: Method and Conditions are then ignored. With only
  // one of the two set, the pair is skipped and Method decides.
  if (range->MinValue && range->MaxValue) {
    // The simple range check: never keeps a previous value.
    Decimal lo = D(*range->MinValue), hi = D(*range->MaxValue);
    if (lo <= *raw && *raw <= hi) return {value, std::nullopt, "", false};
    const std::string& a = range->Active;
    if (Is(a, "fixed"))
      return {range->FixedValue ? range->FixedValue : value, std::nullopt, "", false};
    if (Is(a, "latest")) {
      // With no previous value this reports nothing, unlike Latest, which falls back to the
      // current value.
      if (p) return {p->Float64(), std::nullopt, "", false};
      return {};
    }
    if (Is(a, "discard")) return {};
    if (Is(a, "boundary")) {
      return {*raw < lo ? *range->MinValue : *range->MaxValue, std::nullopt, "", false};
    }
    return {value, std::nullopt, "", false};
  }
  if (Is(range->Method, "valid")) {
    ConditionsResult r = conditions(*range, p, raw);
    return {r.new_value, r.raw_value, "", r.is_save};
  }
  if (Is(range->Method, "invalid")) {
    InvalidConditionsResult r = InvalidConditions(*range, p, raw);
    return {r.new_value, r.invalid_value, std::move(r.invalid_type), r.is_save};
  }
  return {value, std::nullopt, "", false};
}

ConditionsResult conditions(const entity::Range& range, const optional<Decimal>& p,
                            const optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  // An empty list would otherwise fail every value, since no condition could be met.
  if (range.Conditions.empty()) return {value, std::nullopt, true};
  const entity::RangeCondition* def = nullptr;
  for (const auto& c : range.Conditions) {
    // Recorded before the test, and used only once every condition has failed; if several are
    // marked as default, the last one supplies the boundary.
    if (c.DefaultCondition) def = &c;
    if (Met(c, p, *raw)) return {value, std::nullopt, true};
  }
  optional<double> saved;
  if (Is(range.InvalidAction, "save")) saved = value;
  optional<double> replacement;
  const std::string& a = range.Active;
  if (Is(a, "fixed")) {
    replacement = range.FixedValue;
  } else if (Is(a, "latest")) {
    replacement = Latest(p, value);
  } else if (Is(a, "boundary")) {
    replacement = Boundary(def, p, *raw, value);
  }
  // is_save is true even when the replacement is empty, as with "fixed" lacking a FixedValue, so
  // the flag alone does not prove there is a value to keep.
  return {replacement, saved, true};
}

InvalidConditionsResult InvalidConditions(const entity::Range& range, const optional<Decimal>& p,
                                          const optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  // The first condition met decides, so list order selects the reported InvalidType when several
  // match.
  for (const auto& c : range.Conditions) {
    if (!Met(c, p, *raw)) continue;
    optional<double> invalid_value;
    if (Is(range.InvalidAction, "save")) invalid_value = value;
    optional<double> replacement;
    if (Is(range.Active, "fixed")) {
      replacement = range.FixedValue;
    } else if (Is(range.Active, "latest")) {
      // "boundary" has no branch here, so it yields no replacement, like any other unlisted
      // action.
      replacement = Latest(p, value);
    }
    return {replacement, invalid_value, c.InvalidType, true};
  }
  return {value, std::nullopt, "", true};
}

}  // namespace sdk::driver::convert
