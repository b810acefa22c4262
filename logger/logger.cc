/*
 * Turns log calls into complete lines for a sink and keeps the process-wide default handle. A
 * Logger shares its engine, identity, level and attribute list through pointers, so copies are
 * cheap, and a handle without an engine forwards its writes to the default. Attribute values
 * arrive already rendered; Engine::WriteRecord puts them after the time, level and message. Write
 * does not look at the level, so a caller that wants filtering must ask Enabled first. InitLogger
 * swaps the default and then raises a generation number, which tells each thread in DefaultEnabled
 * to renew its cached handle.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/metrics.h"
#include "base/strings.h"
#include "logger/sink.h"

namespace logger {

// ---- the engine --------------------------------------------------------------------------

enum class LineFormat { kJson, kText, kPlain };

class Engine {
 public:
  Engine(LineFormat format, std::unique_ptr<Sink> sink) : format_(format), sink_(std::move(sink)) {}

  LineFormat format() const { return format_; }

  void WriteRecord(Level level, std::string_view msg, const std::vector<Attr>* attrs);

 private:
  LineFormat format_;
  std::mutex mu_;  // serialises whole lines so they never interleave
  std::unique_ptr<Sink> sink_;
};

namespace {

base::metrics::Counter& LineCounter(size_t index) {
  // Looked up once, on first use; afterwards finding a counter is only an array access. The order
  // must match LevelIndex.
  static base::metrics::Counter* counters[4] = {
      &base::metrics::GetCounter("driver_log_lines_total", "Log records written, by level.",
                                 {{"level", "debug"}}),
      &base::metrics::GetCounter("driver_log_lines_total", "Log records written, by level.",
                                 {{"level", "info"}}),
      &base::metrics::GetCounter("driver_log_lines_total", "Log records written, by level.",
                                 {{"level", "warn"}}),
      &base::metrics::GetCounter("driver_log_lines_total", "Log records written, by level.",
                                 {{"level", "error"}}),
  };
  return *counters[index];
}

size_t LevelIndex(Level l) {
  switch (l) {
    case Level::kDebug:
      return 0;
    case Level::kInfo:
      return 1;
    case Level::kWarn:
      return 2;
    default:
      return 3;
  }
}

// Local time parts, cached per second: localtime_r is far slower than a log line.
struct TimeParts {
  // Kept apart from the zone because a fraction of a second may go between them.
  char date_time[80];  // "2006-01-02T15:04:05"
  char zone[48];       // "Z" or "+08:00"
  char plain[80];      // "2006/01/02 15:04:05"
};

const TimeParts& LocalParts(time_t secs) {
  // One cache per thread needs no lock. The returned reference is overwritten when the same thread
  // asks for another second.
  thread_local time_t cached = -1;
  thread_local TimeParts parts{};
  if (secs != cached) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    std::snprintf(parts.date_time, sizeof parts.date_time, "%04d-%02d-%02dT%02d:%02d:%02d",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(parts.plain, sizeof parts.plain, "%04d/%02d/%02d %02d:%02d:%02d",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      std::snprintf(parts.zone, sizeof parts.zone, "Z");
    } else {
      // The sign is taken off first, or both parts would come out negative. An offset of -12600
      // seconds gives 3 hours and 210 % 60 = 30 minutes, so "-03:30".
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      std::snprintf(parts.zone, sizeof parts.zone, "%c%02ld:%02ld", sign, off / 3600,
                    (off / 60) % 60);
    }
    cached = secs;
  }
  return parts;
}

void AppendTime(std::string& out, LineFormat format) {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  const TimeParts& p = LocalParts(secs);
  if (format == LineFormat::kPlain) {
    out += p.plain;
    return;
  }
  out += p.date_time;
  if (format == LineFormat::kText) {
    char buf[8];
    // Milliseconds are cut, not rounded, and padded: 5999999 ns gives ".005".
    std::snprintf(buf, sizeof buf, ".%03ld", frac / 1000000);
    out += buf;
  } else if (frac != 0) {
    // Fractional seconds with trailing zeros dropped.
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    // The point and nine digits. 120000000 ns is ".120000000" and shrinks to ".12"; a digit is
    // left because `frac` is not zero.
    size_t len = 10;
    while (len > 1 && buf[len - 1] == '0') --len;
    out.append(buf, len);
  }
  out += p.zone;
}

bool NeedsQuoting(std::string_view s) {
  // Quoted, so that an empty value shows as "" and not as nothing after the equals sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) {
      // Non-printable code points of the C1 range and invalid bytes need quoting too.
      if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        return true;
      }
      if (c < 0xC2 || c > 0xF4) return true;
    }
  }
  return false;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) base::AppendTextByte(out, c);
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuotedText(out, s);
  } else {
    out += s;
  }
}

}  // namespace

// The line is built without the lock, which is held only for the sink's write, so formatting in
// one thread does not hold up others. Values in `attrs` must already be in the engine's format:
// JSON text for kJson, quoted where needed for kText.
void Engine::WriteRecord(Level level, std::string_view msg, const std::vector<Attr>* attrs) {
  std::string line;
  line.reserve(160 + msg.size() + (attrs ? attrs->size() * 32 : 0));
  switch (format_) {
    case LineFormat::kJson:
      line += "{\"time\":\"";
      AppendTime(line, format_);
      line += "\",\"level\":\"";
      line += LevelName(level);
      line += "\",\"msg\":";
      json::AppendString(line, msg, false);
      if (attrs) {
        for (const auto& a : *attrs) {
          line += ',';
          json::AppendString(line, a.key, false);
          line += ':';
          line += a.value;
        }
      }
      line += "}\n";
      break;
    case LineFormat::kText:
      line += "time=";
      AppendTime(line, format_);
      line += " level=";
      line += LevelName(level);
      line += " msg=";
      AppendTextValue(line, msg);
      if (attrs) {
        for (const auto& a : *attrs) {
          line += ' ';
          AppendTextValue(line, a.key);
          line += '=';
          line += a.value;
        }
      }
      line += '\n';
      break;
    case LineFormat::kPlain:
      AppendTime(line, format_);
      line += ' ';
      line += LevelName(level);
      line += ' ';
      line += msg;
      if (attrs) {
        for (const auto& a : *attrs) {
          line += ' ';
          line += a.key;
          line += '=';
          line += a.value;
        }
      }
      line += '\n';
      break;
  }
  LineCounter(LevelIndex(level)).Inc();
  std::lock_guard lock(mu_);
  sink_->Write(line);
}

// ---- levels ------------------------------------------------------------------------------

Level EffectiveLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case 2:
      return Level::kError;
    case 3:
      return Level::kWarn;
    case 4:
      return Level::kInfo;
    case 5:
      return Level::kDebug;
    default:
      // Numbers outside 0 to 5 act like 4, so a setting of 9 gives info and not more detail.
      return Level::kInfo;
  }
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

uint64_t LinesWritten(Level level) { return LineCounter(LevelIndex(level)).Value(); }

// ---- handles -----------------------------------------------------------------------------

Logger MakeLogger(std::shared_ptr<Engine> engine, Syslog syslog,
                  std::shared_ptr<std::atomic<int>> level) {
  Logger l;
  l.engine_ = std::move(engine);
  l.syslog_ = std::make_shared<const Syslog>(std::move(syslog));
  // Shared, not copied: SetLevel on one handle changes the level of all its copies.
  l.level_ = std::move(level);
  return l;
}

namespace {

struct DefaultHolder {
  // Readers take their own reference, so replacing the handle does not free an engine that another
  // thread is writing with.
  std::atomic<std::shared_ptr<const Logger>> current;
  std::atomic<bool> initialised{false};
  // Counts replacements of `current`, so that per-thread copies know when to renew.
  std::atomic<uint64_t> generation{0};
  // Until InitLogger runs, lines go to stderr in plain form at info level. The default must have
  // an engine and a level, since empty handles forward to it and would otherwise forward for ever.
  DefaultHolder() {
    auto engine = std::make_shared<Engine>(LineFormat::kPlain, NewFdSink(STDERR_FILENO));
    auto level = std::make_shared<std::atomic<int>>(static_cast<int>(Level::kInfo));
    current.store(std::make_shared<const Logger>(MakeLogger(engine, Syslog{}, level)));
  }
};

DefaultHolder& Holder() {
  // Never destroyed: threads may log during process exit.
  static DefaultHolder* h = new DefaultHolder();
  return *h;
}

}  // namespace

void Logger::Write(Level level, std::string_view msg) const {
  if (!engine_) {
    Default().Write(level, msg);
    return;
  }
  engine_->WriteRecord(level, msg, attrs_.get());
}

bool Logger::Enabled(Level level) const {
  if (!level_) return Default().Enabled(level);
  // Relaxed order is enough: the level guards no other data, and a change may take effect a moment
  // late.
  return static_cast<int>(level) >= level_->load(std::memory_order_relaxed);
}

bool Logger::IsJson() const {
  if (!engine_) return Default().IsJson();
  return engine_->format() == LineFormat::kJson;
}

void Logger::Exit(int code) {
  // _Exit need not flush the stdio buffers, so pending output could be lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  // Like os.Exit: no destructors of other threads' objects run under our feet.
  std::_Exit(code);
}

Logger Logger::WithAttr(std::string key, std::string rendered) const {
  if (!engine_) return Default().WithAttr(std::move(key), std::move(rendered));
  // The copy keeps the engine and level; only its attribute list is replaced by a longer one, so
  // the original handle's lines do not change. `rendered` goes into the line as it is, so it must
  // suit the engine's format.
  Logger l = *this;
  auto attrs =
      attrs_ ? std::make_shared<std::vector<Attr>>(*attrs_) : std::make_shared<std::vector<Attr>>();
  attrs->push_back(Attr{std::move(key), std::move(rendered)});
  l.attrs_ = std::move(attrs);
  return l;
}

void Logger::SetLevel(LogLevel level) const {
  if (!level_) return logger::SetLevel(level);
  level_->store(static_cast<int>(EffectiveLevel(level)), std::memory_order_relaxed);
}

bool Logger::IsLevelEnabled(LogLevel level) const { return Enabled(EffectiveLevel(level)); }

const Syslog& Logger::syslog() const {
  static const Syslog empty;
  return syslog_ ? *syslog_ : empty;
}

std::string RenderTextValue(std::string_view s) {
  std::string out;
  AppendTextValue(out, s);
  return out;
}

std::string RenderJsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s, false);
  return out;
}

// ---- default handle ----------------------------------------------------------------------

void InitLogger(const Config& config) {
  std::unique_ptr<Sink> sink;
  // "file" without a path ends up on stdout, as does an unknown Output.
  if (config.Output == "file" && !config.OutputFile.empty()) {
    RotationOptions o;
    o.path = config.OutputFile;
    // The setting is in MiB, and shifting by 20 turns it into bytes: 100 becomes 104857600. Zero
    // or less means 100.
    o.max_bytes = static_cast<uint64_t>(config.RotationSize > 0 ? config.RotationSize : 100) << 20;
    o.keep_count = config.RotationCount;
    o.max_age_days = config.MaxAge;
    sink = NewRotatingFileSink(o);
  } else if (config.Output == "stderr") {
    sink = NewFdSink(STDERR_FILENO);
  } else {
    sink = NewFdSink(STDOUT_FILENO);
  }
  InitLoggerWithSink(config, std::move(sink));
}

void InitLoggerWithSink(const Config& config, std::unique_ptr<Sink> sink) {
  auto format = config.Format == "json" ? LineFormat::kJson : LineFormat::kText;
  auto engine = std::make_shared<Engine>(format, std::move(sink));
  // A fresh engine and level: handles taken from the old default keep writing to the old sink at
  // their own level.
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(EffectiveLevel(config.Level)));
  Holder().current.store(std::make_shared<const Logger>(MakeLogger(engine, config.syslog, level)));
  Holder().initialised.store(true);
  // Raised last. If it came before the store, a thread could cache the old handle under the new
  // number and keep it until the next change.
  Holder().generation.fetch_add(1, std::memory_order_release);
}

Logger Default() { return *Holder().current.load(); }

bool DefaultEnabled(Level level) {
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const Logger> cached;
  const uint64_t generation = Holder().generation.load(std::memory_order_acquire);
  // The null test covers a thread's first call, when both numbers can still be 0.
  if (!cached || generation != seen) {
    cached = Holder().current.load();
    seen = generation;
  }
  // SetLevel needs no new generation, because the cached handle shares the atomic level with the
  // default.
  return cached->Enabled(level);
}

void SetLevel(LogLevel level) { Default().SetLevel(level); }
bool IsLevelEnabled(LogLevel level) { return Default().IsLevelEnabled(level); }
Logger WithContext(const base::Context& ctx) { return Default().WithContext(ctx); }

void PlainStderr(std::string_view msg) {
  std::string line;
  AppendTime(line, LineFormat::kPlain);
  line += ' ';
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Goes past the engine, so neither the level nor the line counters apply.
  NewFdSink(STDERR_FILENO)->Write(line);
}

void PlainPrint(std::string_view msg) {
  // Before InitLogger there is no configured sink, so the message goes straight to stderr.
  // Afterwards it is an info line, written even when the level would hide info.
  if (!Holder().initialised.load()) {
    PlainStderr(msg);
    return;
  }
  Default().Write(Level::kInfo, msg);
}

}  // namespace logger
