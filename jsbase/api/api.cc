/*
 * Gives scripts a global `apilib` that can sleep, unpack zip archives and inflate gzip data. For
 * the two unpackers, a native copies the script's bytes out through ReadBytes, runs the
 * engine-free Lib function on that copy and hands the result back in host byte-buffer objects.
 * Each of these objects owns its bytes until the collector finalizes it. Lib reports failures as
 * base::Error, which the natives turn into script errors. kMaxHostBytes bounds array-like input as
 * well as inflated output.
 */
#include "jsbase/api/api.h"

#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/experimental/TypedData.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "base/format.h"
#include "jsbase/runtime.h"

namespace jsbase::api {

namespace {

// zip_discard closes the archive without writing anything back and also frees the source the
// archive has taken over.
struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// Runs only when opening the archive failed; after a successful open the source must not be freed
// a second time.
struct ZipSourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ZipErrorHolder {
  zip_error_t err;
  ZipErrorHolder() { zip_error_init(&err); }
  ~ZipErrorHolder() { zip_error_fini(&err); }
  std::string Text() { return zip_error_strerror(&err); }
};

// The shift turns bytes into whole MiB: a limit of 64 * 1024 * 1024 would print as 64.
std::string TooLargeText(const char* what) {
  return base::Format("%s: larger than %d MiB", what, kMaxHostBytes >> 20);
}

}  // namespace

void Lib::SleepMill(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// All or nothing: one member that cannot be read, or that passes the size limit, fails the whole
// call and drops the members already inflated. Members come back in archive order.
base::Result<std::vector<UnData>> Lib::Unzip(std::span<const uint8_t> archive) {
  ZipErrorHolder zerr;
  // The 0 means that libzip does not take ownership of the buffer. It reads `archive` in place, so
  // those bytes must stay valid until `zip` is destroyed.
  std::unique_ptr<zip_source_t, ZipSourceDeleter> source(
      zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr.err));
  if (!source) return base::NewError(zerr.Text());
  // ZIP_CHECKCONS makes libzip refuse an archive whose headers disagree with each other. On
  // failure the source still belongs to the caller, so `source` keeps it until the open has
  // succeeded.
  std::unique_ptr<zip_t, ZipDeleter> zip(
      zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr.err));
  if (!zip) return base::NewError(zerr.Text());
  // The archive owns the source from here on.
  source.release();  // NOLINT(bugprone-unused-return-value)
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<UnData> out;
  // Counts across members, so many small ones cannot add up past the limit. It adds the bytes
  // really inflated, not the sizes the archive declares.
  size_t total = 0;
  for (zip_int64_t i = 0; i < count; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) {
      return base::NewError(zip_strerror(zip.get()));
    }
    UnData member;
    // The name belongs to the archive, so it is copied. With flags 0 libzip converts names to
    // UTF-8 where needed, which UnzipNative relies on when it makes the script's string.
    member.FileName = st.name ? st.name : "";
    std::unique_ptr<zip_file_t, ZipFileDeleter> file(zip_fopen_index(zip.get(), i, 0));
    if (!file) return base::NewError(zip_strerror(zip.get()));
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
      if (n < 0) return base::NewError(zip_file_strerror(file.get()));
      if (n == 0) break;
      total += static_cast<size_t>(n);
      // A small archive can inflate to gigabytes: what a device sends must not decide how
      // much memory the process takes.
      if (total > kMaxHostBytes) return base::NewError(TooLargeText("zip: inflated data"));
      member.Data.insert(member.Data.end(), buf, buf + n);
    }
    out.push_back(std::move(member));
  }
  return out;
}

base::Result<std::vector<uint8_t>> Lib::UnGzip(std::span<const uint8_t> data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper; raw deflate or zlib data
  // fails in the first inflate call.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::NewError("gzip: init failed");
  // Created only once the init has succeeded, so inflateEnd runs on each return below and never on
  // an uninitialised stream.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::vector<uint8_t> out;
  uint8_t buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Empty input ends here too: inflate makes no progress and returns Z_BUF_ERROR without a
    // message, so the text is "gzip: invalid stream".
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return base::NewError(base::Format("gzip: %s", zs.msg ? zs.msg : "invalid stream"));
    }
    // The bytes produced are the buffer size less the room left: 65536 - 65000 = 536. The check
    // comes before the insert, so `out` never grows past the limit.
    if (out.size() + (sizeof buf - zs.avail_out) > kMaxHostBytes) {
      return base::NewError(TooLargeText("gzip: inflated data"));
    }
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    // Input used up with output room to spare means the stream was cut short. A full buffer proves
    // nothing, since inflate may still hold output, so the loop goes round again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      return base::NewError("gzip: unexpected EOF");
    }
  }
  return out;
}

// ---- script side ---------------------------------------------------------------------------

