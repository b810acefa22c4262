// Bytes between the host and scripts, and the eight 64-bit Buffer functions.
#include <js/ArrayBuffer.h>
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <js/experimental/TypedData.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "errors/errors.h"
#include "jsbase/internal.h"
#include "jsbase/jsbase.h"

namespace jsbase {

namespace {

// Reads `name` as an integer; -1 when the object has no such property.
bool ReadIntProperty(JSContext* cx, JS::HandleObject obj, const char* name, int64_t* out) {
  // The lookups here can run script code, such as a getter or a proxy trap, so a false return
  // means that an exception may be pending and `out` must not be used.
  bool has = false;
  if (!JS_HasProperty(cx, obj, name, &has)) return false;
  if (!has) {
    *out = -1;
    return true;
  }
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) return false;
  double d = 0;
  if (!JS::ToNumber(cx, v, &d)) return false;
  // Casting a NaN or an out-of-range double to int64_t is undefined, so both are handled first:
  // NaN becomes 0 and 1e300 becomes INT64_MAX. The bounds lie slightly inside the true limits,
  // which are near 9.223e18.
  if (std::isnan(d)) {
    *out = 0;
  } else if (d >= 9.2e18) {
    *out = INT64_MAX;
  } else if (d <= -9.2e18) {
    *out = INT64_MIN;
  } else {
    *out = static_cast<int64_t>(std::trunc(d));
  }
  return true;
}

// BufferToBytes without a Scope: `code` is 0 on success, else the refusal's code; returns
// false only when the engine failed (exception pending).
bool ViewBytes(JSContext* cx, JS::HandleValue value, std::span<uint8_t>* bytes, int64_t* code,
               int64_t* offset_out, int64_t* length_out) {
  *code = 0;
  *bytes = {};
  if (!value.isObject()) {
    *code = kCodeNotObject;
    return true;
  }
  JS::RootedObject obj(cx, &value.toObject());
  bool has = false;
  // The lookup includes the prototype chain, which is where a Uint8Array has its `buffer` getter.
  if (!JS_HasProperty(cx, obj, "buffer", &has)) return false;
  if (!has) {
    *code = kCodeNoBuffer;
    return true;
  }
  JS::RootedValue buffer(cx);
  if (!JS_GetProperty(cx, obj, "buffer", &buffer)) return false;
  if (!buffer.isObject() || !JS::IsArrayBufferObject(&buffer.toObject())) {
    *code = kCodeNotArrayBuffer;
    return true;
  }
  JS::RootedObject array_buffer(cx, &buffer.toObject());
  int64_t offset = -1;
  int64_t length = -1;
  // These reads can run script, so they come before the size and the data pointer are taken: a
  // getter that detaches the buffer is then seen as size 0. A plain Uint8Array has `length` but no
  // `offset`, so it gets -1 here and is refused below.
  if (!ReadIntProperty(cx, obj, "offset", &offset)) return false;
  if (!ReadIntProperty(cx, obj, "length", &length)) return false;
  *offset_out = offset;
  *length_out = length;
  const int64_t size = JS::IsDetachedArrayBufferObject(array_buffer)
                           ? 0
                           : static_cast<int64_t>(JS::GetArrayBufferByteLength(array_buffer));
  // With size 8 and offset 4, length 4 passes and length 5 exceeds the 4 bytes left. Subtracting
  // avoids the overflow that offset + length would have with a length clamped to INT64_MAX. An
  // offset equal to size is refused even with length 0, and so is every view of an empty or
  // detached buffer.
  if (offset < 0 || length < 0 || offset >= size || length > size - offset) {
    *code = kCodeOutOfRange;
    return true;
  }
  // The guard ends with this function but the span does not. The bytes belong to the ArrayBuffer,
  // so a caller must finish with them before it runs script or allocates in the engine, either of
  // which may move or free them.
  JS::AutoCheckCannotGC nogc;
  bool shared = false;
  uint8_t* data = JS::GetArrayBufferData(array_buffer, &shared, nogc);
  *bytes = std::span<uint8_t>(data + offset, static_cast<size_t>(length));
  return true;
}

// Prints without an exponent, so 1e21 appears as 1 and 21 zeros; snprintf cuts anything longer
// than 63 characters.
std::string NumberText(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return buf;
}

// Used for error texts. Converting an object may run its toString, and a Symbol cannot be
// converted at all; the exception is cleared so that the caller's own message is the one reported.
std::string ValueText(JSContext* cx, JS::HandleValue v) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return v.isObject() ? "[object]" : "<value>";
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  if (!chars) {
    JS_ClearPendingException(cx);
    return "<value>";
  }
  return chars.get();
}

