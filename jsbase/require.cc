// `require`: the built-in console and util modules (also under "node:"), anything else
// from files, resolved against the process's working directory. Compiled module sources
// are kept process-wide and shared by all VMs; each VM keeps its own module instances.
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "jsbase/internal.h"
#include "jsbase/jsbase.h"

namespace jsbase {

namespace {

namespace fs = std::filesystem;

// registry: resolved path -> compiled module wrapper.
struct Registry {
  // Held only for the lookup, the insertion and the erasures. Files are read and compiled outside
  // it, so a slow compile in one executor does not block the others.
  std::mutex mu;
  // Keyed by compiling context and path: a stencil must not outlive the runtime that
  // compiled it, so each executor's entries go when its context goes.
  std::map<std::pair<JSContext*, std::string>, RefPtr<JS::Stencil>> compiled;  // guarded by mu
};
Registry& TheRegistry() {
  static Registry* r = new Registry();  // shared by every executor for the process's life
  return *r;
}

// False only when the file cannot be opened. An empty file sets the fail bit on `ss`, not on the
// result: the caller gets an empty string and true.
bool ReadFile(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// The error_code overload turns a missing or unreachable path into false instead of an exception;
// a directory is false too.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The exact name wins, then each extension is appended to the whole name, not swapped in: "a.min"
// tries "a.min", "a.min.js", "a.min.json".
std::optional<fs::path> ResolveAsFile(const fs::path& p) {
  for (const char* ext : {"", ".js", ".json"}) {
    fs::path c = p;
    c += ext;
    if (IsFile(c)) return c;
  }
  return std::nullopt;
}

// With "main": "lib" this tries p/lib as a file (and with each extension), then p/lib/index. A
// `main` that leads to no file falls through to p/index, like a missing one.
std::optional<fs::path> ResolveAsDirectory(const fs::path& p) {
  std::string pkg;
  if (ReadFile(p / "package.json", &pkg)) {
    try {
      auto doc = nlohmann::json::parse(pkg);
      if (doc.is_object() && doc.contains("main") && doc["main"].is_string()) {
        fs::path main = p / doc["main"].get<std::string>();
        if (auto f = ResolveAsFile(main)) return f;
        if (auto f = ResolveAsFile(main / "index")) return f;
      }
    } catch (const std::exception&) {
      // a broken package.json: fall back to the index file like node does
    }
  }
  return ResolveAsFile(p / "index");
}

std::optional<fs::path> Resolve(const std::string& name, const fs::path& base) {
  if (name.empty()) return std::nullopt;
  // Names such as "lib/a" or ".hidden" are not relative and go to the node_modules search. Reading
  // name[0] relies on the empty check above.
  const bool relative = name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 || name == "." ||
                        name == ".." || name[0] == '/';
  if (relative) {
    fs::path p = name[0] == '/' ? fs::path(name) : base / name;
    // The canonical path becomes the key of both the instance and the stencil, so "./a" and
    // "../x/a.js" that reach one file share one module.
    if (auto f = ResolveAsFile(p)) return fs::weakly_canonical(*f);
    if (auto f = ResolveAsDirectory(p)) return fs::weakly_canonical(*f);
    return std::nullopt;
  }
  // From /a/b this looks in /a/b/node_modules, /a/node_modules, then /node_modules. The root is
  // its own parent, so the test at the end stops the walk after the root itself was searched.
  for (fs::path dir = base;; dir = dir.parent_path()) {
    fs::path p = dir / "node_modules" / name;
    if (auto f = ResolveAsFile(p)) return fs::weakly_canonical(*f);
    if (auto f = ResolveAsDirectory(p)) return fs::weakly_canonical(*f);
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

JSObject* NewRequire(Scope& scope, fs::path base);

// Returns false so that callers can report and fail in one statement. The message goes through
// "%s" because a path in it may contain a percent sign.
bool Throw(JSContext* cx, const std::string& message) {
  JS_ReportErrorUTF8(cx, "%s", message.c_str());
  return false;
}

// The script's return value stays enabled here, because LoadModule takes the wrapper function from
// it.
void SetModuleOptions(JS::CompileOptions& options, const std::string& file) {
  options.setFileAndLine(file.c_str(), 1);
}

bool LoadModule(Scope& scope, const fs::path& path, JS::MutableHandleValue exports) {
  JSContext* cx = scope.cx();
  const std::string file = path.string();
  std::string text;
  // JSON is parsed anew for each VM and never enters the registry.
  if (path.extension() == ".json") {
    if (!ReadFile(path, &text)) return Throw(cx, "Invalid module: cannot read " + file);
    JS::RootedString s(cx, scope.NewString(text));
    return s && JS_ParseJSON(cx, s, exports);
  }
  RefPtr<JS::Stencil> stencil;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.compiled.find({cx, file});
    if (it != r.compiled.end()) stencil = it->second;
  }
  JS::CompileOptions options(cx);
  SetModuleOptions(options, file);
  if (!stencil) {
    if (!ReadFile(path, &text)) return Throw(cx, "Invalid module: cannot read " + file);
    // The prefix adds no line break, so line numbers in errors match the file. The newline before
    // the closing brace keeps a trailing `//` comment from swallowing it.
    std::string wrapped =
        "(function (exports, require, module, __filename, __dirname) {" + text + "\n})";
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, wrapped.data(), wrapped.size(), JS::SourceOwnership::Borrowed)) {
      return false;
    }
    stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (!stencil) return false;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    r.compiled.emplace(std::make_pair(cx, file), stencil);
  }
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil.get()));
  if (!script) return false;
  JS::RootedValue fn(cx);
  // This only evaluates the function expression; the module's body runs at the JS::Call below.
  if (!JS_ExecuteScript(cx, script, &fn)) return false;

  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exp(cx, JS_NewPlainObject(cx));
  if (!module || !exp) return false;
  JS::RootedValue exp_v(cx, JS::ObjectValue(*exp));
  if (!JS_SetProperty(cx, module, "exports", exp_v)) return false;
  JS::RootedObject req(cx, NewRequire(scope, path.parent_path()));
  if (!req) return false;
  JS::RootedValueArray<5> argv(cx);
  argv[0].set(exp_v);
  argv[1].setObject(*req);
  argv[2].setObject(*module);
  // Each new string goes into the rooted array before the next allocation, which could collect it.
  JSString* f = scope.NewString(file);
  if (!f) return false;
  argv[3].setString(f);
  JSString* d = scope.NewString(path.parent_path().string());
  if (!d) return false;
  argv[4].setString(d);
  JS::RootedValue ignored(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, argv, &ignored)) return false;
  // Read back from `module`, since the body may have replaced `module.exports` with another value.
  return JS_GetProperty(cx, module, "exports", exports);
}

