// device-sim: a sample device publisher. It plays a set of MQTT devices that report changing
// readings, in the payload layout the driver's default parse script reads (or a second,
// "meter" layout for a custom script), at a chosen rate or as fast as the broker takes them.
#include <mqtt/async_client.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/tcp_nodelay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage: device-sim [options]

Plays MQTT devices that publish readings (QoS 0, not retained).

Broker
  --server URL          broker address (default tcp://127.0.0.1:1883)
  --host HOST           broker host (instead of --server)
  --port PORT           broker port (instead of --server)
  --client-id ID        MQTT client id (default device-sim-<pid>)

Devices
  --devices LIST        comma-separated device ids (default d1)
  --count N             N devices named <prefix>1 ... <prefix>N (instead of --devices)
  --prefix TEXT         name prefix for --count (default dev)
  --topic PATTERN       topic per device; {device} becomes the device id, {n} its number
                        from 1 (default devices/{device}/data)
  --layout NAME         payload layout:
                          default  {"id":"d1","values":{"temperature":215,"pressure":2048,
                                    "humidity":45.3,"switch":1},"time":<unix ms>}
                                   (what the driver's default parse script reads;
                                   temperature in tenths of a degree, pressure as a 12-bit
                                   ADC count, humidity in %, sometimes above 100)
                          meter    {"sn":"SN-1001","ts":<unix ms>,"data":[{"k":"temp","v":21.5},
                                    {"k":"power","v":"1234.5"},{"k":"state","v":1}]}
                                   (for a custom script; power is sent as a text)

Commands
  --command-topic PATTERN  subscribe each device's command topic ({device} as above); print
                        every command received and answer it on --response-topic with
                        {"serial":<the command's "serial">,"sn":"<device>","ok":true}
  --response-topic PATTERN  where the answers go (default <command topic>/resp)

Pace
  --rate R              messages per second per device (default 1; fractions allowed);
                        0 publishes as fast as the broker takes them
  --duration S          stop after S seconds (default 0: until Ctrl-C)
  --messages N          stop after N messages per device (default 0: no limit)

Output
  --quiet               no line per message; a summary line every --report seconds
  --report S            seconds between summary lines (default 1; 0: none)
  --help                this text

Ctrl-C or SIGTERM stops it cleanly. A broker that is down or goes away is retried every
2 s; nothing is published meanwhile. Exit status: 0 after a clean stop, 2 for a bad command
line.
)";

std::atomic<bool> g_stop{false};
// The handler only sets an atomic flag, since little else is allowed in a signal handler.
// SleepUntil, Connect and the main loop poll it.
extern "C" void OnSignal(int) { g_stop.store(true); }

// Empty texts and zeros mostly stand for "not given". Parse settles them, so code that gets the
// finished options can use server, client_id and devices as they are.
struct Options {
  std::string server = "tcp://127.0.0.1:1883";
  std::string host, client_id;
  int port = 0;
  std::vector<std::string> devices;
  int count = 0;
  std::string prefix = "dev";
  std::string topic = "devices/{device}/data";
  std::string layout = "default";
  std::string command_topic, response_topic;
  double rate = 1;
  double duration = 0;
  long long messages = 0;
  bool quiet = false;
  double report = 1;
};

// Does not return, so callers can use a value after their check without another branch.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "device-sim: %s\n\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

// Accepts a finite number of at least 0 that fills the whole text: "0.5" and "1e3" pass, while "",
// "5s", "-1" and "inf" end the program through Usage.
double Number(const std::string& name, const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0) {
    Usage("bad value of " + name + ": " + text);
  }
  return v;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last item ends at the end of the text, and comma + 1 then lies past it, which stops the
  // loop. Empty items are dropped: "d1,,d2" starts items at 0, 3 and 4 and gives d1 and d2.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value of " + arg);
      // Moves i past the value, so the loop goes on with the next option.
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--server") {
      o.server = value();
    } else if (arg == "--host") {
      o.host = value();
    } else if (arg == "--port") {
      double p = Number(arg, value());
      // Number lets fractions through, so a port such as 1883.5 has to be turned away here.
      if (p < 1 || p > 65535 || p != std::floor(p)) Usage("bad port");
      o.port = static_cast<int>(p);
    } else if (arg == "--client-id") {
      o.client_id = value();
    } else if (arg == "--devices") {
      o.devices = SplitList(value());
    } else if (arg == "--count") {
      o.count = static_cast<int>(Number(arg, value()));
    } else if (arg == "--prefix") {
      o.prefix = value();
    } else if (arg == "--topic") {
      o.topic = value();
    } else if (arg == "--layout") {
      o.layout = value();
      if (o.layout != "default" && o.layout != "meter") Usage("unknown layout " + o.layout);
    } else if (arg == "--rate") {
      o.rate = Number(arg, value());
    } else if (arg == "--duration") {
      o.duration = Number(arg, value());
    } else if (arg == "--messages") {
      o.messages = static_cast<long long>(Number(arg, value()));
    } else if (arg == "--command-topic") {
      o.command_topic = value();
    } else if (arg == "--response-topic") {
      o.response_topic = value();
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--report") {
      o.report = Number(arg, value());
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (!o.host.empty() || o.port != 0) {
    o.server = "tcp://" + (o.host.empty() ? std::string("127.0.0.1") : o.host) + ":" +
               std::to_string(o.port == 0 ? 1883 : o.port);
  }
  // A count above 0 wins over --devices; with --prefix dev and --count 3 the list becomes dev1,
  // dev2, dev3.
  if (o.count > 0) {
    o.devices.clear();
    for (int n = 1; n <= o.count; ++n) o.devices.push_back(o.prefix + std::to_string(n));
  }
  // Also covers a --devices list of nothing but commas, so there is at least one device from here
  // on.
  if (o.devices.empty()) o.devices.push_back("d1");
  // A broker drops the older of two clients with the same id; the process id lets several
  // simulators share one broker.
  if (o.client_id.empty()) o.client_id = "device-sim-" + std::to_string(getpid());
  // The placeholder is kept: "cmd/{device}" becomes "cmd/{device}/resp", and Answer fills in the
  // device for each command.
  if (!o.command_topic.empty() && o.response_topic.empty())
    o.response_topic = o.command_topic + "/resp";
  return o;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from`
  // cannot loop for ever. `from` must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One simulated device: readings that wander within plausible bounds.
class Device {
 public:
  // Starting values lie inside the bounds that Step keeps: temperature 180 to 259 (18.0 to 25.9
  // degrees), pressure 1500 to 2499, humidity 40.0 to 59.9 and power 800.0 to 1199.9. The seed
  // decides the whole series of readings.
  Device(std::string id, std::string topic, unsigned seed)
      : id_(std::move(id)), topic_(std::move(topic)), rng_(seed) {
    temperature_ = 180 + static_cast<int>(rng_() % 80);
    pressure_ = 1500 + static_cast<int>(rng_() % 1000);
    humidity_ = 40 + static_cast<double>(rng_() % 200) / 10;
    power_ = 800 + static_cast<double>(rng_() % 4000) / 10;
  }

  const std::string& topic() const { return topic_; }
  // Raised by the main loop after a successful Publish and compared with --messages, so a refused
  // message does not use up the device's quota.
  long long sent = 0;

  std::string Next(const std::string& layout) {
    // The readings move on before the payload is built, so even a message that then fails to go
    // out has advanced them.
    Step();
    char buf[256];
    int n;
    if (layout == "meter") {
      // The temperature is held in tenths, so 215 is written as 21.5 here, while the default
      // layout sends 215 as it is. Power stands in quotes because this layout carries it as text.
      n = std::snprintf(buf, sizeof(buf),
                        R"({"sn":"%s","ts":%lld,"data":[{"k":"temp","v":%.1f},)"
                        R"({"k":"power","v":"%.1f"},{"k":"state","v":%d}]})",
                        id_.c_str(), static_cast<long long>(UnixMillis()), temperature_ / 10.0,
                        power_, on_ ? 1 : 0);
    } else {
      n = std::snprintf(buf, sizeof(buf),
                        R"({"id":"%s","values":{"temperature":%d,"pressure":%d,)"
                        R"("humidity":%.1f,"switch":%d},"time":%lld})",
                        id_.c_str(), temperature_, pressure_, humidity_, on_ ? 1 : 0,
                        static_cast<long long>(UnixMillis()));
    }
    // snprintf returns the length it would have needed, which can exceed the buffer, or a negative
    // value on error. The result is held to the 255 characters really written, or none.
    return std::string(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1) : 0);
  }

 private:
  int Walk(int value, int step, int lo, int hi) {
    // For a step of 3 the remainder is 0 to 6, so the value moves by -3 to 3. clamp then holds it
    // at the nearer bound when it would leave the range.
    value += static_cast<int>(rng_() % (2 * step + 1)) - step;
    return std::clamp(value, lo, hi);
  }

  void Step() {
    temperature_ = Walk(temperature_, 3, 150, 320);
    pressure_ = Walk(pressure_, 25, 0, 4095);
    // Moves by up to 1.0 in tenths. This clamp also ends a glitch: after a reading of 104.2 the
    // next step brings the value down to 99 before anything else happens.
    humidity_ = std::clamp(humidity_ + (static_cast<int>(rng_() % 21) - 10) / 10.0, 20.0, 99.0);
    power_ = std::clamp(power_ + (static_cast<int>(rng_() % 201) - 100) / 10.0, 0.0, 5000.0);
    // About one step in twenty flips the switch.
    if (rng_() % 20 == 0) on_ = !on_;
    // Now and then a sensor glitch above the physical limit, for the range rule to catch.
    if (rng_() % 25 == 0)
      humidity_ = 100.5 + static_cast<double>(rng_() % 50) / 10;
    else if (humidity_ > 99)
      humidity_ = 95;
  }

  std::string id_, topic_;
  std::mt19937 rng_;
  int temperature_ = 0, pressure_ = 0;
  double humidity_ = 0, power_ = 0;
  bool on_ = true;
};

// Sleeps until `when` in short slices, so that a signal is seen promptly.
void SleepUntil(Clock::time_point when) {
  // A stop request is noticed within about 100 ms. A time already past returns at once, which is
  // how a round that is running late starts without a pause.
  while (!g_stop.load() && Clock::now() < when) {
    std::this_thread::sleep_until(std::min(when, Clock::now() + 100ms));
  }
}

class Publisher {
 public:
  // Keeps a reference to the options, so they must outlive the publisher. The port is taken from
  // the address for finding the broker's sockets later.
  explicit Publisher(const Options& o) : o_(o), port_(tools::PortOfServer(o.server.c_str())) {}

  // False when the client cannot even be created (a malformed address).
  bool Create() {
    try {
      mqtt::create_options create(MQTTVERSION_3_1_1);
      // Publications under way; at Paho's default of 100 a fast publisher gets "No more
      // messages can be buffered".
      create.set_max_buffered_messages(kWindow * 4);
      // The limit set above is 4 * 1000 = 4000. Publish lets about 1000 messages be under way, so
      // command answers from the other thread still find room.
      cli_ = std::make_unique<mqtt::async_client>(o_.server, o_.client_id, create, nullptr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "device-sim: cannot use broker address %s: %s\n", o_.server.c_str(),
                   e.what());
      return false;
    }
    cli_->set_connected_handler([this](const std::string&) {
      // Paho's own thread: no waiting on tokens here.
      auto n = tools::SetTcpNodelayTowards(port_);
      std::printf("device-sim: connected to %s (TCP_NODELAY set on %d of %d sockets)\n",
                  o_.server.c_str(), n.changed, n.sockets);
      std::fflush(stdout);
      // A clean session forgets subscriptions: made anew on every connection.
      for (const auto& [topic, device] : commands_) cli_->subscribe(topic, 0);
    });
    // Handlers are installed before the first connect, so nothing that arrives right after the
    // connection is missed.
    cli_->set_message_callback([this](mqtt::const_message_ptr m) { Answer(m); });
    cli_->set_connection_lost_handler([this](const std::string& cause) {
      std::fprintf(stderr, "device-sim: connection to %s lost%s%s; reconnecting\n",
                   o_.server.c_str(), cause.empty() ? "" : ": ", cause.c_str());
    });
    return true;
  }

  // Connects, retrying every 2 s, until connected or stopped.
  bool Connect() {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(30s);
    opts.set_connect_timeout(5s);
    // Covers losses after a first success, with waits between 1 and 5 s. Paho does not retry a
    // first connection that fails, which is why the loop below exists.
    opts.set_automatic_reconnect(1s, 5s);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    while (!g_stop.load()) {
      try {
        // A refusal or a timeout arrives as an exception, either from connect or from waiting on
        // its token, and both lead to the retry.
        cli_->connect(opts)->wait();
        return true;
      } catch (const mqtt::exception& e) {
        std::fprintf(stderr, "device-sim: cannot connect to %s: %s; retrying in 2 s\n",
                     o_.server.c_str(), e.what());
      }
      SleepUntil(Clock::now() + 2s);
    }
    return false;
  }

  // Publishes one message without waiting for it; keeps at most kWindow under way. False when
  // it was not sent (disconnected).
  bool Publish(const std::string& topic, const std::string& payload) {
    try {
      auto msg = mqtt::make_message(topic, payload, 0, false);
      // True means that Paho has taken the message, not that it arrived. The token is kept so that
      // its outcome can be checked later in Settle.
      inflight_.push_back(cli_->publish(msg));
      while (inflight_.size() > kWindow) Settle();
      return true;
    } catch (const mqtt::exception& e) {
      // Publishing throws when there is no connection. The tokens of the old one are given up
      // here, otherwise Close could wait up to 5 s for each.
      inflight_.clear();
      // Prints when the counter stands at 1 or at a multiple of 1000, so that an outage does not
      // flood stderr.
      if (++failures_ == 1 || failures_ % 1000 == 0) {
        std::fprintf(stderr, "device-sim: publish failed (%lld so far): %s\n", failures_, e.what());
      }
      return false;
    }
  }

  bool Connected() const { return cli_->is_connected(); }

  // Command topic → device id, for the devices that answer commands.
  void AnswerCommands(std::map<std::string, std::string> commands) {
    // Must be called before Connect: Paho's thread walks this map in the connected handler and in
    // Answer, and no lock guards it.
    commands_ = std::move(commands);
  }

  void Close() {
    while (!inflight_.empty()) Settle();
    try {
      // The queue has been settled by now, so the disconnect does not cut off messages under way.
      // Both the disconnect and the wait are bounded, so a silent broker cannot hold up the exit
      // for long.
      if (cli_->is_connected()) cli_->disconnect(1000)->wait_for(3s);
    } catch (const mqtt::exception& e) {
      std::fprintf(stderr, "device-sim: disconnect: %s\n", e.what());
    }
  }

  long long failures() const { return failures_; }

 private:
  // With --rate 0 this is what sets the pace: once 1000 messages are under way, each further one
  // waits for the oldest to finish.
  static constexpr size_t kWindow = 1000;

  void Settle() {
    // The token leaves the queue before the wait, so a timeout or an exception cannot leave it at
    // the front to be waited for again.
    auto tok = std::move(inflight_.front());
    inflight_.pop_front();
    try {
      if (!tok->wait_for(5s)) ++failures_;
    } catch (const mqtt::exception&) {
      ++failures_;
    }
  }

  // On Paho's thread: answers without waiting for the publication.
  void Answer(const mqtt::const_message_ptr& m) {
    // Looks for the exact topic the message came on, so it finds the device whose finished command
    // topic was subscribed.
    auto it = commands_.find(m->get_topic());
    if (it == commands_.end()) return;
    const std::string& device = it->second;
    const std::string payload = m->get_payload_str();
    std::printf("device-sim: %s received a command on %s: %s\n", device.c_str(),
                m->get_topic().c_str(), payload.c_str());
    // Parsing is asked not to throw. A command that is not a JSON object, or has no text under
    // "serial", is still answered, with an empty serial.
    auto cmd = nlohmann::json::parse(payload, nullptr, false);
    std::string serial = cmd.is_object() && cmd.contains("serial") && cmd["serial"].is_string()
                             ? cmd["serial"].get<std::string>()
                             : "";
    const std::string topic = Replace(o_.response_topic, "{device}", device);
    const std::string answer =
        nlohmann::json{{"serial", serial}, {"sn", device}, {"ok", true}}.dump();
    try {
      // The token is not put into inflight_, because that queue belongs to the main thread and has
      // no lock.
      cli_->publish(mqtt::make_message(topic, answer, 0, false));
      std::printf("device-sim: %s answered on %s: %s\n", device.c_str(), topic.c_str(),
                  answer.c_str());
    } catch (const mqtt::exception& e) {
      std::fprintf(stderr, "device-sim: %s could not answer: %s\n", device.c_str(), e.what());
    }
    std::fflush(stdout);
  }

  const Options& o_;
  std::map<std::string, std::string> commands_;  // set before connecting, then only read
  int port_;
  std::unique_ptr<mqtt::async_client> cli_;
  // Oldest first, and used by the main thread alone.
  std::deque<mqtt::delivery_token_ptr> inflight_;
  long long failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Line buffering makes each line show at once even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<Device> devices;
  std::random_device seed;
  for (size_t i = 0; i < o.devices.size(); ++i) {
    // The id goes in first, then the number counted from 1: the default pattern gives
    // devices/d1/data for d1.
    std::string topic =
        Replace(Replace(o.topic, "{device}", o.devices[i]), "{n}", std::to_string(i + 1));
    // A separate seed for each device keeps their readings from moving in step.
    devices.emplace_back(o.devices[i], topic, seed());
  }

  Publisher pub(o);
  if (!o.command_topic.empty()) {
    std::map<std::string, std::string> commands;
    // A pattern without {device} gives the same topic for all devices; the map then holds one
    // entry, and the last device answers.
    for (const auto& d : o.devices) commands[Replace(o.command_topic, "{device}", d)] = d;
    pub.AnswerCommands(std::move(commands));
  }
  // A malformed address cannot be cured by retrying, so it ends with the status of a bad command
  // line.
  if (!pub.Create()) return 2;
  char pace[64] = "as fast as the broker takes them";
  if (o.rate > 0) std::snprintf(pace, sizeof(pace), "%g msg/s per device", o.rate);
  std::printf("device-sim: %zu device(s) on %s, topic %s, layout %s, %s\n", devices.size(),
              o.server.c_str(), o.topic.c_str(), o.layout.c_str(), pace);
  if (!pub.Connect()) {
    std::printf("device-sim: stopped before connecting\n");
    return 0;
  }

  // Taken after the connection is up, so time spent waiting for the broker does not count towards
  // --duration or the final rate.
  const auto start = Clock::now();
  // Without a duration the deadline is the largest time the clock can hold, so the comparisons
  // below need no special case.
  const auto deadline = o.duration > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(o.duration))
                                       : Clock::time_point::max();
  // With reports off the interval is 1e9 s, long enough never to come due and still small enough
  // for the clock's nanosecond count.
  const auto report_every = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o.report > 0 ? o.report : 1e9));
  auto next_report = start + report_every;
  // One round publishes one message per device; rounds are paced by --rate.
  const auto round =
      o.rate > 0
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate))
          : Clock::duration::zero();
  // A rate of 4 makes a round 250 ms; a rate of 0 makes it zero, and the loop then never sleeps
  // between rounds.
  auto next_round = start;
  long long total = 0, since_report = 0;
  bool done = false;
  while (!g_stop.load() && !done && Clock::now() < deadline) {
    if (!pub.Connected()) {
      SleepUntil(Clock::now() + 200ms);  // Paho reconnects on its own
      // Restarts the schedule, otherwise all the rounds missed during the outage would go out in
      // one burst after the reconnect.
      next_round = Clock::now();
      continue;
    }
    for (auto& d : devices) {
      if (o.messages > 0 && d.sent >= o.messages) continue;
      std::string payload = d.Next(o.layout);
      // A failure ends the round early, so the outer loop can check the connection before the
      // remaining devices are tried.
      if (!pub.Publish(d.topic(), payload)) break;
      ++d.sent;
      ++total;
      ++since_report;
      if (!o.quiet) std::printf("%s %s\n", d.topic().c_str(), payload.c_str());
    }
    auto now = Clock::now();
    if (o.report > 0 && now >= next_report) {
      // Time since the last report, which is later than planned if a round ran over: due at 5.0 s
      // and reached at 5.3 s with an interval of 1 s gives 1.3 s.
      double secs = std::chrono::duration<double>(now - next_report + report_every).count();
      std::printf("device-sim: %lld messages in the last %.1f s (%.0f/s), %lld in all\n",
                  since_report, secs, static_cast<double>(since_report) / secs, total);
      since_report = 0;
      // Counted from now and not from the missed time, so a long stall gives one summary line and
      // not several in a row.
      next_report = now + report_every;
    }
    // Worked out before the pause, so the last round is not followed by a useless wait.
    done = now >= deadline ||
           (o.messages > 0 && std::all_of(devices.begin(), devices.end(),
                                          [&](const Device& d) { return d.sent >= o.messages; }));
    if (round > Clock::duration::zero() && !done) {
      // Rounds keep to a fixed schedule: at 4 per second they start at 0, 250 and 500 ms even if
      // publishing takes 40 ms. A round that overruns is followed at once by the next.
      next_round += round;
      // The deadline cuts the pause short, so a slow rate does not stretch --duration.
      SleepUntil(std::min(next_round, deadline));
    }
  }
  pub.Close();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The text built for the failures is a temporary that lives until printf returns, so its pointer
  // stays valid during the call.
  std::printf("device-sim: stopped; %lld messages in %.1f s (%.0f/s)%s\n", total, secs,
              secs > 0 ? static_cast<double>(total) / secs : 0.0,
              pub.failures() ? (", " + std::to_string(pub.failures()) + " not sent").c_str() : "");
  return 0;
}
