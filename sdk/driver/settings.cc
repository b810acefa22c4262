/*
 * Turns command-line flags, environment variables, one settings file and a table of built-in
 * defaults into a typed Config. LoadSettings keeps each source in a map of its own, so that
 * Resolve can apply the precedence key by key at lookup. A Decoder then converts the texts to the
 * fields' types and gathers the failures, so that one run reports them together. Config is handed
 * out only after the checks pass. Two pieces of state stay behind, each under its own mutex: the
 * layers, which SettingText reads, and the group id, which may change while the process runs.
 */
#include "sdk/driver/settings.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/duration.h"
#include "base/format.h"

extern char** environ;

namespace sdk::driver {

Config cfg;

namespace {
namespace fs = std::filesystem;

std::mutex g_group_mu;
// Kept apart from cfg so that it can be replaced while other threads read it. SetGroupID does not
// touch cfg.GroupID, which therefore goes stale once the id is replaced.
std::string g_group;  // guarded by g_group_mu

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for bytes above 127. The flag, file and default
// maps are keyed by this form, so file keys match in whatever case they are written.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Environment names are looked up in this form but stored as they come: for driverGrpc.port,
// DRIVERGRPC.PORT is found and DriverGrpc.Port is not.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A setting as one layer holds it: a text, or a list of texts (from a YAML sequence).
struct Raw {
  std::string text;
  std::vector<std::string> list;
  bool is_list = false;
  // Set for a path that has children in the file, such as mq.mqtt, so that reading it as a value
  // is reported instead of passing for absent.
  bool is_map = false;
};

struct Flag {
  const char* name;
  // Must not be null: Usage dereferences it to see whether there is a default to print.
  const char* def;
  const char* help;
};
constexpr Flag kFlags[] = {
    {"config", "./etc/", "配置文件"},
    {"groupId", "", "组id"},
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
};

// The built-in defaults, in the order they are registered.
struct Default {
  const char* key;
  const char* text;
  bool is_list;
};
// A key found neither here, nor in kFlags, nor in another layer keeps the value Config was
// constructed with. With is_list set, the whole text becomes one list item; a comma in it would
// not split it.
constexpr Default kDefaults[] = {
    {"log.level", "4", false},
    {"log.format", "json", false},
    {"log.output", "stdout", false},
    {"mq.type", "mqtt", false},
    {"mq.timeout", "60s", false},
    {"mq.mqtt.host", "mqtt", false},
    {"mq.mqtt.port", "1883", false},
    {"mq.mqtt.username", "admin", false},
    {"mq.mqtt.password", "harbor", false},
    {"mq.mqtt.keepAlive", "60", false},
    {"mq.mqtt.connectTimeout", "20", false},
    {"mq.mqtt.protocolVersion", "4", false},
    {"mq.rabbit.host", "rabbit", false},
    {"mq.rabbit.port", "5672", false},
    {"mq.rabbit.username", "admin", false},
    {"mq.rabbit.password", "harbor", false},
    {"mq.kafka.brokers", "kafka:9092", true},
    {"driverGrpc.host", "driver", false},
    {"driverGrpc.port", "9224", false},
    {"driverGrpc.health.requestTime", "10s", false},
    {"driverGrpc.health.retry", "3", false},
    {"driverGrpc.waitTime", "5s", false},
    {"driverGrpc.timeout", "600s", false},
    {"driverGrpc.limit", "100", false},
};

// The order matters: the first config.<ext> that exists is the one loaded, and the others are not
// merged in. With both config.json and config.yaml present, config.yaml is ignored.
constexpr const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Given flags and flag defaults are separate maps because they sit at opposite ends of the
// precedence: a given flag beats the other layers, while a flag's default yields to them.
struct Layers {
  std::map<std::string, std::string> flags_set;      // lower-case key → value given
  std::map<std::string, std::string> flag_defaults;  // lower-case key → flag default
  std::map<std::string, std::string> env;
  std::map<std::string, Raw> file;  // lower-case dotted path → value
  std::map<std::string, Raw> defaults;
};

std::mutex g_layers_mu;
Layers g_layers;  // guarded by g_layers_mu; written once by LoadSettings

// Walks the tree depth first and joins the lower-cased keys with dots. For example, mq: {mqtt:
// {port: 1884}} yields "mq" and "mq.mqtt" marked as maps and "mq.mqtt.port" with the text "1884".
// A key written with dots lands on the same path as the nested form, and of two keys differing
// only in case the later one wins.
void Flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, Raw>& out) {
  if (node.IsMap()) {
    if (!prefix.empty()) out[prefix].is_map = true;
    for (const auto& kv : node) {
      std::string key = Lower(kv.first.as<std::string>(""));
      Flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
  } else if (node.IsSequence()) {
    Raw r;
    r.is_list = true;
    for (const auto& item : node) {
      // A nested map or list inside a sequence is kept as its YAML text, so the number of items
      // stays the same.
      r.list.push_back(item.IsScalar() ? item.as<std::string>("") : YAML::Dump(item));
    }
    out[prefix] = std::move(r);
  } else if (node.IsScalar()) {
    Raw r;
    r.text = node.as<std::string>("");
    out[prefix] = std::move(r);
  }
  // Null values count as absent.
}

// Returns the whole value of the first layer that has the key; layers are never merged, so a list
// from the environment replaces the file's list. Nullopt means that no layer knows the key.
std::optional<Raw> Resolve(const Layers& l, const std::string& key) {
  std::string lower = Lower(key);
  // A flag counts even when its value is empty, so --groupId= overrides the file with an empty
  // text. An empty environment variable, in contrast, counts as unset and falls through to the
  // file.
  if (auto it = l.flags_set.find(lower); it != l.flags_set.end()) return Raw{it->second, {}};
  if (auto it = l.env.find(Upper(key)); it != l.env.end() && !it->second.empty()) {
    return Raw{it->second, {}};
  }
  if (auto it = l.file.find(lower); it != l.file.end()) return it->second;
  if (auto it = l.defaults.find(lower); it != l.defaults.end()) return it->second;
  if (auto it = l.flag_defaults.find(lower); it != l.flag_defaults.end()) {
    return Raw{it->second, {}};
  }
  return std::nullopt;
}

// Decodes keys into fields, collecting every failure.
class Decoder {
 public:
  // Keeps a reference, so the layers must outlive the decoder and must not be moved from until
  // decoding is done.
  explicit Decoder(const Layers& l) : l_(l) {}

  // As in the other decoding methods, a key that is absent or fails leaves the field as it was, so
  // the caller's initial value acts as the last default.
  void Text(const std::string& key, std::string& out) {
    auto r = Get(key, "string");
    if (r) out = r->text;
  }

  void Int(const std::string& key, int64_t& out) {
    auto r = Get(key, "int");
    if (!r) return;
    int64_t v = 0;
    if (!ParseInt(r->text, v)) {
      Fail(key, "int", base::Format("strconv.ParseInt: parsing %q: invalid syntax", r->text));
      return;
    }
    out = v;
  }

  // from_chars takes no minus sign for an unsigned type, so "-1" fails here instead of wrapping to
  // a huge number. The end pointer check rejects trailing text such as "60s".
  void Uint(const std::string& key, uint64_t& out) {
    auto r = Get(key, "uint");
    if (!r) return;
    uint64_t v = 0;
    std::string_view t = r->text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) {
      Fail(key, "uint", base::Format("strconv.ParseUint: parsing %q: invalid syntax", r->text));
      return;
    }
    out = v;
  }

  void Uint32(const std::string& key, uint32_t& out) {
    // Starts from the current value because Uint leaves v alone when the key is absent or
    // malformed; the range check then passes and the field is written back unchanged. A text of
    // 4294967296 parses but is one too large and is reported.
    uint64_t v = out;
    Uint(key, v);
    if (v > std::numeric_limits<uint32_t>::max()) {
      Fail(key, "uint32", "value out of range");
      return;
    }
    out = static_cast<uint32_t>(v);
  }

  void Bool(const std::string& key, bool& out) {
    if (auto b = BoolOf(key)) out = *b;
  }

  // Leaves the optional empty when the key is absent, so that "not set" stays distinct from false.
  void OptBool(const std::string& key, std::optional<bool>& out) {
    if (auto b = BoolOf(key)) out = *b;
  }

  void OptInt32(const std::string& key, std::optional<int32_t>& out) {
    auto r = Get(key, "int32");
    if (!r) return;
    int64_t v = 0;
    if (!ParseInt(r->text, v) || v < INT32_MIN || v > INT32_MAX) {
      Fail(key, "int32", base::Format("strconv.ParseInt: parsing %q: invalid syntax", r->text));
      return;
    }
    out = static_cast<int32_t>(v);
  }

  void Duration(const std::string& key, base::Duration& out) {
    auto r = Get(key, "time.Duration");
    if (!r) return;
    int64_t ns = 0;
    // A bare number counts as nanoseconds.
    if (ParseInt(r->text, ns)) {
      out = base::Duration(ns);
      return;
    }
    auto d = base::ParseDuration(r->text);
    if (!d.ok()) {
      Fail(key, "time.Duration", d.error().Text());
      return;
    }
    out = *d;
  }

  // Calls Resolve directly because Get would reject a list. A plain text, as from an environment
  // variable, is split at commas without trimming: "a:1,b:2" gives two items, and "a:1," gives
  // "a:1" and an empty one.
  void List(const std::string& key, std::vector<std::string>& out) {
    auto r = Resolve(l_, key);
    if (!r) return;
    if (r->is_map) {
      Fail(key, "[]string", "a map was given");
      return;
    }
    if (r->is_list) {
      out = r->list;
      return;
    }
    out.clear();
    // Without this, an empty text would give a list of one empty item.
    if (r->text.empty()) return;
    std::string_view t = r->text;
    for (;;) {
      size_t at = t.find(',');
      out.emplace_back(t.substr(0, at));
      if (at == std::string_view::npos) break;
      t.remove_prefix(at + 1);
    }
  }

  // An empty result means success; LoadSettings relies on that.
  std::string Errors() const {
    if (errors_.empty()) return "";
    std::string out = base::Format("%d error(s) decoding:\n", static_cast<int64_t>(errors_.size()));
    for (const auto& e : errors_) out += "\n* " + e;
    return out;
  }

 private:
  std::optional<bool> BoolOf(const std::string& key) {
    auto r = Get(key, "bool");
    if (!r) return std::nullopt;
    auto b = ParseBool(r->text);
    if (!b)
      Fail(key, "bool", base::Format("strconv.ParseBool: parsing %q: invalid syntax", r->text));
    return b;
  }

  // Fetches a key that must be a single text. Nullopt covers both an absent key and a list or map,
  // but the latter has been recorded as a failure by then, so callers can simply return.
  std::optional<Raw> Get(const std::string& key, const char* type) {
    auto r = Resolve(l_, key);
    if (r && (r->is_list || r->is_map)) {
      Fail(key, type, r->is_list ? "a list was given" : "a map was given");
      return std::nullopt;
    }
    return r;
  }

  // Accepts a whole decimal number only: "0x10" stops after the 0 and fails the end check, as does
  // a trailing space, and a value outside int64_t fails through res.ec. On failure v must not be
  // used.
  static bool ParseInt(std::string_view t, int64_t& v) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    return res.ec == std::errc() && res.ptr == t.data() + t.size();
  }

