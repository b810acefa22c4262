// The console and util modules of a VM.
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "jsbase/internal.h"
#include "jsbase/jsbase.h"
#include "logger/logger.h"

namespace jsbase {

namespace {

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form is needed because several executor threads may log at once, and localtime
  // shares one static result.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Keeps the write and flush of one line together when VMs on different threads print; the line is
// put together before the lock is taken.
std::mutex g_stdout_mu;

void DefaultSink(std::string_view method, const std::string& line) {
  if (method == "warn" || method == "error") {
    logger::PlainPrint(line);
    return;
  }
  std::string out = DatePrefix();
  out += line;
  out += '\n';
  std::lock_guard lock(g_stdout_mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Fills placeholders from left to right and appends leftover arguments with a space before each:
// "%s=%d" with "a", "5" and 7 gives "a=5 7".
std::string FormatArgs(Scope& scope, const JS::CallArgs& args, unsigned start) {
  JSContext* cx = scope.cx();
  std::string out;
  const unsigned n = args.length();
  if (start >= n) return out;
  unsigned next = start + 1;
  JS::RootedValue first(cx, args[start]);
  if (first.isString()) {
    std::string f = scope.ToText(first);
    for (size_t i = 0; i < f.size(); i++) {
      if (f[i] == '%' && i + 1 < f.size()) {
        const char c = f[i + 1];
        if (c == '%') {
          out += '%';
          i++;
          continue;
        }
        // A placeholder with no argument left is copied as it stands, as are unknown ones such as
        // %x and a trailing percent sign.
        if ((c == 's' || c == 'd' || c == 'j') && next < n) {
          JS::RootedValue arg(cx, args[next++]);
          if (c == 's') {
            out += scope.ToText(arg);
          } else if (c == 'd') {
            double d = 0;
            // Conversion throws for a Symbol or a BigInt, for example. The exception is cleared
            // and NaN is formatted, so that logging does not fail the script.
            if (!JS::ToNumber(cx, arg, &d)) {
              JS_ClearPendingException(cx);
              d = std::nan("");
            }
            JS::RootedValue num(cx, JS::NumberValue(d));
            out += scope.ToText(num);
          } else {
            auto json = scope.ToJson(arg);
            // Any ToJson failure prints this text, not only a cycle.
            out += json.ok() ? *json : std::string("[Circular]");
          }
          i++;
          continue;
        }
      }
      out += f[i];
    }
  } else {
    out += scope.ToText(first);
  }
  for (; next < n; next++) {
    JS::RootedValue arg(cx, args[next]);
    out += ' ';
    out += scope.ToText(arg);
  }
  return out;
}

base::Error SetConsole(Scope& scope, ConsoleSink sink) {
  JSContext* cx = scope.cx();
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console) return scope.TakeError();
  // The five methods share one sink, which lives as long as any of their closures holds it.
  auto shared = std::make_shared<ConsoleSink>(std::move(sink));
  for (const char* method : {"log", "info", "debug", "warn", "error"}) {
    std::string name = method;
    auto err =
        scope.DefineFunction(console, method, 0, [shared, name](Scope& s, JS::CallArgs& args) {
          (*shared)(name, FormatArgs(s, args));
          args.rval().setUndefined();
          return true;
        });
    // Returning here leaves the global untouched, so scripts do not see a console with only some
    // of its methods.
    if (err) return err;
  }
  JS::RootedValue v(cx, JS::ObjectValue(*console));
  if (auto err = scope.Pin("module:console", v)) return err;
  return scope.SetGlobal("console", v);
}

namespace internal {

base::Error InstallDefaultConsole(Scope& scope) {
  JSContext* cx = scope.cx();
  JS::RootedObject util(cx, JS_NewPlainObject(cx));
  if (!util) return scope.TakeError();
  auto err = scope.DefineFunction(util, "format", 1, [](Scope& s, JS::CallArgs& args) {
    // A null string means that the engine failed to make it, and returning false passes that
    // failure on.
    JSString* str = s.NewString(FormatArgs(s, args));
    if (!str) return false;
    args.rval().setString(str);
    return true;
  });
  if (err) return err;
  JS::RootedValue v(cx, JS::ObjectValue(*util));
  // Unlike console, util is only pinned under its module name and is not made a global here.
  if (auto e = scope.Pin("module:util", v)) return e;
  return SetConsole(scope, DefaultSink);
}

}  // namespace internal
}  // namespace jsbase