// The offset argument: an integer number not below 0.
bool CheckOffset(JSContext* cx, JS::HandleValue v, double* offset) {
  // There is no conversion: the string "8" is refused, and so are 1.5, NaN and Infinity, all with
  // the general message below. Only negative integers get the more specific one.
  if (v.isNumber()) {
    double d = v.toNumber();
    if (std::isfinite(d) && d == std::trunc(d)) {
      if (d < 0) {
        return StopScript(cx, base::Format("invalid offset %s, cannot be negative", NumberText(d)));
      }
      *offset = d;
      return true;
    }
  }
  return StopScript(cx, base::Format("invalid offset '%s'", ValueText(cx, v)));
}

// The bytes of `this` and the range check shared by all eight functions.
bool TargetBytes(JSContext* cx, const JS::CallArgs& args, double offset, uint8_t** at) {
  std::span<uint8_t> bytes;
  int64_t code = 0, o = 0, l = 0;
  if (!ViewBytes(cx, args.thisv(), &bytes, &code, &o, &l)) return false;
  if (code != 0) bytes = {};  // a refused Buffer counts as empty
  const double size = static_cast<double>(bytes.size());
  // Compared as doubles because an offset such as 1e300 does not fit size_t; the cast below runs
  // only once the offset is known to be at most size - 8. In a 12-byte Buffer offset 4 passes and
  // offset 5 fails.
  if (offset + 8 > size) {
    return StopScript(cx, base::Format("the offset + length = %s is out of range buffer length %d",
                                       NumberText(offset + 8), bytes.size()));
  }
  *at = bytes.data() + static_cast<size_t>(offset);
  return true;
}

// Shifts bytes in from the most significant one, so the result does not depend on the host's byte
// order. The bytes 01 00 00 00 00 00 00 00 give 1 when little, else 0x0100000000000000.
uint64_t Load(const uint8_t* p, bool little) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    int b = little ? 7 - i : i;
    v = (v << 8) | p[b];
  }
  return v;
}

void Store(uint8_t* p, uint64_t v, bool little) {
  for (int i = 0; i < 8; i++) {
    uint8_t byte = static_cast<uint8_t>(v >> (8 * i));
    p[little ? i : 7 - i] = byte;
  }
}

template <bool Signed, bool Little>
bool ReadBig(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // StopScript records the message on the executor and returns false without raising an exception,
  // so a script's catch block does not see this failure.
  if (args.length() < 1) return StopScript(cx, "the offset is not specified");
  double offset = 0;
  if (!CheckOffset(cx, args[0], &offset)) return false;
  uint8_t* at = nullptr;
  if (!TargetBytes(cx, args, offset, &at)) return false;
  uint64_t bits = Load(at, Little);
  // The result is a Number, not a BigInt, so integers beyond 2^53 are rounded to the nearest
  // double: 9007199254740993 comes back as 9007199254740992. Eight FF bytes read as -1 when
  // signed.
  if constexpr (Signed) {
    args.rval().setNumber(static_cast<double>(static_cast<int64_t>(bits)));
  } else {
    args.rval().setNumber(static_cast<double>(bits));
  }
  return true;
}

