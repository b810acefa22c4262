// Script values as host values without their JSON text.
//
// A parse script's result crosses from the engine on every device message. Through
// JSON.stringify and a parse of the text it costs two passes and a string as large as the
// result; the walk here builds the same tree in one pass for what scripts return in
// practice (plain objects, arrays, strings, numbers, booleans, null). Everything else
// (toJSON, proxies, accessors, boxed and other built-in objects, BigInt, unpaired
// surrogates, very deep, cyclic or huge values) is left to the JSON text, so results and
// error texts stay exactly those of the text. The same walk one level at a time
// (PlainElements, PlainMembers, PlainValue) lets a reader fill its own records directly, as
// the parse step does with its results, instead of building a document and decoding it.
#include <js/Array.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/Proxy.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jsbase/internal.h"
#include "jsbase/runtime.h"

namespace jsbase {

namespace {

// Deeper values (and cycles, which never end) take the text path, which reports cycles.
constexpr int kMaxDepth = 64;
// Larger arrays take the text path too: a sparse `new Array(1e9)` is the engine's to refuse.
constexpr uint32_t kMaxArrayLength = 1u << 20;
// Integral doubles print exactly below 2^53; above, the text holds the shortest digits
// padded with zeros, which parse back to another integer than the double's.
constexpr double kExactIntegers = 9007199254740992.0;

class PlainWalk {
 public:
  explicit PlainWalk(JSContext* cx) : cx_(cx) {}

  // False when the value needs the text path. `absent` for what JSON leaves out
  // (undefined, functions, symbols): dropped from objects, null in arrays.
  bool Value(JS::HandleValue v, nlohmann::json& out, bool& absent, int depth) {
    absent = false;
    if (v.isNull()) {
      out = nullptr;
    } else if (v.isBoolean()) {
      out = v.toBoolean();
    } else if (v.isInt32()) {
      const int32_t i = v.toInt32();
      // The text's parse makes non-negative integers unsigned.
      if (i >= 0) {
        out = static_cast<uint64_t>(i);
      } else {
        out = static_cast<int64_t>(i);
      }
    } else if (v.isDouble()) {
      return Number(v.toDouble(), out);
    } else if (v.isString()) {
      std::string s;
      if (!String(v.toString(), s)) return false;
      out = std::move(s);
    } else if (v.isUndefined() || v.isSymbol()) {
      absent = true;
    } else if (v.isObject()) {
      JS::RootedObject obj(cx_, &v.toObject());
      return Object(obj, out, absent, depth);
    } else {
      return false;  // BigInt: the text path throws the engine's TypeError
    }
    return true;
  }

 private:
  static bool Number(double d, nlohmann::json& out) {
    if (!std::isfinite(d)) {
      out = nullptr;
    } else if (d != std::trunc(d)) {
      out = d;  // the shortest text parses back to the same double
    } else if (std::fabs(d) >= kExactIntegers) {
      return false;
    } else if (d >= 0) {
      out = static_cast<uint64_t>(d);  // -0 prints "0"
    } else {
      out = static_cast<int64_t>(d);
    }
    return true;
  }

  bool String(JSString* str, std::string& out) {
    // May flatten a rope, which allocates: only the linear string it returns is used after.
    JSLinearString* s = JS_EnsureLinearString(cx_, str);
    if (!s) return false;
    JS::AutoCheckCannotGC nogc;
    const size_t n = JS::GetLinearStringLength(s);
    if (JS::LinearStringHasLatin1Chars(s)) {
      const JS::Latin1Char* c = JS::GetLatin1LinearStringChars(nogc, s);
      out.reserve(n);
      for (size_t i = 0; i < n; i++) {
        if (c[i] < 0x80) {
          out.push_back(static_cast<char>(c[i]));
        } else {
          out.push_back(static_cast<char>(0xC0 | (c[i] >> 6)));
          out.push_back(static_cast<char>(0x80 | (c[i] & 0x3F)));
        }
      }
      return true;
    }
    const char16_t* c = JS::GetTwoByteLinearStringChars(nogc, s);
    // An unpaired surrogate is escaped by JSON.stringify and refused by the text's parse:
    // that error is the text path's to give.
    for (size_t i = 0; i < n; i++) {
      if (c[i] >= 0xD800 && c[i] <= 0xDBFF) {
        if (i + 1 >= n || c[i + 1] < 0xDC00 || c[i + 1] > 0xDFFF) return false;
        i++;
      } else if (c[i] >= 0xDC00 && c[i] <= 0xDFFF) {
        return false;
      }
    }
    AppendUtf16AsUtf8(out, c, n);
    return true;
  }

  bool Object(JS::HandleObject obj, nlohmann::json& out, bool& absent, int depth) {
    js::ESClass cls;
    if (!Container(obj, cls, absent, depth)) return false;
    if (absent) return true;
    return cls == js::ESClass::Array ? Array(obj, out, depth) : Record(obj, out, depth);
  }

