/*
 * Checks how LoadSettings turns a config directory, command-line flags and an environment map into
 * a Config and a LoadOutcome. The Load helper writes one file into a temporary directory, passes
 * that directory with --config, and returns the outcome and the filled Config together. The tests
 * then compare fields, or the kind, exit status and message of a failure. SettingText takes no
 * Config: it answers from state that the latest load left behind, so its test depends on the order
 * of the calls.
 */
#include "sdk/driver/settings.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/support/process.h"

namespace {
using sdk::driver::Config;
using sdk::driver::LoadOutcome;
using sdk::driver::LoadSettings;

struct Loaded {
  LoadOutcome outcome;
  Config cfg;
};

// An empty `file` is still written, as an empty config file. Nothing is written when `file` is
// empty and `name` is "none", which is how the missing-file case is built. The environment is
// passed as a map, so the test does not set variables of its own process.
Loaded Load(const std::string& file, std::vector<std::string> flags,
            std::map<std::string, std::string> env = {}, const std::string& name = "config.yaml") {
  testsupport::TempDir dir;
  if (!file.empty() || name != "none") dir.Write(name, file);
  // The first element stands in the program-name position, and the flags under test follow
  // --config, as they would on a command line.
  std::vector<std::string> args{"mqtt-driver", "--config", dir.path()};
  args.insert(args.end(), flags.begin(), flags.end());
  Loaded l;
  l.outcome = LoadSettings(args, env, l.cfg);
  return l;
}

// The file sets a key that is not checked here, so the values below have to come from the built-in
// defaults.
TEST(SettingsTest, DefaultsInPlace) {
  auto l = Load("serviceId: s\n", {});
  ASSERT_EQ(l.outcome.kind, LoadOutcome::kOk) << l.outcome.message;
  const Config& c = l.cfg;
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.Password, "harbor");
  // These two are compared as plain unsigned numbers, whereas MQ.Timeout above is a chrono
  // duration.
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, "rabbit");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"kafka:9092"}));
  EXPECT_EQ(c.DriverGrpc.Host, "driver");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, std::chrono::seconds(10));
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, std::chrono::seconds(5));
  EXPECT_EQ(c.DriverGrpc.Timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  // Partition is optional, so "not configured" stays distinct from partition 0.
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
}

TEST(SettingsTest, PrecedenceFlagEnvFileDefault) {
  // An empty want_service means that no layer gave a service id; the load must succeed all the
  // same.
  struct Case {
    std::string file;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string want_service, want_project, want_host;
  } cases[] = {
      {"serviceId: file\n",
       {"--serviceId", "flag"},
       {{"SERVICEID", "env"}},
       "flag",
       "default",
       "driver"},
      {"serviceId: file\n", {}, {{"SERVICEID", "env"}}, "env", "default", "driver"},
      {"serviceId: file\n", {}, {{"SERVICEID", ""}}, "file", "default", "driver"},
      {"SERVICEID: upper\nproject: pf\n", {"--project=pflag"}, {}, "upper", "pflag", "driver"},
      {"project: pf\ndriverGrpc:\n  host: fromfile\n",
       {},
       {{"PROJECT", "penv"}, {"DRIVERGRPC.HOST", "envhost"}},
       "",
       "penv",
       "envhost"},
      {"driverGrpc:\n  HOST: mixed\n", {}, {}, "", "default", "mixed"},
  };
  for (const auto& c : cases) {
    auto l = Load(c.file, c.flags, c.env);
    ASSERT_EQ(l.outcome.kind, LoadOutcome::kOk) << l.outcome.message;
    EXPECT_EQ(l.cfg.ServiceID, c.want_service) << c.file;
    EXPECT_EQ(l.cfg.Project, c.want_project) << c.file;
    EXPECT_EQ(l.cfg.DriverGrpc.Host, c.want_host) << c.file;
  }
}

