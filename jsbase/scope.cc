// Scope: the access to one VM inside a host call; host functions; text conversions.
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <jsfriendapi.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "jsbase/internal.h"
#include "jsbase/jsbase.h"
#include "jsbase/runtime.h"

namespace jsbase {

namespace {

// Host functions: the std::function lives in a finalizable holder object that the script
// function keeps in its reserved slot.
void HostFunctionFinalize(JS::GCContext*, JSObject* obj) {
  // A holder whose slot was never filled gives null here, and deleting null does nothing.
  auto* fn = JS::GetMaybePtrFromReservedSlot<HostFunction>(obj, 0);
  delete fn;
}
// The seventh entry is the finalizer; the holder needs no other hook.
const JSClassOps kHostFunctionOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, HostFunctionFinalize,
    nullptr, nullptr, nullptr};
// Foreground finalization makes the collector destroy the std::function, and whatever it captured,
// on the context's own thread and not on a helper thread.
const JSClass kHostFunctionClass = {
    "HostFunction",    JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
    &kHostFunctionOps, JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The one native behind all host functions: it goes from the callee's reserved slot to the holder,
// and from the holder to the std::function. The scope it builds is good for this call only.
bool CallHostFunction(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* holder = &js::GetFunctionNativeReserved(&args.callee(), 0).toObject();
  auto* fn = JS::GetMaybePtrFromReservedSlot<HostFunction>(holder, 0);
  Vm* vm = CurrentVm(cx);
  if (!fn || !vm) {
    JS_ReportErrorASCII(cx, "host function called outside of its VM");
    return false;
  }
  Scope scope(cx, *vm);
  // The engine is built without exceptions: one unwinding through its frames would skip
  // their clean-up (rooting, the entered realm) and leave the context broken. What the host
  // throws becomes the script's exception instead.
  try {
    // The result is passed on unchanged: false with a pending exception is a script error that can
    // be caught, false without one ends the script.
    return (*fn)(scope, args);
  } catch (const std::exception& e) {
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    JS_ReportErrorUTF8(cx, "%s", e.what());
  } catch (...) {
    JS_ReportErrorASCII(cx, "host function failed");
  }
  return false;
}

// Guards GetBinding, which pastes the name into script text: "a.b" or "f()" is refused at the
// first character that is not allowed. Bytes from 0x80 up pass as parts of UTF-8 letters, and
// reserved words pass too; the engine judges both when it compiles the text.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = name[i];
    bool ok = c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9') || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- UTF-16 to UTF-8 ----------------------------------------------------------------------

void AppendUtf16AsUtf8(std::string& out, const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    // A high surrogate counts as half of a pair only when a low one follows within the n units, so
    // s[i + 1] is never read past the end.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
      // The extra i++ steps over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
      // character, EF BF BD.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // For example 0xE9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits
      // 0x29 into the second.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
}

// ---- Scope ---------------------------------------------------------------------------------

base::Error Scope::TakeError() {
  if (JS_IsExceptionPending(cx_)) {
    JS::RootedValue exc(cx_);
    if (!JS_GetPendingException(cx_, &exc)) exc.setUndefined();
    // Cleared before ToText, which may run the script's own toString and must not start with an
    // exception pending.
    JS_ClearPendingException(cx_);
    std::string text = ToText(exc);
    if (exc.isObject()) {
      JS::RootedObject obj(cx_, &exc.toObject());
      JSErrorReport* report = JS_ErrorFromException(cx_, obj);
      if (report && report->filename) {
        text += base::Format(" at %s:%d:%d", report->filename, report->lineno, report->column + 1);
      }
    }
    // The exception wins over a recorded stop; the stop is still taken, so that it does not turn
    // up as the text of a later failure.
    std::string stop;
    vm_.executor().TakeStop(&stop);
    return base::NewError(std::move(text));
  }
  std::string message;
  if (vm_.executor().TakeStop(&message)) return base::NewError(std::move(message));
  // The engine failed with neither an exception nor a recorded reason.
  return base::NewError("script terminated");
}

base::Error Scope::Eval(std::string_view code, std::string_view filename,
                        JS::MutableHandleValue out) {
  // A string_view need not end in a NUL, which the C string passed on needs.
  std::string file(filename);
  if (!internal::EvaluateScript(cx_, code, file.c_str(), out)) return TakeError();
  return {};
}

base::Error Scope::GetBinding(std::string_view name, JS::MutableHandleValue out) {
  out.setUndefined();
  if (!IsIdentifier(name)) return base::Errorf("invalid global name %q", std::string(name));
  // Top-level let/const/class bindings live in the global lexical scope, which only a
  // script can see; a plain property read would miss them.
  std::string code = base::Format("typeof %s === 'undefined' ? undefined : %s", name, name);
  return Eval(code, "binding", out);
}

base::Error Scope::SetGlobal(std::string_view name, JS::HandleValue value) {
  std::string n(name);
  // This writes a property of the global object. A top-level let or const of the same name still
  // hides it from scripts and from GetBinding.
  if (!JS_SetProperty(cx_, global_, n.c_str(), value)) return TakeError();
  return {};
}

base::Error Scope::Call(JS::HandleValue fn, JS::HandleValue this_value, JS::HandleValueArray args,
                        JS::MutableHandleValue out) {
  if (!JS::Call(cx_, this_value, fn, args, out)) return TakeError();
  return {};
}

base::Error Scope::CallGlobal(std::string_view name, const std::vector<HostArg>& args,
                              JS::MutableHandleValue out) {
  JS::RootedValue fn(cx_);
  // The prefix keeps resolved handlers apart from other pins in the same map.
  std::string key = "call:" + std::string(name);
  if (!Pinned(key, &fn)) {
    if (auto err = GetBinding(name, &fn)) return err;
    if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
      return base::Errorf("%s is not a function", std::string(name));
    }
    // The function is looked up once per VM and name: a script that later assigns another function
    // to the name does not change what is called. Failed look-ups are not pinned, so the next call
    // tries again.
    if (auto err = Pin(key, fn)) return err;
  }
  // The vector is rooted because converting a later argument can start a collection, which must
  // see and update the earlier ones.
  JS::RootedVector<JS::Value> argv(cx_);
  if (!argv.resize(args.size())) return base::NewError("out of memory");
  for (size_t i = 0; i < args.size(); i++) {
    if (auto err = ToValue(args[i], argv[i])) return err;
  }
  return Call(fn, JS::UndefinedHandleValue, argv, out);
}

base::Error Scope::ToValue(const HostArg& arg, JS::MutableHandleValue out) {
  return std::visit(
      [&](const auto& v) -> base::Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          out.setUndefined();
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.setNull();
        } else if constexpr (std::is_same_v<T, bool>) {
          out.setBoolean(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.setDouble(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Script numbers are doubles, so integers beyond 2^53 in size may be rounded.
          out.setNumber(double(v));
        } else if constexpr (std::is_same_v<T, std::string> ||
                             std::is_same_v<T, std::string_view>) {
          JSString* s = NewString(v);
          if (!s) return TakeError();
          out.setString(s);
        } else if constexpr (std::is_same_v<T, BytesArg>) {
          return BytesToBuffer(*this, v.bytes, out);
        } else if constexpr (std::is_same_v<T, JsonArg>) {
          return FromJson(v.text, out);
        } else {
          return FromJson(v.dump(), out);
        }
        return {};
      },
      arg);
}

base::Error Scope::FromJson(std::string_view text, JS::MutableHandleValue out) {
  JSString* s = NewString(text);
  if (!s) return TakeError();
  // Parsing allocates, so the string has to be rooted first. Empty text is a syntax error here,
  // not undefined.
  JS::RootedString str(cx_, s);
  if (!JS_ParseJSON(cx_, str, out)) return TakeError();
  return {};
}

namespace {
bool AppendJson(const char16_t* buf, uint32_t len, void* data) {
  AppendUtf16AsUtf8(*static_cast<std::string*>(data), buf, len);
  return true;
}
}  // namespace

base::Result<std::string> Scope::ToJson(JS::HandleValue value) {
  std::string out;
  JS::RootedValue v(cx_, value);
  if (!JS_Stringify(cx_, &v, nullptr, JS::NullHandleValue, AppendJson, &out)) {
    return TakeError();
  }
  return out;
}

base::Result<nlohmann::json> Scope::ToHost(JS::HandleValue value) {
  // The direct conversion spares writing and parsing text; values it declines take the JSON route
  // below.
  if (auto plain = PlainToHost(value)) return std::move(*plain);
  auto text = ToJson(value);
  if (!text.ok()) return text.error();
  // A value without a JSON form, such as undefined or a function, becomes JSON null.
  if (text->empty()) return nlohmann::json();
  try {
    return nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }
}

std::string Scope::ToText(JS::HandleValue value) {
  JS::RootedString str(cx_, JS::ToString(cx_, value));
  if (!str) {
    // Conversion can throw, for a symbol or from an object's own toString. The exception is
    // dropped so that the fallback leaves nothing pending.
    JS_ClearPendingException(cx_);
    return value.isObject() ? "[object]" : "<value>";
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx_, str);
  if (!chars) {
    JS_ClearPendingException(cx_);
    return "<value>";
  }
  return std::string(chars.get());
}

JSString* Scope::NewString(std::string_view utf8) {
  return JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(utf8.data(), utf8.size()));
}

