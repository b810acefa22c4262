// The nine library programs: compiled once per process into stencils, instantiated in a
// VM on first use through lazy global accessors.
#include <array>
#include <mutex>

#include <js/Conversions.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include "base/format.h"
#include "jsbase/internal.h"
#include "jsbase/runtime.h"
#include "logger/logger.h"

namespace jsbase::internal {

namespace {

struct Library {
  const char* resource;
  const char* global;
  const char* alias;  // null when VM creation adds none
};

// Load order.
constexpr std::array<Library, 9> kLibraries = {{
    {"packages/bcd.js", "bcd", nullptr},
    {"packages/buffer.js", "Buffer", nullptr},
    {"packages/lodash.js", "lodash", "_"},
    {"packages/crypto-js.js", "cryptoJs", "CryptoJS"},
    {"packages/moment.js", "moment", nullptr},
    {"packages/xml-js.js", "xmlJs", nullptr},
    {"packages/formulajs.js", "formulajsformulajs", "formulajs"},
    {"packages/iconv-lite.js", "iconvLite", "iconv"},
    {"packages/forge.js", "forge", nullptr},
}};
constexpr size_t kBufferLibrary = 1;
constexpr uint32_t kAliasBit = 1u << 16;

// One set per executor thread. Stencils are meant to be shareable across runtimes, but in
// this engine version a runtime that instantiated a stencil compiled elsewhere crashes when
// it is destroyed; so each executor compiles its own (once, when it starts) and drops them
// before its context goes.
thread_local std::array<RefPtr<JS::Stencil>, kLibraries.size()> g_programs;
thread_local bool g_programs_ready = false;

void SetOptions(JS::CompileOptions& options, size_t index) {
  options.setFileAndLine(kLibraries[index].resource, 1);
  options.setNoScriptRval(true);
}

std::string PendingText(JSContext* cx) {
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) return "unknown error";
  JS_ClearPendingException(cx);
  JS::RootedString s(cx, JS::ToString(cx, exc));
  if (!s) {
    JS_ClearPendingException(cx);
    return "unknown error";
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  return chars ? std::string(chars.get()) : std::string("unknown error");
}

bool RunProgram(JSContext* cx, size_t index) {
  JS::CompileOptions options(cx);
  SetOptions(options, index);
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate,
                                                           g_programs[index].get()));
  if (!script) return false;
  return JS_ExecuteScript(cx, script);
}

// The Buffer class of the module object the buffer library left in the global `Buffer`:
// it gets the eight 64-bit functions (replacing the library's BigInt ones, which only throw
// here) and becomes the global `Buffer` itself.
bool AdoptBufferClass(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue module(cx);
  if (!JS_GetProperty(cx, global, "Buffer", &module)) return false;
  if (!module.isObject()) {
    JS_ReportErrorASCII(cx, "the buffer library did not define Buffer");
    return false;
  }
  JS::RootedObject module_obj(cx, &module.toObject());
  JS::RootedValue cls(cx);
  if (!JS_GetProperty(cx, module_obj, "Buffer", &cls)) return false;
  if (!cls.isObject()) {
    JS_ReportErrorASCII(cx, "the buffer library did not define Buffer.Buffer");
    return false;
  }
  JS::RootedObject cls_obj(cx, &cls.toObject());
  JS::RootedValue proto(cx);
  if (!JS_GetProperty(cx, cls_obj, "prototype", &proto)) return false;
  if (!proto.isObject()) {
    JS_ReportErrorASCII(cx, "Buffer has no prototype");
    return false;
  }
  JS::RootedObject proto_obj(cx, &proto.toObject());
  if (!DefineBigIntFunctions(cx, proto_obj)) return false;
  return JS_SetProperty(cx, global, "Buffer", cls);
}