namespace {

// A host byte-buffer object: Bytes(), String(), Len().
void BytesFinalize(JS::GCContext*, JSObject* obj) {
  // The slot stays undefined until NewBytesObject fills it; the pointer is then null and the
  // delete does nothing.
  delete JS::GetMaybePtrFromReservedSlot<std::vector<uint8_t>>(obj, 0);
}
// The initialiser goes by position: the finalizer is the seventh entry.
const JSClassOps kBytesOps = {nullptr, nullptr,       nullptr, nullptr, nullptr,
                              nullptr, BytesFinalize, nullptr, nullptr, nullptr};
// The one reserved slot holds the pointer to the vector.
const JSClass kBytesClass = {
    "HostBytes",       JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
    &kBytesOps,        JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// Scripts can call these methods on any `this`, so the class is checked before slot 0 is read as a
// vector pointer.
std::vector<uint8_t>* ThisBytes(JSContext* cx, const JS::CallArgs& args) {
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kBytesClass) {
    JS_ReportErrorASCII(cx, "not a host byte buffer");
    return nullptr;
  }
  return JS::GetMaybePtrFromReservedSlot<std::vector<uint8_t>>(&args.thisv().toObject(), 0);
}

// Bytes(): a new Buffer (through the VM's Buffer.from) with a copy of the content; a plain
// Uint8Array when the VM has no Buffer.
bool BytesBytes(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* bytes = ThisBytes(cx, args);
  if (!bytes) return false;
  JS::RootedObject arr(cx, JS_NewUint8Array(cx, bytes->size()));
  if (!arr) return false;
  // A collection may move the array's data, so no engine allocation may happen while the raw
  // pointer is in use.
  if (!bytes->empty()) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::memcpy(JS_GetUint8ArrayData(arr, &shared, nogc), bytes->data(), bytes->size());
  }
  JS::RootedValue arr_v(cx, JS::ObjectValue(*arr));
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue buffer(cx), from(cx);
  if (!JS_GetProperty(cx, global, "Buffer", &buffer)) return false;
  if (buffer.isObject()) {
    JS::RootedObject b(cx, &buffer.toObject());
    if (!JS_GetProperty(cx, b, "from", &from)) return false;
  }
  // `from` is still undefined when there is no usable Buffer. Buffer itself is passed as `this`,
  // as in a plain Buffer.from(arr).
  if (from.isObject() && JS::IsCallable(&from.toObject())) {
    return JS::Call(cx, buffer, from, JS::HandleValueArray(arr_v), args.rval());
  }
  args.rval().set(arr_v);
  return true;
}

// Decodes the content as UTF-8, so the string's length can differ from Len(): the three bytes E4
// B8 AD give one character.
bool BytesString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* bytes = ThisBytes(cx, args);
  if (!bytes) return false;
  JSString* s = JS_NewStringCopyUTF8N(
      cx, JS::UTF8Chars(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

bool BytesLen(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* bytes = ThisBytes(cx, args);
  if (!bytes) return false;
  args.rval().setNumber(double(bytes->size()));
  return true;
}

const JSFunctionSpec kBytesMethods[] = {JS_FN("Bytes", BytesBytes, 0, 0),
                                        JS_FN("String", BytesString, 0, 0),
                                        JS_FN("Len", BytesLen, 0, 0), JS_FS_END};

// The object takes over the vector. The slot is filled before the methods are defined, so if that
// fails the finalizer still frees the bytes.
JSObject* NewBytesObject(JSContext* cx, std::vector<uint8_t> data) {
  JS::RootedObject obj(cx, JS_NewObject(cx, &kBytesClass));
  if (!obj) return nullptr;
  JS::SetReservedSlot(obj, 0, JS::PrivateValue(new std::vector<uint8_t>(std::move(data))));
  if (!JS_DefineFunctions(cx, obj, kBytesMethods)) return nullptr;
  return obj;
}

// The text goes through "%s" so that a percent sign in it is not read as a format. Returns false
// so that a native can return the call directly.
bool ThrowError(JSContext* cx, const base::Error& err) {
  JS_ReportErrorUTF8(cx, "%s", err.Text().c_str());
  return false;
}

bool SleepMillNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  int64_t ms = 0;
  if (!JS::ToInt64(cx, args.get(0), &ms)) return false;
  // In slices, so that a stopped call wakes at once instead of sleeping on.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(ms, 0));
  WaitingCall waiting(cx);
  for (;;) {
    // Checked before the first sleep as well, so a stopped call fails even for a zero or negative
    // time.
    if (CallStopped(cx)) return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // 25 ms is slept as 10, 10 and at most 5. Rounding up makes a remainder of 0.4 ms a 1 ms
    // sleep; rounded down it would be 0 and the loop would spin.
    Lib::SleepMill(
        std::min<int64_t>(10, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
  args.rval().setUndefined();
  return true;
}

bool UnzipNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::vector<uint8_t> bytes;
  if (!ReadBytes(cx, args.get(0), &bytes)) return false;
  auto members = Lib::Unzip(bytes);
  if (!members.ok()) return ThrowError(cx, members.error());
  JS::RootedObject array(cx, JS::NewArrayObject(cx, members->size()));
  if (!array) return false;
  for (size_t i = 0; i < members->size(); i++) {
    // A reference, so that the member's bytes can be moved into its buffer object instead of being
    // copied.
    UnData& m = (*members)[i];
    JS::RootedObject entry(cx, JS_NewPlainObject(cx));
    if (!entry) return false;
    // Each engine allocation in this loop may start a collection, so values that must survive the
    // next one are held in Rooted variables.
    JS::RootedValue name(cx);
    JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(m.FileName.data(), m.FileName.size()));
    if (!s) return false;
    name.setString(s);
    JS::RootedObject data(cx, NewBytesObject(cx, std::move(m.Data)));
    if (!data) return false;
    JS::RootedValue data_v(cx, JS::ObjectValue(*data));
    if (!JS_DefineProperty(cx, entry, "FileName", name, JSPROP_ENUMERATE) ||
        !JS_DefineProperty(cx, entry, "Data", data_v, JSPROP_ENUMERATE) ||
        !JS_DefineElement(cx, array, uint32_t(i), entry, JSPROP_ENUMERATE)) {
      return false;
    }
  }
  args.rval().setObject(*array);
  return true;
}

bool UnGzipNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::vector<uint8_t> bytes;
  if (!ReadBytes(cx, args.get(0), &bytes)) return false;
  auto content = Lib::UnGzip(bytes);
  if (!content.ok()) return ThrowError(cx, content.error());
  JS::RootedObject data(cx, NewBytesObject(cx, std::move(*content)));
  if (!data) return false;
  args.rval().setObject(*data);
  return true;
}

// No C++ exception may unwind through the engine's frames: an allocation that fails (a
// bad_alloc) becomes the script's error.
template <JSNative F>
bool Guarded(JSContext* cx, unsigned argc, JS::Value* vp) {
  // F is a template argument, so each instance keeps the plain JSNative signature that the method
  // table needs.
  try {
    return F(cx, argc, vp);
  } catch (const std::exception& e) {
    JS_ReportErrorUTF8(cx, "%s", e.what());
  } catch (...) {
    JS_ReportErrorASCII(cx, "host function failed");
  }
  return false;
}

const JSFunctionSpec kLibMethods[] = {JS_FN("SleepMill", Guarded<SleepMillNative>, 1, 0),
                                      JS_FN("Unzip", Guarded<UnzipNative>, 1, 0),
                                      JS_FN("UnGzip", Guarded<UnGzipNative>, 1, 0), JS_FS_END};

}  // namespace