 public:
  // Whether JSON.stringify would write `obj` as a plain array or object (`cls`), with nothing
  // of its own to run; `absent` for a function, which it leaves out.
  bool Container(JS::HandleObject obj, js::ESClass& cls, bool& absent, int depth) {
    absent = false;
    if (depth >= kMaxDepth || js::IsProxy(obj)) return false;
    if (JS::IsCallable(obj)) {
      absent = true;
      return true;
    }
    if (!JS::GetBuiltinClass(cx_, obj, &cls)) return false;
    if (cls != js::ESClass::Object && cls != js::ESClass::Array) return false;
    // JSON.stringify reads toJSON on every object; one that has it is the text path's.
    JS::RootedValue to_json(cx_);
    if (!GetLiteral(cx_, obj, "toJSON", &to_json)) return false;
    return !(to_json.isObject() && JS::IsCallable(&to_json.toObject()));
  }

  // The elements of an array, holes and all, as JSON.stringify reads them.
  template <class F>
  bool Elements(JS::HandleObject obj, F&& each) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx_, obj, &length) || length > kMaxArrayLength) return false;
    JS::RootedValue element(cx_);
    for (uint32_t i = 0; i < length; i++) {
      if (!JS_GetElement(cx_, obj, i, &element)) return false;
      if (!each(i, length, element)) return false;
    }
    return true;
  }

  // The own enumerable string-keyed members of an object, as JSON.stringify takes them, with
  // their keys in UTF-8; the value may still be one that JSON leaves out.
  template <class F>
  bool Members(JS::HandleObject obj, F&& each) {
    JS::RootedIdVector ids(cx_);
    if (!js::GetPropertyKeys(cx_, obj, JSITER_OWNONLY, &ids)) return false;
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx_);
    JS::RootedValue value(cx_);
    JS::RootedId id(cx_);
    std::string key;
    for (size_t i = 0; i < ids.length(); i++) {
      id = ids[i];
      if (!JS_GetOwnPropertyDescriptorById(cx_, obj, id, &desc)) return false;
      if (desc.isNothing()) continue;
      // A getter would run again if a later part sends the whole value down the text path.
      if (!desc->isDataDescriptor()) return false;
      value = desc->value();
      key.clear();
      if (id.isInt()) {
        key = std::to_string(id.toInt());
      } else if (id.isString()) {
        if (!String(id.toString(), key)) return false;
      } else {
        continue;
      }
      if (!each(std::string_view(key), JS::HandleValue(value))) return false;
    }
    return true;
  }

 private:
  bool Array(JS::HandleObject obj, nlohmann::json& out, int depth) {
    out = nlohmann::json::array();
    return Elements(obj, [&](uint32_t i, uint32_t length, JS::HandleValue element) {
      if (i == 0) out.get_ref<nlohmann::json::array_t&>().reserve(length);
      nlohmann::json item;
      bool absent = false;
      if (!Value(element, item, absent, depth + 1)) return false;
      out.push_back(absent ? nlohmann::json(nullptr) : std::move(item));
      return true;
    });
  }

  bool Record(JS::HandleObject obj, nlohmann::json& out, int depth) {
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    return Members(obj, [&](std::string_view key, JS::HandleValue value) {
      nlohmann::json item;
      bool absent = false;
      if (!Value(value, item, absent, depth + 1)) return false;
      if (!absent) members.insert_or_assign(std::string(key), std::move(item));
      return true;
    });
  }

  JSContext* cx_;
};

// A failed walk leaves nothing pending: whatever it met is met again, and reported, by the text
// path.
bool ClearedFailure(JSContext* cx) {
  if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
  return false;
}

}  // namespace

bool Scope::PlainElements(JS::HandleValue value,
                          const std::function<bool(JS::HandleValue element)>& each) {
  if (!value.isObject()) return false;
  PlainWalk walk(cx_);
  JS::RootedObject obj(cx_, &value.toObject());
  js::ESClass cls;
  bool absent = false;
  if (!walk.Container(obj, cls, absent, 0) || absent || cls != js::ESClass::Array) {
    return ClearedFailure(cx_);
  }
  if (!walk.Elements(obj, [&](uint32_t, uint32_t, JS::HandleValue e) { return each(e); })) {
    return ClearedFailure(cx_);
  }
  return true;
}

bool Scope::PlainMembers(
    JS::HandleValue value,
    const std::function<bool(std::string_view key, JS::HandleValue member)>& each) {
  if (!value.isObject()) return false;
  PlainWalk walk(cx_);
  JS::RootedObject obj(cx_, &value.toObject());
  js::ESClass cls;
  bool absent = false;
  if (!walk.Container(obj, cls, absent, 0) || absent || cls != js::ESClass::Object) {
    return ClearedFailure(cx_);
  }
  if (!walk.Members(obj, each)) return ClearedFailure(cx_);
  return true;
}

bool Scope::PlainValue(JS::HandleValue value, nlohmann::json& out, bool& absent) {
  PlainWalk walk(cx_);
  if (!walk.Value(value, out, absent, 0)) return ClearedFailure(cx_);
  return true;
}

std::optional<nlohmann::json> Scope::PlainToHost(JS::HandleValue value) {
  PlainWalk walk(cx_);
  nlohmann::json out;
  bool absent = false;
  if (walk.Value(value, out, absent, 0) && !absent) return out;
  ClearedFailure(cx_);
  return std::nullopt;
}

}  // namespace jsbase