// Arguments are the value, then the offset. The value, the offset and the target range are checked
// in that order, and nothing is stored until all three pass.
template <bool Signed, bool Little>
bool WriteBig(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 2) return StopScript(cx, "the value or offset is not specified");
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  uint64_t bits = 0;
  bool ok = false;
  if (args[0].isNumber()) {
    double d = args[0].toNumber();
    if (std::isfinite(d) && d == std::trunc(d)) {
      if constexpr (Signed) {
        // The upper bound is exclusive because 2^63 itself does not fit int64_t, while -2^63 does.
        // INT64_MAX would round up to 2^63 as a double, hence the written-out constant.
        if (d >= -kTwo63 && d < kTwo63) {
          bits = static_cast<uint64_t>(static_cast<int64_t>(d));
          ok = true;
        }
      } else {
        if (d < 0) {
          return StopScript(
              cx, base::Format("invalid value '%s', cannot be negative", ValueText(cx, args[0])));
        }
        if (d < kTwo64) {
          bits = static_cast<uint64_t>(d);
          ok = true;
        }
      }
    }
  }
  if (!ok) return StopScript(cx, base::Format("invalid value '%s'", ValueText(cx, args[0])));
  double offset = 0;
  if (!CheckOffset(cx, args[1], &offset)) return false;
  uint8_t* at = nullptr;
  // Must stay the last step before the store: the pointer it yields is valid only while no script
  // runs, and the error texts above may call a script's toString.
  if (!TargetBytes(cx, args, offset, &at)) return false;
  Store(at, bits, Little);
  args.rval().setUndefined();
  return true;
}

// The template flags are signedness, then little-endian. The 1 and 2 only set each function's
// `length` property; the functions count their arguments themselves.
const JSFunctionSpec kBigIntFunctions[] = {
    JS_FN("readBigInt64LE", (ReadBig<true, true>), 1, 0),
    JS_FN("readBigInt64BE", (ReadBig<true, false>), 1, 0),
    JS_FN("writeBigInt64LE", (WriteBig<true, true>), 2, 0),
    JS_FN("writeBigInt64BE", (WriteBig<true, false>), 2, 0),
    JS_FN("readBigUInt64LE", (ReadBig<false, true>), 1, 0),
    JS_FN("readBigUInt64BE", (ReadBig<false, false>), 1, 0),
    JS_FN("writeBigUInt64LE", (WriteBig<false, true>), 2, 0),
    JS_FN("writeBigUInt64BE", (WriteBig<false, false>), 2, 0),
    JS_FS_END};

}  // namespace

namespace internal {
bool DefineBigIntFunctions(JSContext* cx, JS::HandleObject prototype) {
  return JS_DefineFunctions(cx, prototype, kBigIntFunctions);
}
}  // namespace internal

// On success the span borrows the script's memory and owns nothing. Each refusal code becomes a
// 400 response, while an engine failure is returned through TakeError.
base::Result<std::span<uint8_t>> BufferToBytes(Scope& scope, JS::HandleValue value) {
  std::span<uint8_t> bytes;
  int64_t code = 0, offset = -1, length = -1;
  if (!ViewBytes(scope.cx(), value, &bytes, &code, &offset, &length)) return scope.TakeError();
  switch (code) {
    case 0:
      return bytes;
    case kCodeNotObject:
      return errors::NewResponse(400, code, nlohmann::json::object(), "参数格式非Object");
    case kCodeNoBuffer:
      return errors::NewResponse(400, code, nlohmann::json::object(), "未找到buffer");
    case kCodeNotArrayBuffer:
      return errors::NewResponse(400, code, nlohmann::json::object(), "参数格式非arrayBuffer");
    default:
      return errors::NewResponse(400, kCodeOutOfRange,
                                 nlohmann::json{{"offset", offset}, {"length", length}},
                                 "offset %d 或 length %d 超出 buffer 大小", offset, length);
  }
}