JSObject* Scope::NewFunction(const char* name, unsigned nargs, HostFunction fn) {
  // The holder is rooted because making the function below can collect.
  JS::RootedObject holder(cx_, JS_NewObjectWithGivenProto(cx_, &kHostFunctionClass, nullptr));
  if (!holder) return nullptr;
  // From here the holder owns the std::function: if the next step fails, the unreachable holder's
  // finalizer frees it.
  JS::SetReservedSlot(holder, 0, JS::PrivateValue(new HostFunction(std::move(fn))));
  JS::RootedObject fun(cx_, JS_GetFunctionObject(js::NewFunctionWithReserved(cx_, CallHostFunction,
                                                                             nargs, 0, name)));
  if (!fun) return nullptr;
  // This reference keeps the holder, and so the std::function, alive as long as the script
  // function.
  js::SetFunctionNativeReserved(fun, 0, JS::ObjectValue(*holder));
  return fun;
}

base::Error Scope::DefineFunction(JS::HandleObject obj, const char* name, unsigned nargs,
                                  HostFunction fn) {
  JS::RootedObject fun(cx_, NewFunction(name, nargs, std::move(fn)));
  if (!fun) return TakeError();
  JS::RootedValue v(cx_, JS::ObjectValue(*fun));
  if (!JS_DefineProperty(cx_, obj, name, v, JSPROP_ENUMERATE)) return TakeError();
  return {};
}