bool Require(Scope& scope, JS::CallArgs& args, const fs::path& base) {
  JSContext* cx = scope.cx();
  JS::RootedValue arg(cx, args.get(0));
  std::string name = scope.ToText(arg);
  // Only console and util are matched without the prefix; "node:fs" goes on to Resolve under its
  // full name.
  std::string builtin = name.rfind("node:", 0) == 0 ? name.substr(5) : name;
  if (builtin == "console" || builtin == "util") {
    if (scope.Pinned("module:" + builtin, args.rval())) return true;
    return Throw(cx, "Invalid module: " + name);
  }
  auto path = Resolve(name, base);
  if (!path) return Throw(cx, "Invalid module: cannot find module '" + name + "'");
  // The prefix keeps file modules apart from the "module:" and "call:" keys in the same hidden
  // object.
  const std::string key = "file:" + path->string();
  if (scope.Pinned(key, args.rval())) return true;
  if (!LoadModule(scope, *path, args.rval())) return false;
  // Pinned only after a successful load, so a module that threw runs again on the next require.
  // Pin returns an error, hence the negation.
  return !scope.Pin(key, args.rval());
}

// Each function carries its own base: the one given to /app/lib/a.js resolves "./b" from /app/lib.
JSObject* NewRequire(Scope& scope, fs::path base) {
  return scope.NewFunction("require", 1, [base = std::move(base)](Scope& s, JS::CallArgs& args) {
    return Require(s, args, base);
  });
}

}  // namespace

namespace internal {

// Must run before the context is destroyed; Executor::Loop calls it on its way out. Entries of
// other contexts stay.
void ReleaseRegistryFor(JSContext* cx) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.compiled, [cx](const auto& e) { return e.first.first == cx; });
}

// Drops the entries of every context. A load in progress holds its own reference to its stencil.
void ReleaseRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.compiled.clear();
}

base::Error InstallRequire(Scope& scope) {
  std::error_code ec;
  // Taken once, at installation: a later change of working directory does not move this `require`.
  // If it cannot be read, names resolve from the root.
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  JS::RootedObject req(scope.cx(), NewRequire(scope, cwd));
  if (!req) return scope.TakeError();
  JS::RootedValue v(scope.cx(), JS::ObjectValue(*req));
  return scope.SetGlobal("require", v);
}

}  // namespace internal
}  // namespace jsbase