  // Accepts exactly these spellings. The YAML words yes, no, on and off arrive as plain text and
  // are rejected.
  static std::optional<bool> ParseBool(const std::string& t) {
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
    if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
      return false;
    }
    return std::nullopt;
  }

  void Fail(const std::string& key, const char* type, const std::string& detail) {
    errors_.push_back(base::Format("cannot parse '%s' as %s: %s", key, type, detail));
  }

  const Layers& l_;
  std::vector<std::string> errors_;
};

// Binds each key to its field. A key in the file that is not listed here raises no error;
// SettingText can still read it. A new setting needs a line here and, if it has a default, one in
// kDefaults.
void DecodeAll(Decoder& d, Config& c) {
  d.Text("serviceId", c.ServiceID);
  d.Text("groupId", c.GroupID);
  d.Text("project", c.Project);
  d.Text("driver.id", c.Driver.ID);
  d.Text("driver.name", c.Driver.Name);

  d.Text("driverGrpc.host", c.DriverGrpc.Host);
  d.Int("driverGrpc.port", c.DriverGrpc.Port);
  d.Duration("driverGrpc.health.requestTime", c.DriverGrpc.Health.RequestTime);
  d.Int("driverGrpc.health.retry", c.DriverGrpc.Health.Retry);
  d.Duration("driverGrpc.waitTime", c.DriverGrpc.WaitTime);
  d.Duration("driverGrpc.timeout", c.DriverGrpc.Timeout);
  d.Int("driverGrpc.limit", c.DriverGrpc.Limit);

  d.Uint32("log.level", c.Log.Level);
  d.Text("log.format", c.Log.Format);
  d.Text("log.output", c.Log.Output);
  d.Text("log.outputFile", c.Log.OutputFile);
  d.Int("log.maxAge", c.Log.MaxAge);
  d.Int("log.rotationTime", c.Log.RotationTime);
  d.Int("log.rotationSize", c.Log.RotationSize);
  d.Uint("log.rotationCount", c.Log.RotationCount);

  d.Text("mq.type", c.MQ.Type);
  d.Duration("mq.timeout", c.MQ.Timeout);
  d.Text("mq.mqtt.host", c.MQ.MQTT.Host);
  d.Int("mq.mqtt.port", c.MQ.MQTT.Port);
  d.Text("mq.mqtt.username", c.MQ.MQTT.Username);
  d.Text("mq.mqtt.password", c.MQ.MQTT.Password);
  d.Uint("mq.mqtt.keepAlive", c.MQ.MQTT.KeepAlive);
  d.Uint("mq.mqtt.connectTimeout", c.MQ.MQTT.ConnectTimeout);
  d.Uint("mq.mqtt.protocolVersion", c.MQ.MQTT.ProtocolVersion);
  d.Text("mq.rabbit.host", c.MQ.Rabbit.Host);
  d.Int("mq.rabbit.port", c.MQ.Rabbit.Port);
  d.Text("mq.rabbit.username", c.MQ.Rabbit.Username);
  d.Text("mq.rabbit.password", c.MQ.Rabbit.Password);
  d.Text("mq.rabbit.vHost", c.MQ.Rabbit.VHost);
  d.Text("mq.rabbit.exchange", c.MQ.Rabbit.Exchange);
  d.Text("mq.rabbit.queue", c.MQ.Rabbit.Queue);
  d.List("mq.kafka.brokers", c.MQ.Kafka.Brokers);
  d.Text("mq.kafka.version", c.MQ.Kafka.Version);
  d.Text("mq.kafka.groupID", c.MQ.Kafka.GroupID);
  d.Text("mq.kafka.clientID", c.MQ.Kafka.ClientID);
  d.Int("mq.kafka.maxOpenRequests", c.MQ.Kafka.MaxOpenRequests);
  d.Text("mq.kafka.balancer", c.MQ.Kafka.Balancer);
  d.OptInt32("mq.kafka.partition", c.MQ.Kafka.Partition);
  d.OptBool("mq.kafka.autoCommit", c.MQ.Kafka.AutoCommit);
  d.Bool("mq.spool.enable", c.MQ.Spool.Enable);
  d.Text("mq.spool.path", c.MQ.Spool.Path);
  d.Int("mq.spool.maxBytes", c.MQ.Spool.MaxBytes);
  d.Int("mq.spool.memoryBytes", c.MQ.Spool.MemoryBytes);

  d.Bool("pprof.enable", c.Pprof.Enable);
  d.Text("pprof.host", c.Pprof.Host);
  d.Text("pprof.port", c.Pprof.Port);
}

