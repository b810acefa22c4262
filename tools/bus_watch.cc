// bus-watch: prints what a driver publishes on an MQTT message bus. A data point (topic
// data/<project>/<table>/<device>) becomes one compact line; every second with traffic ends
// with a count line. Other topics (driver logs, warnings) are printed as topic and payload.
#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/tcp_nodelay.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage = R"(usage: bus-watch [options]

Subscribes to an MQTT bus and prints every data point on one line:

  12:00:01.234 line1/d1 humidity=100 humidity__invalid=104.2 pressure=5.01 temperature=21.5 @12:00:01.230

(table/device, the point's fields in key order, @ the point's own time), and one count line
per second while points arrive:

  -- 12:00:02  5 points/s  (total 123)

Messages on other topics are printed as "<topic> <payload>".

  --server URL        bus broker (default tcp://127.0.0.1:1883)
  --host HOST         bus broker host (instead of --server)
  --port PORT         bus broker port (instead of --server)
  --topic FILTER      topic filter to watch; repeatable (default data/#)
  --quiet             count lines only
  --seconds N         stop after N seconds (default 0: until Ctrl-C)
  --help              this text

Ctrl-C or SIGTERM stops it. A broker that is down or goes away is retried every 2 s.
)";

std::atomic<bool> g_stop{false};
// The handler does no more than set an atomic flag, as little else is allowed in a signal handler;
// the loops in main poll it.
extern "C" void OnSignal(int) { g_stop.store(true); }

std::mutex g_out;  // one line at a time on stdout

// Paho's thread and the main thread both print, so the lock keeps a text and its newline together.
// The flush makes a line show at once when stdout is a pipe.
void Line(const std::string& text) {
  std::lock_guard lk(g_out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Local time of day: 1697075971234 splits into 1697075971 s and .234. localtime_r fills the
// caller's own tm, which matters because two threads call this.
std::string Clock(int64_t unix_ms, bool millis) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  if (millis) {
    // Starts at buf + n to overwrite the terminator that strftime left.
    std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(unix_ms % 1000));
  }
  return buf;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "data/<project>/<table>/<device>" → "<table>/<device>"; empty when not a point topic.
std::string PointName(const std::string& topic) {
  // rfind from position 0 tests for the prefix, and the next search starts at 5, just past it. In
  // "data/p1/line1/d1" the slash is found at 7, which leaves "line1/d1".
  if (topic.rfind("data/", 0) != 0) return "";
  size_t project_end = topic.find('/', 5);
  if (project_end == std::string::npos) return "";
  return topic.substr(project_end + 1);
}

// Text is printed without its quotes, anything else as compact JSON. Invalid UTF-8 is replaced,
// because a throw from dump would escape into Paho's callback thread.
std::string Scalar(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The compact line of one point, or empty when the payload is not a point.
std::string FormatPoint(const std::string& name, const std::string& payload) {
  // Parsing is asked not to throw; a bad payload comes back as a discarded value, and the empty
  // result tells the caller to print the raw text.
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  // The line opens with the time of arrival; the point's own time, if it has an integer one,
  // closes it, so the delay can be read off.
  std::string line = Clock(NowMillis(), true) + " " + name;
  if (auto cid = doc.find("cid");
      cid != doc.end() && cid->is_string() && !cid->get_ref<const std::string&>().empty()) {
    line += " (cid " + cid->get<std::string>() + ")";
  }
  if (auto fields = doc.find("fields"); fields != doc.end() && fields->is_object()) {
    // nlohmann's default object type is a sorted map, which is what gives the key order promised
    // in the usage text.
    for (const auto& [key, value] : fields->items()) line += " " + key + "=" + Scalar(value);
  }
  if (auto t = doc.find("time"); t != doc.end() && t->is_number_integer()) {
    line += " @" + Clock(t->get<int64_t>(), true);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = "tcp://127.0.0.1:1883", host;
  int port = 0;
  std::vector<std::string> filters;
  bool quiet = false;
  double seconds = 0;
  // Exits with status 2, so the code after a call to it can count on a good value.
  auto usage = [](const std::string& problem) {
    std::fprintf(stderr, "bus-watch: %s\n\n%s", problem.c_str(), kUsage);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value of " + arg);
      // Moves i past the value, so that the loop does not take it for an option.
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--server") {
      server = value();
    } else if (arg == "--host") {
      host = value();
    } else if (arg == "--port") {
      port = std::atoi(value().c_str());
      // atoi gives 0 for text that is no number, so this range test rejects that too.
      if (port < 1 || port > 65535) usage("bad port");
    } else if (arg == "--topic") {
      filters.push_back(value());
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--seconds") {
      char* end = nullptr;
      std::string v = value();
      seconds = std::strtod(v.c_str(), &end);
      // `end` must have reached the end of the text: "5" and "0.5" pass, "5s" does not.
      if (v.empty() || *end != '\0' || seconds < 0) usage("bad value of --seconds");
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (!host.empty() || port != 0) {
    server = "tcp://" + (host.empty() ? std::string("127.0.0.1") : host) + ":" +
             std::to_string(port == 0 ? 1883 : port);
  }
  if (filters.empty()) filters.push_back("data/#");

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<mqtt::async_client> cli;
  try {
    // A broker drops the older of two clients with the same id, so the process id lets several
    // watchers run side by side.
    cli = std::make_unique<mqtt::async_client>(server, "bus-watch-" + std::to_string(getpid()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bus-watch: cannot use broker address %s: %s\n", server.c_str(), e.what());
    return 2;
  }
  // Raised on Paho's thread and read by the main loop, hence atomic.
  std::atomic<long long> second_count{0}, total{0};
  const int broker_port = tools::PortOfServer(server.c_str());
  // Subscriptions are made again on every connection (clean session); Paho's own thread runs
  // this, so the subscribe is not waited for.
  cli->set_connected_handler([&](const std::string&) {
    // Repeated here because a reconnect brings a new socket, without the option set on the old
    // one.
    tools::SetTcpNodelayTowards(broker_port);
    try {
      // The subscribe call needs one QoS entry for each filter.
      std::vector<int> qos(filters.size(), 0);
      cli->subscribe(mqtt::string_collection::create(filters), qos);
    } catch (const mqtt::exception& e) {
      std::fprintf(stderr, "bus-watch: subscribe failed: %s\n", e.what());
    }
    std::string list;
    for (const auto& f : filters) list += (list.empty() ? "" : " ") + f;
    Line("bus-watch: watching " + list + " on " + server);
  });
  cli->set_connection_lost_handler([&](const std::string& cause) {
    std::fprintf(stderr, "bus-watch: connection lost%s%s; reconnecting\n",
                 cause.empty() ? "" : ": ", cause.c_str());
  });
  cli->set_message_callback([&](mqtt::const_message_ptr msg) {
    const std::string& topic = msg->get_topic();
    std::string name = PointName(topic);
    if (!name.empty()) {
      // Counting goes by topic alone and comes before the quiet test, so points with an unreadable
      // payload and points not printed are in the totals too.
      ++second_count;
      ++total;
      if (quiet) return;
      std::string line = FormatPoint(name, msg->to_string());
      Line(line.empty() ? topic + " " + msg->to_string() : line);
    } else if (!quiet) {
      Line(topic + " " + msg->to_string());
    }
  });

  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(30s);
  opts.set_connect_timeout(5s);
  opts.set_automatic_reconnect(1s, 5s);
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  auto sleep_while_running = [](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!g_stop.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
  };
  // Paho's automatic reconnect takes over only after a first successful connection, so the first
  // one is retried here.
  while (!g_stop.load()) {
    try {
      cli->connect(opts)->wait();
      break;
    } catch (const mqtt::exception& e) {
      std::fprintf(stderr, "bus-watch: cannot connect to %s: %s; retrying in 2 s\n", server.c_str(),
                   e.what());
    }
    sleep_while_running(2s);
  }

  const auto start = std::chrono::steady_clock::now();
  auto next = start + 1s;
  long long previous = 0;
  while (!g_stop.load()) {
    // Waking at least every 100 ms lets a signal or the end of --seconds be noticed between two
    // count lines.
    std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() + 100ms));
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      // Reads and clears in one step, so a point that arrives at this moment goes into the next
      // second and is not lost.
      long long n = second_count.exchange(0);
      // Quiet seconds are not counted line by line, but the first one after traffic is: it
      // shows that the flow stopped.
      if (n > 0 || previous > 0) {
        Line("-- " + Clock(NowMillis(), false) + "  " + std::to_string(n) + " points/s  (total " +
             std::to_string(total.load()) + ")");
      }
      // For counts of 5, 0, 0 the first two seconds print a line and the third prints none.
      previous = n;
      // Advances by a fixed second, so a late wake-up does not shift the later ones.
      next += 1s;
    }
    if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds)) break;
  }
  try {
    // Paho gets 500 ms to finish its work, and the wait is bounded so that a dead broker cannot
    // hold up the exit.
    if (cli->is_connected()) cli->disconnect(500)->wait_for(2s);
  } catch (const mqtt::exception&) {
  }
  Line("bus-watch: " + std::to_string(total.load()) + " points in all");
  return 0;
}