// Accepts a view, an ArrayBuffer or an object with a numeric `length`; strings, numbers and null
// are refused. After a failure part way through an array-like, `out` may hold the items read so
// far.
bool ReadBytes(JSContext* cx, JS::HandleValue value, std::vector<uint8_t>* out) {
  out->clear();
  if (!value.isObject()) {
    JS_ReportErrorASCII(cx, "expected a byte array");
    return false;
  }
  JS::RootedObject obj(cx, &value.toObject());
  // Takes the view's own window in bytes, whatever its element type: a Uint16Array of 3 elements
  // gives 6 bytes.
  if (JS_IsArrayBufferViewObject(obj)) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    size_t n = JS_GetArrayBufferViewByteLength(obj);
    auto* p = static_cast<uint8_t*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
    out->assign(p, p + n);
    return true;
  }
  if (JS::IsArrayBufferObject(obj)) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    size_t n = JS::GetArrayBufferByteLength(obj);
    uint8_t* p = JS::GetArrayBufferData(obj, &shared, nogc);
    if (p) out->assign(p, p + n);
    return true;
  }
  uint32_t length = 0;
  JS::RootedValue len(cx);
  if (!JS_GetProperty(cx, obj, "length", &len)) return false;
  if (!len.isNumber()) {
    JS_ReportErrorASCII(cx, "expected a byte array");
    return false;
  }
  // Fractions are cut and negatives wrap: 2.9 becomes 2, and -1 becomes 4294967295, which then
  // meets the limit check.
  if (!JS::ToUint32(cx, len, &length)) return false;
  // The length is the script's word: reserving it as given would let {length: 2**32-1} ask
  // for 4 GiB.
  if (length > kMaxHostBytes) {
    JS_ReportErrorUTF8(cx, "%s", TooLargeText("byte array").c_str());
    return false;
  }
  out->reserve(length);
  JS::RootedValue item(cx);
  for (uint32_t i = 0; i < length; i++) {
    // Reading an element can run script code, such as a getter, so it can fail at any index.
    if (!JS_GetElement(cx, obj, i, &item)) return false;
    int32_t b = 0;
    if (!JS::ToInt32(cx, item, &b)) return false;
    // Keeps the low eight bits: 300 becomes 44 and -1 becomes 255. A hole reads as undefined and
    // becomes 0.
    out->push_back(static_cast<uint8_t>(b));
  }
  return true;
}

// `cx` must already be in the global's realm, because the new object is created in the current
// one.
bool DefineLib(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject lib(cx, JS_NewPlainObject(cx));
  if (!lib || !JS_DefineFunctions(cx, lib, kLibMethods)) return false;
  JS::RootedValue v(cx, JS::ObjectValue(*lib));
  return JS_SetProperty(cx, global, "apilib", v);
}

}  // namespace jsbase::api