// Matches the exact spelling, so --groupid is unknown although settings keys ignore case. The
// pointer refers to the static table. LoadSettings dereferences the result for "config" unchecked,
// so that entry must stay in kFlags.
const Flag* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string GroupID() {
  std::lock_guard lock(g_group_mu);
  return g_group;
}

void SetGroupID(const std::string& group) {
  std::lock_guard lock(g_group_mu);
  g_group = group;
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    std::string left = std::string("      --") + f.name + " string";
    out += left;
    // Pads the left part to column 27: "      --config string" has 21 characters and gets 6
    // spaces. A longer name still gets one space.
    out.append(left.size() < 27 ? 27 - left.size() : 1, ' ');
    out += f.help;
    if (*f.def) out += base::Format(" (default %q)", std::string(f.def));
    out += '\n';
  }
  out +=
      "\nSettings are read from the file \"config\" (any of the extensions json, toml, yaml,"
      " yml,\nproperties, props, prop, hcl, tfvars, dotenv, env, ini; always read as YAML) in"
      " the\n--config directory. Every key can be overridden by an environment variable named"
      " like\nthe key in upper case, dots kept (DRIVERGRPC.HOST, MQ.MQTT.PORT, SERVICEID)."
      " Precedence:\nflag, environment, file, built-in default. See README.md for every key.\n"
      "\nscript.timeout (default \"10s\") bounds every call into a user script (parse, connect,\n"
      "command and response handlers, a script's top-level run); a call past it is stopped and\n"
      "fails with \"script stopped after <limit>\". \"0s\" turns the limit off.\n"
      "\nscript.maxHeap (default 268435456, 256 MiB) bounds the memory the scripts of one\n"
      "executor hold, in bytes (byte buffers included); a call that allocates past it fails\n"
      "with \"script stopped: out of memory (above <bound>)\". The two shared executors of\n"
      "command and response VMs add 8 MiB per VM they hold. 0 turns the bound off.\n"
      "\nmq.spool.enable (default false) keeps messages the bus does not take in a database\n"
      "under mq.spool.path and sends them on in order once it is back; mq.spool.maxBytes\n"
      "(default 1 GiB) bounds it on disk, mq.spool.memoryBytes (default 16 MiB) in memory.\n";
  return out;
}

