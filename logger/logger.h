// The process-wide structured logger.
//
// One record per line, JSON or key=value text, to stdout, stderr or a size-rotated file.
// Callers attach identifying values (module, table, record, group, ...) to the request's
// context; a handle taken from that context with WithContext writes them as named fields,
// always under the same keys and in the same order.
//
//   auto ctx = logger::NewModuleContext(parent, "Schema");
//   logger::WithContext(ctx).Errorf("schema: stream创建错误 %v", err);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/record.h"
#include "json/writer.h"

namespace logger {

// Level numbers of the settings: 0..2 error, 3 warn, 4 info, 5 debug, anything else info.
using LogLevel = uint32_t;

// The engine's levels, ordered.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

Level EffectiveLevel(LogLevel l);
std::string_view LevelName(Level l);

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};
constexpr auto DescribeFields(const Syslog*) {
  return std::make_tuple(base::Field("ServiceName", "serviceName", &Syslog::ServiceName),
                         base::Field("ProjectId", "projectId", &Syslog::ProjectId));
}

struct Config {
  LogLevel Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  Syslog syslog;
};
constexpr auto DescribeFields(const Config*) {
  return std::make_tuple(base::Field("Level", "level", &Config::Level),
                         base::Field("Format", "format", &Config::Format),
                         base::Field("Output", "output", &Config::Output),
                         base::Field("OutputFile", "outputFile", &Config::OutputFile),
                         base::Field("MaxAge", "maxAge", &Config::MaxAge),
                         base::Field("RotationTime", "rotationTime", &Config::RotationTime),
                         base::Field("RotationSize", "rotationSize", &Config::RotationSize),
                         base::Field("RotationCount", "rotationCount", &Config::RotationCount),
                         base::Field("Syslog", "", &Config::syslog));
}

class Engine;

// One attached field, already rendered for the handle's engine format.
struct Attr {
  std::string key;
  std::string value;  // JSON text for JSON lines; key=value text form otherwise
};

// A logger handle. Cheap to copy; handles derived from one another share the level cell and
// the output. Deriving never changes the handle it came from.
class Logger {
 public:
  Logger() = default;

  template <class... A>
  void Debugf(std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, base::Format(fmt, a...));
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, base::Format(fmt, a...));
  }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, base::Format(fmt, a...));
  }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kError)) Write(Level::kError, base::Format(fmt, a...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view fmt, const A&... a) const {
    Write(Level::kError, base::Format(fmt, a...));
    Exit(1);
  }
  template <class... A>
  void Printf(std::string_view fmt, const A&... a) const {
    Infof(fmt, a...);
  }
  template <class... A>
  void Debugln(const A&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, base::Sprintln(a...));
  }
  template <class... A>
  void Infoln(const A&... a) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, base::Sprintln(a...));
  }
  template <class... A>
  void Warnln(const A&... a) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, base::Sprintln(a...));
  }
  template <class... A>
  void Errorln(const A&... a) const {
    if (Enabled(Level::kError)) Write(Level::kError, base::Sprintln(a...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Write(Level::kError, base::Sprintln(a...));
    Exit(1);
  }
  template <class... A>
  void Println(const A&... a) const {
    Infoln(a...);
  }
  template <class... A>
  void DebugContext(const base::Context& ctx, std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kDebug)) WithContext(ctx).Write(Level::kDebug, base::Format(fmt, a...));
  }
  template <class... A>
  void InfoContext(const base::Context& ctx, std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kInfo)) WithContext(ctx).Write(Level::kInfo, base::Format(fmt, a...));
  }
  template <class... A>
  void WarnContext(const base::Context& ctx, std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kWarn)) WithContext(ctx).Write(Level::kWarn, base::Format(fmt, a...));
  }
  template <class... A>
  void ErrorContext(const base::Context& ctx, std::string_view fmt, const A&... a) const {
    if (Enabled(Level::kError)) WithContext(ctx).Write(Level::kError, base::Format(fmt, a...));
  }

  // Writes one record with an already formatted message.
  void Write(Level level, std::string_view msg) const;
  bool Enabled(Level level) const;

  Logger WithContext(const base::Context& ctx) const;

  // Attaches key/value pairs: WithField("k1", v1, "k2", v2, ...).
  template <class V, class... More>
  Logger WithField(std::string_view key, const V& value, const More&... more) const {
    Logger l = WithAttr(std::string(key), Render(value));
    if constexpr (sizeof...(More) > 0) {
      return l.WithField(more...);
    } else {
      return l;
    }
  }

  // Attaches the field "data".
  template <class V>
  Logger NewData(const V& value) const {
    return WithField("data", value);
  }

  void SetLevel(LogLevel level) const;
  bool IsLevelEnabled(LogLevel level) const;

  const Syslog& syslog() const;

  // Renders a value the way this handle's format writes attribute values.
  template <class V>
  std::string Render(const V& v) const;

 private:
  friend class Engine;
  friend Logger MakeLogger(std::shared_ptr<Engine>, Syslog, std::shared_ptr<std::atomic<int>>);
  [[noreturn]] static void Exit(int code);
  Logger WithAttr(std::string key, std::string rendered) const;
  bool IsJson() const;

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
  std::shared_ptr<const Syslog> syslog_;
  std::shared_ptr<std::atomic<int>> level_;
};

// Rendering of attribute values.
std::string RenderTextValue(std::string_view s);  // quoted when needed
std::string RenderJsonString(std::string_view s);

