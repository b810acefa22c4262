// The log fields carried by a context, and how a handle attaches them.
#include "logger/logger.h"

namespace logger {
namespace {

// All fields live in one record under one key: a line needs all of them, and one lookup
// beats sixteen walks of the context's value chain. Nothing in this driver sets trace_id,
// user_id, tag, stack, service or flow; they keep their place in a line's field order, where
// only service appears (the default identity's).
struct LogFields {
  // Empty text, a nil stack and a focus of 0 mean "not set", and WithContext leaves such fields
  // out of the line, except that project and service first fall back to the default identity.
  std::string trace_id, user_id, tag;
  base::Error stack;
  std::string service, module, project, table, group, suggest;
  int focus = 0;
  std::string table_data, flow, detail;
};

const base::ContextKey<LogFields> kFieldsKey;

// The reference points either at the record held by the context or at one shared empty record, so
// use it only while `ctx` is alive.
const LogFields& FieldsOf(const base::Context& ctx) {
  static const LogFields empty;
  const LogFields* f = ctx.Value(kFieldsKey);
  return f ? *f : empty;
}

template <class F>
base::Context Update(const base::Context& ctx, F&& change) {
  // Works on a copy, so `ctx` and contexts derived from it earlier keep their fields. Setting the
  // module and then the table yields a context with both, as the second copy starts from the
  // first.
  LogFields f = FieldsOf(ctx);
  change(f);
  return ctx.WithValue(kFieldsKey, std::move(f));
}

}  // namespace

base::Error NewErrorFocusNotice(std::string suggest, base::Error cause) {
  // NewErrorContext recognises this type by its cast and takes the suggestion and focus from it.
  return base::Error(std::make_shared<LogError>(std::move(suggest), 1, std::move(cause)));
}

// Moving `v` out through a reference works because Update runs the change exactly once, before the
// setter returns.
#define LOGGER_SETTER(Name, member)                                     \
  base::Context Name(const base::Context& ctx, std::string v) {         \
    return Update(ctx, [&](LogFields& f) { f.member = std::move(v); }); \
  }
LOGGER_SETTER(NewModuleContext, module)
LOGGER_SETTER(NewGroupContext, group)
LOGGER_SETTER(NewProjectContext, project)
LOGGER_SETTER(NewTableContext, table)
LOGGER_SETTER(NewTableDataContext, table_data)
LOGGER_SETTER(NewSuggestContext, suggest)
LOGGER_SETTER(NewDetailContext, detail)
#undef LOGGER_SETTER

base::Context NewFocusContext(const base::Context& ctx, int focus) {
  return Update(ctx, [&](LogFields& f) { f.focus = focus; });
}

base::Context NewTDMContext(const base::Context& ctx, std::string table, std::string record,
                            std::string module) {
  // One Update for the three fields copies the record once instead of three times.
  return Update(ctx, [&](LogFields& f) {
    f.table = std::move(table);
    f.table_data = std::move(record);
    f.module = std::move(module);
  });
}

base::Context NewErrorContext(const base::Context& ctx, const base::Error& err) {
  // A nil error leaves an earlier detail, suggestion and focus in place.
  if (!err) return ctx;
  return Update(ctx, [&](LogFields& f) {
    f.detail = err.Text();
    // Any other error type replaces only the detail; a suggestion and focus set before stay.
    if (const auto* le = dynamic_cast<const LogError*>(err.get())) {
      f.suggest = le->Suggest;
      f.focus = le->Focus;
    }
  });
}

std::string FromModuleContext(const base::Context& ctx) { return FieldsOf(ctx).module; }
std::string FromGroupContext(const base::Context& ctx) { return FieldsOf(ctx).group; }
std::string FromTableContext(const base::Context& ctx) { return FieldsOf(ctx).table; }
std::string FromTableDataContext(const base::Context& ctx) { return FieldsOf(ctx).table_data; }
std::string FromSuggestContext(const base::Context& ctx) { return FieldsOf(ctx).suggest; }
int FromFocusContext(const base::Context& ctx) { return FieldsOf(ctx).focus; }
std::string FromDetailContext(const base::Context& ctx) { return FieldsOf(ctx).detail; }
std::string FromFlowContext(const base::Context& ctx) { return FieldsOf(ctx).flow; }
std::string FromTraceIDContext(const base::Context& ctx) { return FieldsOf(ctx).trace_id; }
std::string FromUserIDContext(const base::Context& ctx) { return FieldsOf(ctx).user_id; }
std::string FromTagContext(const base::Context& ctx) { return FieldsOf(ctx).tag; }
base::Error FromStackContext(const base::Context& ctx) { return FieldsOf(ctx).stack; }

std::string FromProjectContext(const base::Context& ctx) {
  const auto& f = FieldsOf(ctx);
  return f.project.empty() ? Default().syslog().ProjectId : f.project;
}

std::string FromServiceContext(const base::Context& ctx) {
  const auto& f = FieldsOf(ctx);
  return f.service.empty() ? Default().syslog().ServiceName : f.service;
}

Logger Logger::WithContext(const base::Context& ctx) const {
  // An empty handle has nothing to write with, so the default handle does the work and its
  // attributes are the base.
  if (!engine_) return Default().WithContext(ctx);
  const LogFields& f = FieldsOf(ctx);
  const Syslog& id = Default().syslog();
  Logger l = *this;
  // Copies of a handle share one attribute list, so it is duplicated before anything is appended;
  // otherwise the fields would show up in their lines too.
  auto attrs =
      attrs_ ? std::make_shared<std::vector<Attr>>(*attrs_) : std::make_shared<std::vector<Attr>>();
  auto add = [&](const char* key, const std::string& v) {
    // Rendered now, since the engine appends attribute values to the line unchanged.
    if (!v.empty()) attrs->push_back(Attr{key, Render(v)});
  };
  add("trace_id", f.trace_id);
  add("user_id", f.user_id);
  add("tag", f.tag);
  if (f.stack) attrs->push_back(Attr{"stack", Render(f.stack.DetailText())});
  // No tracing spans exist in this process, so traceId/spanId are never written.
  const std::string& service = f.service.empty() ? id.ServiceName : f.service;
  // logType goes out only together with a service name.
  if (!service.empty()) {
    attrs->push_back(Attr{"logType", Render(std::string_view("__syslog__"))});
    attrs->push_back(Attr{"service", Render(service)});
  }
  add("module", f.module);
  add("projectId", f.project.empty() ? id.ProjectId : f.project);
  add("table", f.table);
  add("group", f.group);
  add("suggest", f.suggest);
  // Zero is the unset focus; negative values are dropped as well.
  if (f.focus > 0) attrs->push_back(Attr{"focus", Render(static_cast<int64_t>(f.focus))});
  add("tableData", f.table_data);
  add("flow", f.flow);
  add("detail", f.detail);
  l.attrs_ = std::move(attrs);
  return l;
}

}  // namespace logger