std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = ::environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=', so a value may itself contain that sign. An entry without one is
    // skipped, and emplace keeps the first of duplicate names.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Runs in stages and returns at the first stage that fails. Until the end it works on local layers
// and a local Config, so a failed load leaves out, the group id and the stored layers untouched.
LoadOutcome LoadSettings(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, Config& out) {
  Layers l;
  std::string program = args.empty() ? "mqtt-driver" : fs::path(args[0]).filename().string();
  // 1. Flags.
  std::map<std::string, std::string> given;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "-h" || a == "--help" || a == "-help") {
      return LoadOutcome{LoadOutcome::kHelp, Usage(program), 0};
    }
    if (a.rfind("--", 0) != 0) {
      // A lone "-" counts as positional, but "-p" is refused, since no flag has a short form apart
      // from -h.
      if (a.size() > 1 && a[0] == '-') {
        return LoadOutcome{LoadOutcome::kBadFlag,
                           base::Format("unknown shorthand flag: '%s' in %s\n", a.substr(1, 1), a) +
                               Usage(program),
                           2};
      }
      continue;  // positional arguments are ignored
    }
    std::string body = a.substr(2);
    std::string name = body, value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Flag* f = FindFlag(name);
    if (!f) {
      return LoadOutcome{LoadOutcome::kBadFlag, "unknown flag: --" + name + "\n" + Usage(program),
                         2};
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return LoadOutcome{LoadOutcome::kBadFlag,
                           "flag needs an argument: --" + name + "\n" + Usage(program), 2};
      }
      // Takes the next argument whatever it looks like: in "--project --x" the project becomes
      // "--x". Advancing i keeps it from being parsed again as a flag.
      value = args[++i];
    }
    // A repeated flag keeps its last value.
    given[name] = value;
  }
  for (const auto& f : kFlags) {
    // This flag only says where the file is, so it stays out of the layers and cannot be read as a
    // setting.
    if (std::string_view(f.name) == "config") continue;
    l.flag_defaults[Lower(f.name)] = f.def;
    if (auto it = given.find(f.name); it != given.end()) l.flags_set[Lower(f.name)] = it->second;
  }
  // 2. Defaults.
  for (const auto& d : kDefaults) {
    Raw r;
    if (d.is_list) {
      r.is_list = true;
      r.list.push_back(d.text);
    } else {
      r.text = d.text;
    }
    l.defaults[Lower(d.key)] = std::move(r);
  }
  // 3. Environment.
  l.env = env;
  // 4. The settings file.
  std::string dir = given.count("config") ? given["config"] : FindFlag("config")->def;
  std::string found;
  for (const char* ext : kExtensions) {
    fs::path p = fs::path(dir) / (std::string("config.") + ext);
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as absent,
    // as does a directory of that name.
    if (fs::is_regular_file(p, ec)) {
      found = p.string();
      break;
    }
  }
  // A settings file is required, even if flags and environment would supply everything.
  if (found.empty()) {
    std::error_code ec;
    std::string abs = fs::absolute(fs::path(dir), ec).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    return LoadOutcome{LoadOutcome::kReadError,
                       base::Format("Config File \"config\" Not Found in \"[%s]\"", abs), 1};
  }
  // LoadFile throws on unreadable or malformed input. An empty file yields a null node and is
  // accepted: the other layers then decide.
  try {
    YAML::Node root = YAML::LoadFile(found);
    if (root.IsMap())
      Flatten(root, "", l.file);
    else if (!root.IsNull()) {
      return LoadOutcome{LoadOutcome::kReadError,
                         "While parsing config: the settings file is not a map of keys", 1};
    }
  } catch (const YAML::Exception& e) {
    return LoadOutcome{LoadOutcome::kReadError, std::string("While parsing config: ") + e.what(),
                       1};
  }
  // 5..7. Decode with precedence flag > environment > file > default > flag default.
  Config c;
  Decoder d(l);
  DecodeAll(d, c);
  std::string errs = d.Errors();
  if (!errs.empty()) return LoadOutcome{LoadOutcome::kDecodeError, errs, 1};
  // gRPC takes the byte limit as an int: outside this range the shifted value no longer
  // fits, and a limit of 0 would refuse every message and re-open the streams forever.
  if (c.DriverGrpc.Limit < 1 || c.DriverGrpc.Limit > kMaxLimitMiB) {
    return LoadOutcome{LoadOutcome::kInvalid,
                       base::Format("配置错误: driverGrpc.limit=%d 超出范围,应为 1 到 %d (MiB)",
                                    c.DriverGrpc.Limit, kMaxLimitMiB),
                       2};
  }
  out = std::move(c);
  SetGroupID(out.GroupID);
  {
    std::lock_guard lock(g_layers_mu);
    g_layers = std::move(l);
  }
  return LoadOutcome{};
}

// Does not consult flags or built-in defaults: mq.type, if set only in kDefaults, gives nullopt.
// Callers need a fallback of their own. A list or map also gives nullopt, while an empty text in
// the file is returned as empty.
std::optional<std::string> SettingText(const std::string& key) {
  std::lock_guard lock(g_layers_mu);
  if (auto it = g_layers.env.find(Upper(key)); it != g_layers.env.end() && !it->second.empty()) {
    return it->second;
  }
  if (auto it = g_layers.file.find(Lower(key));
      it != g_layers.file.end() && !it->second.is_list && !it->second.is_map) {
    return it->second.text;
  }
  return std::nullopt;
}

Config MaskedForLog(const Config& c) {
  Config m = c;
  // Shows the group id in force now, since the one in c may have been replaced.
  m.GroupID = GroupID();
  // An empty password stays empty, so the log still shows that none was set.
  if (!m.MQ.MQTT.Password.empty()) m.MQ.MQTT.Password = "******";
  if (!m.MQ.Rabbit.Password.empty()) m.MQ.Rabbit.Password = "******";
  return m;
}

}  // namespace sdk::driver
