/*
 * Renders values into a caller's string under printf-like verbs. AppendFormatArgs scans the format
 * text, turns each directive into a FmtSpec and calls the function stored with the next argument.
 * The typed formatters remember where their output starts, append the text and, for most verbs,
 * let PadTo widen just that part. A format mistake does not stop the work: it leaves a visible
 * marker in the output.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/shortest.h"
#include "base/strings.h"

namespace base {
namespace {

// Reads decimal digits at i and moves i past them. With no digit it returns false and leaves out
// alone, so the caller's default survives. Once the value has reached 1000000, further digits are
// consumed but ignored, which keeps the int from overflowing: "123456789" yields 1234567.
bool ParseInt(std::string_view fmt, size_t& i, int& out) {
  size_t start = i;
  int v = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    if (v < 1000000) v = v * 10 + (fmt[i] - '0');
    ++i;
  }
  if (i == start) return false;
  out = v;
  return true;
}

void AppendHex(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Reading bytes as unsigned keeps those from 0x80 up from becoming negative indexes into digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// The %q form: printable runes kept, the rest escaped, so that a quoted text in a log line
// shows every byte and never breaks the line.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        AppendTextByte(out, c);
    }
  }
  out += '"';
}

}  // namespace

std::string ShortestFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // A float is narrowed back first, so the digits are chosen to identify the float and not the
  // double that carries it.
  const ShortestDigits d =
      bits == 32 ? ShortestDigitsOf(static_cast<float>(v)) : ShortestDigitsOf(v);
  std::string out;
  const int exp = d.point - 1;
  // Plain form covers exponents -4 to 20: 0.0001 stays plain while 0.00001 and 1e21 take an
  // exponent. Zero is kept plain whatever its exponent.
  if (v != 0 && (exp < -4 || exp >= 21)) {
    AppendExponent(out, d, 2);
  } else {
    AppendPlain(out, d);
  }
  return out;
}

// Widens the text from start onwards to spec.width. Anything before start stays as it is, and text
// that is already wide enough is not cut. Callers must take start before they append.
void PadTo(std::string& out, size_t start, const FmtSpec& spec) {
  if (spec.width < 0) return;
  // Width counts runes, not bytes.
  size_t runes = 0;
  for (size_t i = start; i < out.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
    // once.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++runes;
  }
  if (runes >= static_cast<size_t>(spec.width)) return;
  size_t pad = static_cast<size_t>(spec.width) - runes;
  // Left alignment is tested first and so wins over zero fill; trailing zeros would change a
  // number.
  if (spec.minus) {
    out.append(pad, ' ');
  } else {
    char fill = spec.zero ? '0' : ' ';
    size_t at = start;
    // Zeros go between sign and digits: "-42" at width 6 becomes "-00042".
    if (fill == '0' && at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, pad, fill);
  }
}

// A text "abc" under the verb d gives %!d(string=abc). No width is applied to the marker.
void FormatBadVerb(std::string& out, const FmtSpec& spec, std::string_view type,
                   std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void FormatText(std::string& out, std::string_view s, const FmtSpec& spec) {
  size_t start = out.size();
  switch (spec.verb) {
    case 'v':
    case 's':
      if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
        s = s.substr(0, static_cast<size_t>(spec.precision));
      }
      out += s;
      break;
    case 'q':
      AppendQuoted(out, s);
      break;
    case 'x':
      AppendHex(out, s, false);
      break;
    case 'X':
      AppendHex(out, s, true);
      break;
    default:
      FormatBadVerb(out, spec, "string", s);
      return;
  }
  PadTo(out, start, spec);
}

static void FormatIntegerDigits(std::string& out, unsigned long long mag, bool neg,
                                const FmtSpec& spec, int base, bool upper) {
  size_t start = out.size();
  // Large enough for the longest case, 64 binary digits, so the result of to_chars needs no check.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum digit count that excludes the sign: 7 with precision 3 gives "007", and
  // -7 gives "-007".
  if (spec.precision >= 0 && digits.size() < static_cast<size_t>(spec.precision)) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  // At most one sign character is written. A minus comes first, then the plus flag, which counts
  // only under d, then the space flag.
  if (neg)
    out += '-';
  else if (spec.plus && spec.verb == 'd')
    out += '+';
  else if (spec.space)
    out += ' ';
  if (spec.sharp && base == 16) out += upper ? "0X" : "0x";
  out += digits;
  PadTo(out, start, spec);
}

void FormatSigned(std::string& out, long long v, const FmtSpec& spec, std::string_view type) {
  // Negating as unsigned is well defined even for the smallest long long, which has no positive
  // counterpart.
  unsigned long long mag =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  switch (spec.verb) {
    case 'v':
    case 'd':
      FormatIntegerDigits(out, mag, v < 0, spec, 10, false);
      return;
    case 'x':
      FormatIntegerDigits(out, mag, v < 0, spec, 16, false);
      return;
    case 'X':
      FormatIntegerDigits(out, mag, v < 0, spec, 16, true);
      return;
    case 'o':
      FormatIntegerDigits(out, mag, v < 0, spec, 8, false);
      return;
    case 'b':
      FormatIntegerDigits(out, mag, v < 0, spec, 2, false);
      return;
    case 'c': {
      // Encode the rune as UTF-8.
      unsigned long r = static_cast<unsigned long>(v);
      // The ranges pick one to four bytes, with six bits in each continuation byte: 0x20AC takes
      // the third branch and gives E2 82 AC.
      if (r < 0x80) {
        out += static_cast<char>(r);
      } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
      } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
      }
      return;
    }
    case 'f':
    case 'g':
    case 'e':
    default:
      FormatBadVerb(out, spec, type, std::to_string(v));
  }
}

void FormatUnsigned(std::string& out, unsigned long long v, const FmtSpec& spec,
                    std::string_view type) {
  switch (spec.verb) {
    case 'v':
    case 'd':
      FormatIntegerDigits(out, v, false, spec, 10, false);
      return;
    case 'x':
      FormatIntegerDigits(out, v, false, spec, 16, false);
      return;
    case 'X':
      FormatIntegerDigits(out, v, false, spec, 16, true);
      return;
    case 'o':
      FormatIntegerDigits(out, v, false, spec, 8, false);
      return;
    case 'b':
      FormatIntegerDigits(out, v, false, spec, 2, false);
      return;
    case 'c':
      // Shares the UTF-8 encoder of the signed version.
      FormatSigned(out, static_cast<long long>(v), spec, type);
      return;
    default:
      FormatBadVerb(out, spec, type, std::to_string(v));
  }
}

void FormatFloat(std::string& out, double v, const FmtSpec& spec, int bits) {
  size_t start = out.size();
  switch (spec.verb) {
    case 'v':
    case 'g':
      if (spec.plus && v >= 0 && !std::isnan(v)) out += '+';
      // Precision matters for g only; v prints the shortest form whatever precision was given.
      if (spec.verb == 'g' && spec.precision >= 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", spec.precision, v);
        out += buf;
      } else {
        out += ShortestFloat(v, bits);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      // NaN and infinities are spelled here because snprintf would write them in its own form,
      // such as "nan" and "inf".
      if (std::isnan(v)) {
        out += "NaN";
        break;
      }
      if (std::isinf(v)) {
        out += v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
        break;
      }
      int prec = spec.precision >= 0 ? spec.precision : 6;
      char fmt[8] = {'%', '.', '*', static_cast<char>(spec.verb == 'F' ? 'f' : spec.verb), 0};
      if (spec.plus && v >= 0) out += '+';
      // The first call only measures. The length depends on both value and precision: 1e300 under
      // f has over 300 digits, so no small fixed buffer would do.
      int n = std::snprintf(nullptr, 0, fmt, prec, v);
      // One extra byte holds the terminator snprintf writes; the later resize drops it again.
      std::string buf(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(buf.data(), buf.size(), fmt, prec, v);
      buf.resize(static_cast<size_t>(n));
      out += buf;
      break;
    }
    default:
      FormatBadVerb(out, spec, bits == 32 ? "float32" : "float64", ShortestFloat(v, bits));
      return;
  }
  PadTo(out, start, spec);
}

void FormatBool(std::string& out, bool v, const FmtSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 't') {
    size_t start = out.size();
    out += v ? "true" : "false";
    PadTo(out, start, spec);
    return;
  }
  FormatBadVerb(out, spec, "bool", v ? "true" : "false");
}

void FormatErrorValue(std::string& out, const Error& e, const FmtSpec& spec) {
  if (!e) {
    if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'w') {
      out += "<nil>";
    } else {
      FormatBadVerb(out, spec, "error", "<nil>");
    }
    return;
  }
  switch (spec.verb) {
    case 'v':
      // The plus flag selects the detailed text under v only; s and w print the short text
      // regardless.
      out += spec.plus ? e.DetailText() : e.Text();
      return;
    case 's':
    case 'w': {
      size_t start = out.size();
      out += e.Text();
      PadTo(out, start, spec);
      return;
    }
    case 'q':
      AppendQuoted(out, e.Text());
      return;
    default:
      FormatBadVerb(out, spec, "error", e.Text());
  }
}

// Appends the formatted text to out and returns the first error passed under the verb w, or nil if
// there was none, so that a caller can keep it as a cause.
Error AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args) {
  Error wrapped;
  size_t argi = 0;
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags may come in any order and repeat. A 0 after a minus is ignored; a minus after a 0
    // leaves both set, and PadTo then lets the minus win.
    for (; i < n; ++i) {
      char c = fmt[i];
      if (c == '+')
        spec.plus = true;
      else if (c == '-')
        spec.minus = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == '0')
        spec.zero = !spec.minus;
      else if (c == ' ')
        spec.space = true;
      else
        break;
    }
    // The result can be ignored: without digits, width keeps its default.
    ParseInt(fmt, i, spec.width);
    if (i < n && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints 3.7 as "4".
      if (!ParseInt(fmt, i, spec.precision)) spec.precision = 0;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune; texts here only use ASCII verbs.
    spec.verb = fmt[i++];
    // Handled before the argument lookup, so "%%" uses up no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // Scanning goes on after a missing argument, so the rest of the text still appears.
    if (argi >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (spec.verb == 'w') {
      if (a.error) {
        // Later errors under w are printed too, but only the first is returned.
        if (!wrapped) wrapped = *a.error;
        FormatErrorValue(out, *a.error, spec);
      } else {
        std::string v;
        // A fresh spec shows the value inside the marker in its default form, without the
        // directive's flags or width.
        FmtSpec vs;
        a.fn(v, a.ptr, vs);
        FormatBadVerb(out, spec, a.type, v);
      }
      continue;
    }
    a.fn(out, a.ptr, spec);
  }
  // Unused arguments are listed as type=value pairs after the text, separated by commas.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type;
      out += '=';
      FmtSpec vs;
      args[k].fn(out, args[k].ptr, vs);
    }
    out += ')';
  }
  return wrapped;
}

}  // namespace base