template <class V>
std::string Logger::Render(const V& v) const {
  using T = std::remove_cvref_t<V>;
  using D = std::decay_t<V>;
  constexpr bool is_text = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                           std::is_same_v<D, const char*> || std::is_same_v<D, char*>;
  if (IsJson()) {
    if constexpr (is_text) {
      return RenderJsonString(std::string_view(v));
    } else if constexpr (std::is_same_v<T, base::Error>) {
      return RenderJsonString(v ? v.Text() : std::string("<nil>"));
    } else if constexpr (json::HasJsonWrite<T> || base::Record<T> || std::is_enum_v<T>) {
      json::Writer w(false);
      json::WriteValue(w, v);
      if (w.error()) return RenderJsonString(base::Format("!ERROR:%v", w.error()));
      return w.Take();
    } else {
      return RenderJsonString(base::Format("%+v", v));
    }
  } else {
    if constexpr (is_text) {
      return RenderTextValue(std::string_view(v));
    } else {
      return RenderTextValue(base::Format("%+v", v));
    }
  }
}

// ---- the default handle and package-level operations ------------------------------------

// Builds the engine for the configured format and output, sets the level and replaces the
// default handle. Lines written from then on also count in the metrics.
void InitLogger(const Config& config);
class Sink;
// The same with the output given (tests and benchmarks).
void InitLoggerWithSink(const Config& config, std::unique_ptr<Sink> sink);
// The current default handle (read atomically).
Logger Default();

void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
// Whether the default logger writes records of `level`. For checks on hot paths: it reads
// a per-thread copy of the default handle, renewed when the handle is replaced, instead of
// copying the shared handle (whose reference counts every thread would contend for).
bool DefaultEnabled(Level level);
Logger WithContext(const base::Context& ctx);

template <class... A>
Logger WithField(std::string_view key, const A&... a) {
  return Default().WithField(key, a...);
}
template <class V>
Logger NewDataContext(const base::Context& ctx, const V& value) {
  return Default().WithContext(ctx).NewData(value);
}

template <class... A>
void Debugf(std::string_view fmt, const A&... a) {
  Default().Debugf(fmt, a...);
}
template <class... A>
void Infof(std::string_view fmt, const A&... a) {
  Default().Infof(fmt, a...);
}
template <class... A>
void Warnf(std::string_view fmt, const A&... a) {
  Default().Warnf(fmt, a...);
}
template <class... A>
void Errorf(std::string_view fmt, const A&... a) {
  Default().Errorf(fmt, a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... a) {
  Default().Fatalf(fmt, a...);
}

// The process's plain logger: before InitLogger, "2006/01/02 15:04:05 message" lines on
// standard error; afterwards, info records through the default handle.
void PlainPrint(std::string_view msg);
template <class... A>
void PlainPrintf(std::string_view fmt, const A&... a) {
  PlainPrint(base::Format(fmt, a...));
}
// Writes "2006/01/02 15:04:05 message" to standard error, whatever the default handle is.
void PlainStderr(std::string_view msg);

// Records written so far, per level (for /metrics and tests).
uint64_t LinesWritten(Level level);

// ---- context fields --------------------------------------------------------------------

// A suggestion error: an operator hint attached to a cause.
class LogError : public base::ErrorValue {
 public:
  LogError(std::string suggest, int focus, base::Error cause)
      : Suggest(std::move(suggest)), Focus(focus), ERR(std::move(cause)) {}
  std::string Text() const override { return ERR ? ERR.Text() : std::string(); }
  base::Error Unwrap() const override { return ERR; }

  std::string Suggest;
  int Focus;
  base::Error ERR;
};

base::Error NewErrorFocusNotice(std::string suggest, base::Error cause = {});

base::Context NewModuleContext(const base::Context& ctx, std::string module);
base::Context NewGroupContext(const base::Context& ctx, std::string group);
base::Context NewProjectContext(const base::Context& ctx, std::string project);
base::Context NewTableContext(const base::Context& ctx, std::string table);
base::Context NewTableDataContext(const base::Context& ctx, std::string record);
base::Context NewSuggestContext(const base::Context& ctx, std::string suggest);
base::Context NewFocusContext(const base::Context& ctx, int focus);
base::Context NewDetailContext(const base::Context& ctx, std::string detail);
// Attaches table, record (`tableData`) and module, in this order.
base::Context NewTDMContext(const base::Context& ctx, std::string table, std::string record,
                            std::string module);
// With no error, the context unchanged; otherwise `detail` = the error's text and, for a
// LogError, also `suggest` and `focus`.
base::Context NewErrorContext(const base::Context& ctx, const base::Error& err);

std::string FromModuleContext(const base::Context& ctx);
std::string FromGroupContext(const base::Context& ctx);
std::string FromProjectContext(const base::Context& ctx);  // falls back to the default identity
std::string FromTableContext(const base::Context& ctx);
std::string FromTableDataContext(const base::Context& ctx);
std::string FromSuggestContext(const base::Context& ctx);
int FromFocusContext(const base::Context& ctx);
std::string FromDetailContext(const base::Context& ctx);
std::string FromFlowContext(const base::Context& ctx);
std::string FromTraceIDContext(const base::Context& ctx);
std::string FromUserIDContext(const base::Context& ctx);
std::string FromTagContext(const base::Context& ctx);
base::Error FromStackContext(const base::Context& ctx);
std::string FromServiceContext(const base::Context& ctx);  // falls back to the default identity

}  // namespace logger
