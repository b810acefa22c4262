/*
 * Exposes a host Log to scripts as an object whose methods turn their arguments into one line of
 * text and hand it to the structured logger. NewLogObject stores a heap-allocated shared_ptr in
 * the object's reserved slot, LogMethod reads it back on each call, and LogFinalize frees it when
 * the object is collected. The text is built before Write checks the level, so a disabled level
 * still pays for formatting and still runs a script's toJSON or toString.
 */
#include "jsbase/log/log.h"

#include <js/Conversions.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>

namespace jsbase::log {

base::Context Log::LogContext() const {
  base::Context ctx;
  if (!options.Key.empty()) ctx = logger::NewTableContext(ctx, options.Key);
  if (!options.Group.empty()) ctx = logger::NewGroupContext(ctx, options.Group);
  if (!options.Module.empty()) ctx = logger::NewModuleContext(ctx, options.Module);
  if (!options.Project.empty()) ctx = logger::NewProjectContext(ctx, options.Project);
  return ctx;
}

void Log::Write(logger::Level level, std::string_view line) const {
  logger::Logger l = logger::WithContext(LogContext());
  if (l.Enabled(level)) l.Write(level, line);
}

// Built once on first use; every caller shares the same immutable instance.
std::shared_ptr<const Log> DefaultLog() {
  static const auto log = std::make_shared<const Log>();
  return log;
}

namespace {

// The slot is still unset if a collection comes before NewLogObject fills it; the pointer is then
// null and the delete does nothing.
void LogFinalize(JS::GCContext*, JSObject* obj) {
  delete JS::GetMaybePtrFromReservedSlot<std::shared_ptr<const Log>>(obj, 0);
}
const JSClassOps kLogOps = {nullptr, nullptr,     nullptr, nullptr, nullptr,
                            nullptr, LogFinalize, nullptr, nullptr, nullptr};
const JSClass kLogClass = {"Log",
                           JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                           &kLogOps,
                           JS_NULL_CLASS_SPEC,
                           JS_NULL_CLASS_EXT,
                           JS_NULL_OBJECT_OPS};

// JS_Stringify may deliver the text in several pieces, so each is appended; returning false would
// abort it.
bool AppendUtf16(const char16_t* buf, uint32_t len, void* data) {
  auto* out = static_cast<std::u16string*>(data);
  out->append(buf, len);
  return true;
}

// One argument's text: texts as they are, objects in their JSON form, anything else (or
// an object without a JSON form) as the script's String(v).
std::string ArgText(JSContext* cx, JS::HandleValue v) {
  JS::RootedString str(cx);
  if (v.isObject()) {
    std::u16string json;
    JS::RootedValue copy(cx, v);
    if (JS_Stringify(cx, &copy, nullptr, JS::NullHandleValue, AppendUtf16, &json) &&
        !json.empty()) {
      str = JS_NewUCStringCopyN(cx, json.data(), json.size());
    }
    // A cyclic object or a throwing toJSON leaves an exception pending; it must go before ToString
    // below runs as the fallback.
    JS_ClearPendingException(cx);
  }
  // Can run script code and can throw: a symbol has no implicit string form, so it ends up as
  // "<value>".
  if (!str) str = JS::ToString(cx, v);
  if (!str) {
    JS_ClearPendingException(cx);
    return "<value>";
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  if (!chars) {
    JS_ClearPendingException(cx);
    return "<value>";
  }
  return chars.get();
}

template <logger::Level L>
bool LogMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Set first, so that every early return below also gives the script undefined.
  args.rval().setUndefined();
  // Script logging never fails towards the script.
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kLogClass) {
    return true;
  }
  auto* log =
      JS::GetMaybePtrFromReservedSlot<std::shared_ptr<const Log>>(&args.thisv().toObject(), 0);
  if (!log || !*log) return true;
  std::string line;
  for (unsigned i = 0; i < args.length(); i++) {
    // Info("a", {b: 1}) writes the line a {"b":1}.
    if (i > 0) line += ' ';
    JS::RootedValue v(cx, args[i]);
    line += ArgText(cx, v);
  }
  (*log)->Write(L, line);
  return true;
}

const JSFunctionSpec kLogMethods[] = {JS_FN("Debug", LogMethod<logger::Level::kDebug>, 0, 0),
                                      JS_FN("Info", LogMethod<logger::Level::kInfo>, 0, 0),
                                      JS_FN("Warn", LogMethod<logger::Level::kWarn>, 0, 0),
                                      JS_FN("Error", LogMethod<logger::Level::kError>, 0, 0),
                                      JS_FS_END};

// The property is a copy for scripts to read: assigning to it does not change the Options that
// Write uses.
bool SetText(JSContext* cx, JS::HandleObject obj, const char* name, const std::string& text) {
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (!s) return false;
  JS::RootedValue v(cx, JS::StringValue(s));
  return JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

}  // namespace

JSObject* NewLogObject(JSContext* cx, std::shared_ptr<const Log> log) {
  JS::RootedObject obj(cx, JS_NewObject(cx, &kLogClass));
  if (!obj) return nullptr;
  // Copied before the move below empties `log`. A null `log` gives empty options and an object
  // whose methods write nothing.
  const Options opts = log ? log->options : Options{};
  // From here the finalizer owns the allocation, so the failure returns below need no cleanup.
  JS::SetReservedSlot(obj, 0, JS::PrivateValue(new std::shared_ptr<const Log>(std::move(log))));
  if (!JS_DefineFunctions(cx, obj, kLogMethods)) return nullptr;
  JS::RootedObject options(cx, JS_NewPlainObject(cx));
  if (!options || !SetText(cx, options, "Project", opts.Project) ||
      !SetText(cx, options, "Module", opts.Module) || !SetText(cx, options, "Group", opts.Group) ||
      !SetText(cx, options, "Key", opts.Key)) {
    return nullptr;
  }
  JS::RootedValue ov(cx, JS::ObjectValue(*options));
  if (!JS_DefineProperty(cx, obj, "options", ov, JSPROP_ENUMERATE)) return nullptr;
  return obj;
}

}  // namespace jsbase::log
