// The nine library programs: each compiled into a stencil by an executor the first time one
// of its VMs reads the library, then instantiated in every VM of that executor that reads
// it, through lazy global accessors. Executors that make many VMs of the same scripts keep
// those scripts' stencils the same way (EvaluateScript).
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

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
// it is destroyed; so each executor compiles its own and drops them before its context goes.
// Each program is compiled on the first read of its library, not when the executor starts:
// the nine stencils of an executor hold about 7 MB, and most executors (a parse worker on
// the default script) only ever read the buffer library.
thread_local std::array<RefPtr<JS::Stencil>, kLibraries.size()> g_programs;

// The scripts an executor that caches them has compiled, the most recently used last. The
// file name is part of a compiled script, and a response VM names its script after the
// response topic: a table whose devices answer on topics of their own fills the cache with
// copies of one script, so it is bounded by the source it holds (a compiled script takes a
// few times its source), and the least recently used go first.
struct CachedScript {
  std::string filename;
  std::string code;
  RefPtr<JS::Stencil> stencil;
};
constexpr size_t kCachedScripts = 64;
constexpr size_t kCachedScriptBytes = 1u << 20;       // all entries' source together
constexpr size_t kMaxCachedScriptBytes = 256u << 10;  // one script; a larger one is not kept
thread_local std::vector<CachedScript> g_scripts;
thread_local size_t g_script_bytes = 0;

void SetOptions(JSContext* cx, JS::CompileOptions& options, size_t index) {
  options.setFileAndLine(kLibraries[index].resource, 1);
  options.setNoScriptRval(true);
  // On the executors that make VMs over and over (a VM per command response) every function
  // gets its bytecode in the stencil: left lazy, each function a library runs while it loads
  // would be parsed again from source in every VM that touches it, which made a VM with
  // lodash touched cost tens of milliseconds. A VM that lives on (a parse worker's) pays
  // that once, and holds less: the buffer library's unused functions stay lazy, about 28 KB
  // a VM less (a tenth of a table at rest).
  const auto* exec = static_cast<const Executor*>(JS_GetContextPrivate(cx));
  if (!exec || exec->caches_scripts()) options.setForceFullParse();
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

// The stencil of program `index`, compiled now when this executor has none yet. The texts
// are embedded at build time, so a failure here is the engine's (out of memory): it becomes
// the exception of this read, and the next read tries again.
JS::Stencil* Program(JSContext* cx, size_t index) {
  if (g_programs[index]) return g_programs[index].get();
  std::string_view text = BundleText(index);
  if (text.empty()) {
    logger::Errorf("read %s err,%s", kLibraries[index].resource, "empty resource");
    JS_ReportErrorASCII(cx, "read %s err,empty resource", kLibraries[index].resource);
    return nullptr;
  }
  JS::CompileOptions options(cx);
  SetOptions(cx, options, index);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
    g_programs[index] = JS::CompileGlobalScriptToStencil(cx, options, source);
  }
  if (!g_programs[index]) {
    // Logged with its text, then thrown again as the failure of the read.
    JS::RootedValue exc(cx);
    const bool pending = JS_GetPendingException(cx, &exc);
    const std::string why = pending ? PendingText(cx) : std::string("unknown error");
    logger::Errorf("compile %s err,%s", kLibraries[index].resource, why);
    if (pending) {
      JS_SetPendingException(cx, exc);
    } else {
      JS_ReportErrorASCII(cx, "compile %s err", kLibraries[index].resource);
    }
    return nullptr;
  }
  return g_programs[index].get();
}

