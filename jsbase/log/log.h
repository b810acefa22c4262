// The script logger `logger`: Debug, Info, Warn and Error write their arguments, joined by
// blanks, through the structured logger with the options as context fields.
#pragma once

#include <jsapi.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/record.h"
#include "logger/logger.h"

namespace jsbase::log {

struct Options {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;
};
constexpr auto DescribeFields(const Options*) {
  return std::make_tuple(base::Field("Project", "project", &Options::Project),
                         base::Field("Module", "module", &Options::Module),
                         base::Field("Group", "group", &Options::Group),
                         base::Field("Key", "key", &Options::Key));
}

struct Log {
  Options options;

  // A fresh context per line: table (Key), group, module, projectId (Project), each only
  // when not empty.
  base::Context LogContext() const;
  void Write(logger::Level level, std::string_view line) const;
};

// The default script logger, all options empty.
std::shared_ptr<const Log> DefaultLog();

// The script object for `log` (methods Debug, Info, Warn, Error; `options` with Project,
// Module, Group, Key). Null with a pending exception on failure.
JSObject* NewLogObject(JSContext* cx, std::shared_ptr<const Log> log);

}  // namespace jsbase::log