base::Error BytesToBuffer(Scope& scope, std::span<const uint8_t> bytes,
                          JS::MutableHandleValue out) {
  JSContext* cx = scope.cx();
  JS::RootedValue buffer(cx);
  if (!GetLiteral(cx, scope.global(), "Buffer", &buffer)) return scope.TakeError();
  if (buffer.isUndefined()) {
    return errors::NewResponse(400, kCodeBufferMissing, nlohmann::json::object(), "未加载Buffer");
  }
  JS::RootedValue from(cx);
  if (buffer.isObject()) {
    JS::RootedObject buffer_obj(cx, &buffer.toObject());
    if (!GetLiteral(cx, buffer_obj, "from", &from)) return scope.TakeError();
  }
  if (from.isUndefined()) {
    return errors::NewResponse(400, kCodeFromMissing, nlohmann::json::object(),
                               "未加载Buffer from方法");
  }
  if (!from.isObject() || !JS::IsCallable(&from.toObject())) {
    return errors::NewResponse(400, kCodeFromNotFunction, nlohmann::json::object(),
                               "Buffer from方法类型非FunctionCall");
  }
  JS::RootedObject bytes_obj(cx, JS_NewUint8Array(cx, bytes.size()));
  if (!bytes_obj) return scope.TakeError();
  if (!bytes.empty()) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    uint8_t* data = JS_GetUint8ArrayData(bytes_obj, &shared, nogc);
    std::memcpy(data, bytes.data(), bytes.size());
  }
  // The library's own `from` turns a Uint8Array into a copy of it with the prototype of the
  // library's Buffer class, read when it runs; the array above already is such a copy.
  const Vm& vm = scope.vm();
  if (vm.buffer_from && &from.toObject() == vm.buffer_from->get()) {
    JS::RootedObject cls(cx, vm.buffer_class->get());
    JS::RootedValue proto(cx);
    if (!GetLiteral(cx, cls, "prototype", &proto)) return scope.TakeError();
    // Anything else makes Object.setPrototypeOf throw, and that error is the library's.
    if (proto.isObject() || proto.isNull()) {
      JS::RootedObject proto_obj(cx, proto.toObjectOrNull());
      if (!JS_SetPrototype(cx, bytes_obj, proto_obj)) return scope.TakeError();
      out.setObject(*bytes_obj);
      return {};
    }
  }
  JS::RootedValue arg(cx, JS::ObjectValue(*bytes_obj));
  if (!JS::Call(cx, buffer, from, JS::HandleValueArray(arg), out)) return scope.TakeError();
  return {};
}

namespace internal {

namespace {

// What the library's utf8Slice makes of `b`, code unit for code unit. A byte that does not
// begin a valid sequence whose bytes are all there becomes U+FFFD and only that byte is
// consumed; overlong forms, surrogates and code points above U+10FFFF are not valid. The
// lead byte alone picks the length, so 0xF8 to 0xFF lead four-byte forms that never pass.
void DecodeAsLibrary(std::span<const uint8_t> b, std::u16string& out) {
  const size_t end = b.size();
  size_t i = 0;
  while (i < end) {
    const uint32_t first = b[i];
    const size_t n = first > 0xEF ? 4 : first > 0xDF ? 3 : first > 0xBF ? 2 : 1;
    int64_t cp = -1;
    if (i + n <= end) {
      switch (n) {
        case 1:
          if (first < 0x80) cp = first;
          break;
        case 2:
          if ((b[i + 1] & 0xC0) == 0x80) {
            const uint32_t t = (first & 0x1F) << 6 | (b[i + 1] & 0x3F);
            if (t > 0x7F) cp = t;
          }
          break;
        case 3:
          if ((b[i + 1] & 0xC0) == 0x80 && (b[i + 2] & 0xC0) == 0x80) {
            const uint32_t t = (first & 0xF) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F);
            if (t > 0x7FF && (t < 0xD800 || t > 0xDFFF)) cp = t;
          }
          break;
        default:
          if ((b[i + 1] & 0xC0) == 0x80 && (b[i + 2] & 0xC0) == 0x80 && (b[i + 3] & 0xC0) == 0x80) {
            const uint32_t t = (first & 0xF) << 18 | (b[i + 1] & 0x3F) << 12 |
                               (b[i + 2] & 0x3F) << 6 | (b[i + 3] & 0x3F);
            if (t > 0xFFFF && t < 0x110000) cp = t;
          }
      }
    }
    if (cp < 0) {
      out.push_back(u'\uFFFD');
      i += 1;
      continue;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(((cp >> 10) & 0x3FF) | 0xD800));
      cp = 0xDC00 | (cp & 0x3FF);
    }
    out.push_back(static_cast<char16_t>(cp));
    i += n;
  }
}