// Finds or makes the property key for a name, in a small list per thread that is searched in
// order.
jsid LiteralKey(JSContext* cx, const char* name) {
  struct Entry {
    const char* name;
    jsid id;
  };
  thread_local JSContext* keys_cx = nullptr;
  thread_local std::vector<Entry> keys;
  // Keys belong to the context that made them, so another context on the thread starts an empty
  // list.
  if (keys_cx != cx) {
    keys.clear();
    keys_cx = cx;
  }
  for (const Entry& e : keys) {
    // Compares addresses, not text: `name` must be a literal or other storage that stays in place
    // unchanged. Equal text at two addresses only costs a second entry.
    if (e.name == name) return e.id;
  }
  JSString* atom = JS_AtomizeAndPinString(cx, name);
  if (!atom) {
    JS_ClearPendingException(cx);
    return JS::PropertyKey::Void();
  }
  // A pinned atom is not collected, which is why its key can be kept here without a root.
  keys.push_back({name, JS::PropertyKey::fromPinnedString(atom)});
  return keys.back().id;
}

bool GetLiteral(JSContext* cx, JS::HandleObject obj, const char* name, JS::MutableHandleValue out) {
  JS::RootedId key(cx, LiteralKey(cx, name));
  // When no key could be made, the property is read by its name instead.
  return key.isVoid() ? JS_GetProperty(cx, obj, name, out) : JS_GetPropertyById(cx, obj, key, out);
}

base::Error Scope::Pin(std::string_view key, JS::HandleValue value) {
  auto& slot = vm_.pins[std::string(key)];
  // A key pinned before keeps its root and only changes its value; a new key starts as an empty
  // pointer and gets its root here.
  if (slot) {
    slot->set(value);
  } else {
    slot = std::make_unique<JS::PersistentRootedValue>(cx_, value);
  }
  return {};
}

bool Scope::Pinned(std::string_view key, JS::MutableHandleValue out) {
  auto it = vm_.pins.find(key);
  // `out` is left untouched when the key is unknown.
  if (it == vm_.pins.end()) return false;
  out.set(it->second->get());
  return true;
}

}  // namespace jsbase