bool RunProgram(JSContext* cx, size_t index) {
  JS::Stencil* stencil = Program(cx, index);
  if (!stencil) return false;
  JS::CompileOptions options(cx);
  SetOptions(cx, options, index);
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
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
  JS::RootedValue from(cx);
  if (!JS_GetProperty(cx, cls_obj, "from", &from)) return false;
  if (Vm* vm = CurrentVm(cx); vm && from.isObject()) {
    vm->buffer_class = std::make_unique<JS::PersistentRootedObject>(cx, cls_obj);
    vm->buffer_from = std::make_unique<JS::PersistentRootedObject>(cx, &from.toObject());
  }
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
      JS::RootedValue value(cx);
      if (!JS_GetProperty(cx, global, lib.global, &value)) return false;
      if (!JS_DefineProperty(cx, global, lib.alias, value, JSPROP_ENUMERATE)) return false;
      vm->loaded_libraries |= bit;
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

// The accessor pair of a library's global name (a load that fails puts it back).
struct Accessors {
  JSNative get;
  JSNative set;
  JSNative alias_get;
  JSNative alias_set;
};

template <size_t... I>
constexpr std::array<Accessors, sizeof...(I)> MakeAccessors(std::index_sequence<I...>) {
  return {{{LazyGet<I, false>, LazySet<I, false>, LazyGet<I, true>, LazySet<I, true>}...}};
}
constexpr std::array<Accessors, kLibraries.size()> kAccessors =
    MakeAccessors(std::make_index_sequence<kLibraries.size()>());

bool DefineLazyGlobal(JSContext* cx, JS::HandleObject global, size_t index) {
  return JS_DefineProperty(cx, global, kLibraries[index].global, kAccessors[index].get,
                           kAccessors[index].set, JSPROP_ENUMERATE);
}

bool DefineLazy(JSContext* cx, JS::HandleObject global, size_t index) {
  if (!DefineLazyGlobal(cx, global, index)) return false;
  const Library& lib = kLibraries[index];
  return !lib.alias || JS_DefineProperty(cx, global, lib.alias, kAccessors[index].alias_get,
                                         kAccessors[index].alias_set, JSPROP_ENUMERATE);
}

// Runs the program and settles the global as the plain `var` the library declares.
bool RunAndSettle(JSContext* cx, JS::HandleObject global, size_t index) {
  if (index == kBufferLibrary) {
    bool lent = false;
    if (!LendUtf8Decoder(cx, global, &lent)) return false;
    bool ran = RunProgram(cx, index);
    if (lent) {
      // The loan ends whether the program ran or threw, and its exception stays the one
      // reported.
      JS::AutoSaveExceptionState saved(cx);
      if (!JS_DeleteProperty(cx, global, kUtf8DecoderName)) ran = false;
    }
    if (!ran || !AdoptBufferClass(cx, global)) return false;
  } else if (!RunProgram(cx, index)) {
    return false;
  }
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, global, kLibraries[index].global, &value)) return false;
  return JS_DefineProperty(cx, global, kLibraries[index].global, value,
                           JSPROP_ENUMERATE | JSPROP_PERMANENT);
}

}  // namespace

size_t LibraryCount() { return kLibraries.size(); }

void ReleasePrograms() {
  for (auto& p : g_programs) p = nullptr;
  g_scripts.clear();
  g_script_bytes = 0;
}

size_t CachedScriptBytes() { return g_script_bytes; }

bool EvaluateScript(JSContext* cx, std::string_view code, const char* filename,
                    JS::MutableHandleValue out) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(filename, 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
  auto* exec = static_cast<Executor*>(JS_GetContextPrivate(cx));
  if (!exec || !exec->caches_scripts() || code.size() > kMaxCachedScriptBytes) {
    return JS::Evaluate(cx, options, source, out);
  }
  auto it = std::find_if(g_scripts.begin(), g_scripts.end(), [&](const CachedScript& c) {
    return c.code.size() == code.size() && c.filename == filename && c.code == code;
  });
  RefPtr<JS::Stencil> stencil;
  if (it != g_scripts.end()) {
    stencil = it->stencil;
    std::rotate(it, it + 1, g_scripts.end());
  } else {
    // A script that does not compile is not kept: it fails here with the engine's own
    // exception, as Evaluate would, every time.
    stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (!stencil) return false;
    while (!g_scripts.empty() && (g_scripts.size() >= kCachedScripts ||
                                  g_script_bytes + code.size() > kCachedScriptBytes)) {
      g_script_bytes -= g_scripts.front().code.size();
      g_scripts.erase(g_scripts.begin());
    }
    g_scripts.push_back({filename, std::string(code), stencil});
    g_script_bytes += code.size();
  }
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, out);
}

bool LoadLibrary(JSContext* cx, Vm& vm, size_t index) {
  const uint32_t bit = 1u << index;
  // A library that reads its own name while it loads sees the plain slot below.
  if ((vm.loaded_libraries | vm.loading_libraries) & bit) return true;
  JS::RootedObject global(cx, vm.global());
  // A configurable plain slot in place of the accessor: the library's top-level `var` keeps
  // an existing property as it is, so a load that fails (a throw, the watchdog) can put the
  // accessor back and the next read tries again, instead of leaving the name undefined in
  // this VM for good.
  if (!JS_DefineProperty(cx, global, kLibraries[index].global, JS::UndefinedHandleValue,
                         JSPROP_ENUMERATE)) {
    return false;
  }
  vm.loading_libraries |= bit;
  const bool ok = RunAndSettle(cx, global, index);
  vm.loading_libraries &= ~bit;
  if (ok) {
    vm.loaded_libraries |= bit;
    return true;
  }
  // Keep the failure (an exception, or none for a stop) while the accessor goes back.
  JS::AutoSaveExceptionState failure(cx);
  if (!DefineLazyGlobal(cx, global, index)) {
    logger::Errorf("restoring the lazy global %s failed", kLibraries[index].global);
  }
  failure.restore();
  return false;
}

base::Error InstallLibraries(Scope& scope) {
  for (size_t i = 0; i < kLibraries.size(); i++) {
    if (!DefineLazy(scope.cx(), scope.global(), i)) return scope.TakeError();
  }
  return {};
}

}  // namespace jsbase::internal