// Values arrive as YAML scalars, quoted text, lists or environment text, and must end up in the
// same typed fields.
TEST(SettingsTest, ConversionsOfTextsDurationsAndLists) {
  auto l = Load(
      "driverGrpc:\n  waitTime: 5\n  timeout: 1m30s\n  port: \"9300\"\n"
      "mq:\n  kafka:\n    brokers: a:1,b:2\n    partition: 3\n    autoCommit: true\n"
      "pprof:\n  enable: \"true\"\n",
      {}, {{"MQ.MQTT.PORT", "18830"}, {"DRIVERGRPC.HEALTH.REQUESTTIME", "250ms"}});
  ASSERT_EQ(l.outcome.kind, LoadOutcome::kOk) << l.outcome.message;
  // A bare number for a duration counts nanoseconds, so 5 is 5ns and not five seconds. With units,
  // 1m30s becomes 90 seconds.
  EXPECT_EQ(l.cfg.DriverGrpc.WaitTime, std::chrono::nanoseconds(5));
  EXPECT_EQ(l.cfg.DriverGrpc.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(l.cfg.DriverGrpc.Port, 9300);
  EXPECT_EQ(l.cfg.DriverGrpc.Health.RequestTime, std::chrono::milliseconds(250));
  EXPECT_EQ(l.cfg.MQ.MQTT.Port, 18830);
  // Text for a list field is split at the commas; the YAML list loaded at the end of this test
  // gives the same kind of result.
  EXPECT_EQ(l.cfg.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // has_value check is needed.
  EXPECT_EQ(l.cfg.MQ.Kafka.Partition, 3);
  EXPECT_EQ(l.cfg.MQ.Kafka.AutoCommit, true);
  EXPECT_TRUE(l.cfg.Pprof.Enable);
  auto list = Load("mq:\n  kafka:\n    brokers:\n      - x:1\n      - y:2\n", {});
  EXPECT_EQ(list.cfg.MQ.Kafka.Brokers, (std::vector<std::string>{"x:1", "y:2"}));
}

// Read and decode errors exit with 1, flag errors with 2 and a request for help with 0. A decode
// error names the key in its camel-case spelling even when the bad value came from an upper-case
// environment variable.
TEST(SettingsTest, FailuresAndTheirStatuses) {
  struct Case {
    std::string file, name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    LoadOutcome::Kind kind;
    int status;
    // Start of the expected message. The remainder may vary, for instance the directory list after
    // "Not Found in".
    std::string text;
  } cases[] = {
      {"", "none", {}, {}, LoadOutcome::kReadError, 1, "Config File \"config\" Not Found in \"["},
      {"a: [1, 2\n", "config.yaml", {}, {}, LoadOutcome::kReadError, 1, "While parsing config: "},
      {"driverGrpc:\n  waitTime: abc\n",
       "config.yaml",
       {},
       {},
       LoadOutcome::kDecodeError,
       1,
       "1 error(s) decoding:\n\n* cannot parse 'driverGrpc.waitTime' as time.Duration: time: "
       "invalid duration \"abc\""},
      {"",
       "config.yaml",
       {},
       {{"DRIVERGRPC.PORT", "x"}},
       LoadOutcome::kDecodeError,
       1,
       "1 error(s) decoding:\n\n* cannot parse 'driverGrpc.port' as int"},
      {"",
       "config.yaml",
       {"--bogus", "1"},
       {},
       LoadOutcome::kBadFlag,
       2,
       "unknown flag: --bogus\n"},
      {"",
       "config.yaml",
       {"--project"},
       {},
       LoadOutcome::kBadFlag,
       2,
       "flag needs an argument: --project\n"},
      {"", "config.yaml", {"--help"}, {}, LoadOutcome::kHelp, 0, "Usage of mqtt-driver:\n"},
      {"", "config.yaml", {"-h"}, {}, LoadOutcome::kHelp, 0, "Usage of mqtt-driver:\n"},
  };
  for (const auto& c : cases) {
    auto l = Load(c.file, c.flags, c.env, c.name);
    EXPECT_EQ(l.outcome.kind, c.kind) << c.file << l.outcome.message;
    EXPECT_EQ(l.outcome.exit_status, c.status);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test.
    EXPECT_EQ(l.outcome.message.rfind(c.text, 0), 0u) << l.outcome.message;
  }
}

// Calls LoadSettings directly because the Load helper writes a single file and this case needs
// two.
TEST(SettingsTest, FileFoundByExtensionOrderAndReadAsYaml) {
  testsupport::TempDir dir;
  dir.Write("config.yml", "serviceId: from-yml\n");
  // The text is YAML and not valid JSON, so the test passes only if config.json is chosen ahead of
  // config.yml and then parsed as YAML.
  dir.Write("config.json", "serviceId: from-json-as-yaml\n");
  Config c;
  auto o = LoadSettings({"x", "--config=" + dir.path()}, {}, c);
  ASSERT_EQ(o.kind, LoadOutcome::kOk);
  EXPECT_EQ(c.ServiceID, "from-json-as-yaml");
}

TEST(SettingsTest, DumpMasksBothBusPasswords) {
  auto l = Load("mq:\n  mqtt:\n    password: s3cret\n  rabbit:\n    password: r4bbit\n", {});
  // The %+v form prints field names, which the searches below rely on.
  std::string dump = base::Format("%+v", sdk::driver::MaskedForLog(l.cfg));
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
  EXPECT_EQ(dump.find("r4bbit"), std::string::npos);
  EXPECT_NE(dump.find("Password:******"), std::string::npos);
  // Pins the names, the order and the duration text of neighbouring fields, so renaming or
  // reordering them in the dump fails here.
  EXPECT_NE(
      dump.find("DriverGrpc:{Host:driver Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s"),
      std::string::npos);
}

TEST(SettingsTest, SingleKeyReadDirectly) {
  auto l = Load("vm: 25\n", {}, {});
  ASSERT_EQ(l.outcome.kind, LoadOutcome::kOk);
  EXPECT_EQ(sdk::driver::SettingText("vm"), "25");
  // This second load replaces what SettingText sees: the environment's 7 now wins over the file's
  // 25.
  auto e = Load("vm: 25\n", {}, {{"VM", "7"}});
  EXPECT_EQ(sdk::driver::SettingText("vm"), "7");
}

}  // namespace

namespace {

// The byte limit must fit gRPC's int: 1..2047 MiB; anything else ends the start with 2.
TEST(SettingsTest, GrpcLimitOutsideItsRangeIsRefused) {
  // 2047 MiB is 2146435072 bytes and fits a signed 32-bit int, while 2048 MiB is 2^31, one too
  // many. 4294967297 is 2^32 + 1, which would turn into a valid 1 if it were narrowed to 32 bits
  // before the range check.
  struct Case {
    std::string limit;
    bool ok;
  } cases[] = {{"1", true},   {"100", true},   {"2047", true},       {"0", false},
               {"-1", false}, {"2048", false}, {"4294967297", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto l = Load("serviceId: s\ndriverGrpc:\n  limit: " + c.limit + "\n", {});
    if (c.ok) {
      EXPECT_EQ(l.outcome.kind, LoadOutcome::kOk) << l.outcome.message;
      EXPECT_EQ(std::to_string(l.cfg.DriverGrpc.Limit), c.limit);
      continue;
    }
    // These values decode as integers and fail afterwards on their range, hence kInvalid and not
    // kDecodeError.
    EXPECT_EQ(l.outcome.kind, LoadOutcome::kInvalid);
    EXPECT_EQ(l.outcome.exit_status, 2);
    // The message repeats the limit as configured, so 4294967297 must survive unshortened up to
    // this point.
    EXPECT_EQ(l.outcome.message,
              "配置错误: driverGrpc.limit=" + c.limit + " 超出范围,应为 1 到 2047 (MiB)");
  }
}

}  // namespace

namespace {

// The bus spool's keys: off by default with its bounds in place, read from the usual layers,
// and absent from the settings dump (which stays as it was without a spool).
TEST(SettingsTest, BusSpoolKeys) {
  auto d = Load("serviceId: s\n", {});
  ASSERT_EQ(d.outcome.kind, LoadOutcome::kOk) << d.outcome.message;
  EXPECT_FALSE(d.cfg.MQ.Spool.Enable);
  EXPECT_EQ(d.cfg.MQ.Spool.Path, "");
  // The defaults are 1 GiB for maxBytes and 16 MiB for memoryBytes. The int64_t operands keep the
  // shifts in 64 bits.
  EXPECT_EQ(d.cfg.MQ.Spool.MaxBytes, int64_t{1} << 30);
  EXPECT_EQ(d.cfg.MQ.Spool.MemoryBytes, int64_t{16} << 20);
  EXPECT_EQ(base::Format("%+v", sdk::driver::MaskedForLog(d.cfg)).find("Spool"), std::string::npos);

  // Three keys come from the file and the fourth from the environment, which shows that the layers
  // combine within one section.
  auto l = Load("mq:\n  spool:\n    enable: true\n    path: /var/spool/drv\n    maxBytes: 4096\n",
                {}, {{"MQ.SPOOL.MEMORYBYTES", "2048"}});
  ASSERT_EQ(l.outcome.kind, LoadOutcome::kOk) << l.outcome.message;
  EXPECT_TRUE(l.cfg.MQ.Spool.Enable);
  EXPECT_EQ(l.cfg.MQ.Spool.Path, "/var/spool/drv");
  EXPECT_EQ(l.cfg.MQ.Spool.MaxBytes, 4096);
  EXPECT_EQ(l.cfg.MQ.Spool.MemoryBytes, 2048);

  // A size that is not a number has to fail the load, and the message has to name the full key
  // path.
  auto bad = Load("mq:\n  spool:\n    maxBytes: lots\n", {});
  EXPECT_EQ(bad.outcome.kind, LoadOutcome::kDecodeError);
  EXPECT_NE(bad.outcome.message.find("mq.spool.maxBytes"), std::string::npos)
      << bad.outcome.message;
}

}  // namespace