std::atomic<bool> g_lend_utf8{true};

}  // namespace

void LendUtf8DecoderForTests(bool lend) { g_lend_utf8 = lend; }

bool LibraryUtf8Slice(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (args.length() < 3 || !args[0].isObject() || !args[1].isInt32() || !args[2].isInt32()) {
    return true;
  }
  JSObject* obj = &args[0].toObject();
  const int32_t start = args[1].toInt32();
  const int32_t end = args[2].toInt32();
  // Text that is all ASCII is its own bytes (the common case, taken as Latin-1 without a
  // second copy); the rest is decoded. Either is copied out first: making the string may
  // move the array and the bytes it holds inline.
  constexpr size_t kOnStack = 256;
  char ascii_on_stack[kOnStack];
  std::string ascii_on_heap;
  std::string_view ascii;
  std::u16string text;
  {
    JS::AutoCheckCannotGC nogc;
    size_t length = 0;
    bool shared = false;
    uint8_t* data = nullptr;
    // Its own Uint8Array only (not another's through a wrapper), and only the elements it
    // has: past them the library reads undefined, which is its loop's to turn into text.
    if (JS_GetObjectAsUint8Array(obj, &length, &shared, &data) != obj || shared) return true;
    if (start < 0 || static_cast<size_t>(std::max(end, 0)) > length) return true;
    if (end > start) {
      std::span<const uint8_t> bytes(data + start, static_cast<size_t>(end - start));
      if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x80; })) {
        char* to = ascii_on_stack;
        if (bytes.size() > kOnStack) {
          ascii_on_heap.resize(bytes.size());
          to = ascii_on_heap.data();
        }
        std::memcpy(to, bytes.data(), bytes.size());
        ascii = std::string_view(to, bytes.size());
      } else {
        DecodeAsLibrary(bytes, text);
      }
    }
  }
  JSString* str = nullptr;
  if (!ascii.empty()) {
    str = JS_NewStringCopyN(cx, ascii.data(), ascii.size());
  } else if (!text.empty()) {
    str = JS_NewUCStringCopyN(cx, text.data(), text.size());
  } else {
    str = JS_GetEmptyString(cx);
  }
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

bool LendUtf8Decoder(JSContext* cx, JS::HandleObject global, bool* lent) {
  *lent = false;
  if (!g_lend_utf8) return true;
  // A global of the script's own by that name stays as it is (the library then decodes with
  // its own loop, or calls it if it is a function, as the library's text says).
  bool taken = false;
  if (!JS_HasOwnProperty(cx, global, kUtf8DecoderName, &taken)) return false;
  if (taken) return true;
  if (!JS_DefineFunction(cx, global, kUtf8DecoderName, LibraryUtf8Slice, 3, 0)) return false;
  *lent = true;
  return true;
}

}  // namespace internal

// Tests only that a `buffer` property exists, whatever its value: {buffer: 1} passes here and is
// refused later by BufferToBytes. A lookup that throws counts as no.
bool IsBuffer(Scope& scope, JS::HandleValue value) {
  if (!value.isObject()) return false;  // undefined, null, NaN and other primitives
  JS::RootedObject obj(scope.cx(), &value.toObject());
  bool has = false;
  if (!JS_HasProperty(scope.cx(), obj, "buffer", &has)) {
    JS_ClearPendingException(scope.cx());
    return false;
  }
  return has;
}

}  // namespace jsbase
