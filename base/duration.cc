/*
 * Converts between nanosecond counts and texts such as "1h2m3.5s". The parser takes an optional
 * sign, then reads number and unit pairs from left to right into a running total, so units may
 * come in any order and may repeat. The formatter works on the magnitude: below a second it picks
 * one small unit, above that it splits into hours, minutes and seconds. Parse failures come back
 * as errors that quote the whole input, sign included.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace base {
namespace {

Error Invalid(std::string_view text) {
  return NewError("time: invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" and "+0"
  // pass here too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  // Accumulate in long double nanoseconds; overflow is checked at the end.
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    long double value = 0;
    bool digits = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      value = value * 10 + (s[0] - '0');
      s.remove_prefix(1);
      digits = true;
    }
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      long double scale = 0.1L;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        value += (s[0] - '0') * scale;
        scale /= 10;
        s.remove_prefix(1);
        digits = true;
      }
    }
    // Rejects a point with no digit on either side, as in ".s"; "1.s" and ".5s" both pass.
    if (!digits) return Invalid(orig);
    // The unit runs up to the next digit or point, so "1h30m" yields "h" first. A stray space or
    // inner sign becomes part of the unit and fails as unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return NewError("time: missing unit in duration \"" + std::string(orig) + "\"");
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mul = 1e3L;
    else if (unit == "ms")
      mul = 1e6L;
    else if (unit == "s")
      mul = 1e9L;
    else if (unit == "m")
      mul = 60e9L;
    else if (unit == "h")
      mul = 3600e9L;
    else {
      return NewError("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                      std::string(orig) + "\"");
    }
    total += value * mul;
  }
  // Must precede the cast: converting an out-of-range floating value to an integer is undefined.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return Invalid(orig);
  // Rounds to the nearest nanosecond: "1.6ns" becomes 2.1 and truncates to 2. The sign is applied
  // afterwards, so "-1.6ns" gives -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Unsigned negation also covers the smallest int64_t, whose magnitude no int64_t can hold.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t value, int prec) {
    // value with `prec` implied decimals, trailing zeros dropped.
    std::string digits = std::to_string(value);
    // Guarantees a digit before the point: 5000000 with prec 9 becomes "0005000000", which splits
    // into "0" and "005000000" and ends as "0.005".
    if (digits.size() <= static_cast<size_t>(prec)) {
      digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
    }
    std::string ip = digits.substr(0, digits.size() - static_cast<size_t>(prec));
    std::string fp = digits.substr(digits.size() - static_cast<size_t>(prec));
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  if (u < 1000000000ULL) {
    // Under a second: the largest unit that keeps an integral part.
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = frac(u, 3) + "µs";
    else
      out = frac(u, 6) + "ms";
  } else {
    // 5400000000000 leaves 1 hour, 30 minutes and no seconds, printed as "1h30m0s".
    uint64_t hours = u / 3600000000000ULL;
    u -= hours * 3600000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    u -= mins * 60000000000ULL;
    std::string secs = frac(u, 9) + "s";
    if (hours > 0)
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + secs;
    else if (mins > 0)
      out = std::to_string(mins) + "m" + secs;
    else
      out = secs;
  }
  return neg ? "-" + out : out;
}

void FormatValue(std::string& out, std::chrono::nanoseconds d, const FmtSpec& s) {
  FormatText(out, FormatDuration(d), s.verb == 'd' ? FmtSpec{} : s);
}

}  // namespace base