template <size_t I, bool Alias>
bool LazyGet(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Vm* vm = CurrentVm(cx);
  if (!vm) {
    JS_ReportErrorASCII(cx, "library accessor used outside of its VM");
    return false;
  }
  if (!LoadLibrary(cx, *vm, I)) return false;
  JS::RootedObject global(cx, vm->global());
  const Library& lib = kLibraries[I];
  if constexpr (Alias) {
    // A library may read its own alias while it loads (lodash keeps the previous `_` for
    // noConflict): it sees undefined, and the alias is settled on a later read.
    if (vm->loading_libraries & (1u << I)) {
      args.rval().setUndefined();
      return true;
    }
    const uint32_t bit = kAliasBit << I;
    if (!(vm->loaded_libraries & bit)) {
      vm->loaded_libraries |= bit;
      JS::RootedValue value(cx);
      if (!JS_GetProperty(cx, global, lib.global, &value)) return false;
      if (!JS_DefineProperty(cx, global, lib.alias, value, JSPROP_ENUMERATE)) return false;
    }
    return JS_GetProperty(cx, global, lib.alias, args.rval());
  } else {
    return JS_GetProperty(cx, global, lib.global, args.rval());
  }
}

// A script that assigns the global before ever reading it gets a plain value and the
// library is not loaded for that name.
template <size_t I, bool Alias>
bool LazySet(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Vm* vm = CurrentVm(cx);
  if (!vm) {
    JS_ReportErrorASCII(cx, "library accessor used outside of its VM");
    return false;
  }
  vm->loaded_libraries |= Alias ? (kAliasBit << I) : (1u << I);
  JS::RootedObject global(cx, vm->global());
  const Library& lib = kLibraries[I];
  args.rval().setUndefined();
  return JS_DefineProperty(cx, global, Alias ? lib.alias : lib.global, args.get(0),
                           JSPROP_ENUMERATE);
}

template <size_t I>
bool DefineLazy(JSContext* cx, JS::HandleObject global) {
  const Library& lib = kLibraries[I];
  if (!JS_DefineProperty(cx, global, lib.global, LazyGet<I, false>, LazySet<I, false>,
                         JSPROP_ENUMERATE)) {
    return false;
  }
  if (lib.alias && !JS_DefineProperty(cx, global, lib.alias, LazyGet<I, true>,
                                      LazySet<I, true>, JSPROP_ENUMERATE)) {
    return false;
  }
  return true;
}

template <size_t... I>
bool DefineAllLazy(JSContext* cx, JS::HandleObject global, std::index_sequence<I...>) {
  return (DefineLazy<I>(cx, global) && ...);
}

}  // namespace

size_t LibraryCount() { return kLibraries.size(); }

void EnsurePrograms(JSContext* cx) {
  if (g_programs_ready) return;
  g_programs_ready = true;
  {
    for (size_t i = 0; i < kLibraries.size(); i++) {
      std::string_view text = BundleText(i);
      if (text.empty()) {
        logger::Fatalf("read %s err,%s", kLibraries[i].resource, "empty resource");
      }
      JS::CompileOptions options(cx);
      SetOptions(options, i);
      JS::SourceText<mozilla::Utf8Unit> source;
      if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
        logger::Fatalf("read %s err,%s", kLibraries[i].resource, PendingText(cx));
      }
      g_programs[i] = JS::CompileGlobalScriptToStencil(cx, options, source);
      if (!g_programs[i]) {
        logger::Fatalf("compile %s err,%s", kLibraries[i].resource, PendingText(cx));
      }
    }
  }
}

void ReleasePrograms() {
  for (auto& p : g_programs) p = nullptr;
  g_programs_ready = false;
}

bool LoadLibrary(JSContext* cx, Vm& vm, size_t index) {
  const uint32_t bit = 1u << index;
  if (vm.loaded_libraries & bit) return true;
  vm.loaded_libraries |= bit;
  JS::RootedObject global(cx, vm.global());
  // Without the accessor the library's own top-level `var` makes a plain global value.
  if (!JS_DeleteProperty(cx, global, kLibraries[index].global)) return false;
  vm.loading_libraries |= bit;
  const bool ran = RunProgram(cx, index);
  vm.loading_libraries &= ~bit;
  if (!ran) return false;
  if (index == kBufferLibrary) return AdoptBufferClass(cx, global);
  return true;
}

base::Error InstallLibraries(Scope& scope) {
  if (!DefineAllLazy(scope.cx(), scope.global(), std::make_index_sequence<kLibraries.size()>())) {
    return scope.TakeError();
  }
  return {};
}

}  // namespace jsbase::internal
