/*
 * Turns moments into RFC 3339 text and back, for direct callers and for JSON. Both text forms go
 * through Format, which shifts the moment by its offset and then splits it into calendar parts.
 * ParseRFC3339 goes the other way: it subtracts the offset and keeps it, so the text can be
 * written again in the zone it came in. The JSON writer and reader are thin layers over these two
 * paths.
 */
#include "sdk/driver/entity/warn.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "json/decode.h"
#include "json/writer.h"

namespace sdk::driver::entity {
namespace {

// The offset is looked up for the moment itself rather than for now, so a summer date keeps its
// summer offset when formatted in winter.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string Format(const Time& t, bool fraction) {
  using namespace std::chrono;
  seconds off = t.Offset ? *t.Offset : LocalOffset(t.At);
  auto shifted = t.At + off;
  // Rounding down, not toward zero, matters before 1970: one second before the epoch gives day -1
  // and 23:59:59, and the fraction left over is never negative.
  auto secs = floor<seconds>(shifted);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (fraction) {
    auto ns = duration_cast<nanoseconds>(shifted - secs).count();
    if (ns != 0) {
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
      // Nine padded digits lose their trailing zeros, .120000000 becoming .12. The loop stops
      // before the dot because ns is not zero.
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  // Zero is written as Z however it arose, so text read with +00:00 comes back with Z.
  if (off.count() == 0) {
    out += 'Z';
  } else {
    long long o = off.count();
    // The sign is taken before o is made positive, so hours and minutes print without their own:
    // -19800 gives -05:30.
    char sign = o < 0 ? '-' : '+';
    if (o < 0) o = -o;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, o / 3600, (o / 60) % 60);
    out += buf;
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() { return Time{std::chrono::system_clock::now(), std::nullopt}; }

std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

base::Result<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return base::Errorf("parsing time %q as RFC 3339: bad format", s); };
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index. Twenty characters is the shortest form:
  // 19 for date and time, plus Z.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t ns = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped without rounding, which keeps ns below one second.
      // Shorter fractions are scaled up below: .12 gives 12, then seven factors of ten make
      // 120000000.
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (int k = n; k < 9; ++k) ns *= 10;
    frac = nanoseconds(ns);
  }
  std::optional<seconds> off;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    off = seconds(0);
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om)) return bad();
    off = seconds((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + frac;
  // The text shows local time, so the offset is subtracted: 07:08:09+08:00 is 23:08:09 UTC on the
  // day before.
  return Time{time_point_cast<system_clock::duration>(local - *off), off};
}

void JsonWrite(json::Writer& w, const Time& t) { w.String(Format(t, true)); }

base::Error JsonRead(const nlohmann::json& j, Time& out, json::ReadPath& path) {
  // A JSON null is no error and leaves out as it was.
  if (j.is_null()) return {};
  if (!j.is_string()) return json::TypeError(j, "time.Time", path);
  auto r = ParseRFC3339(j.get_ref<const std::string&>());
  if (!r.ok()) return r.error();
  out = *r;
  return {};
}

}  // namespace sdk::driver::entity
