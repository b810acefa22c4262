// driver-manager-sim: a simulated driver manager for trials, tests and demos.
// See tools/README.md for the command line and the control interface.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "tools/manager_sim.h"

namespace {

constexpr const char* kUsage = R"(usage: driver-manager-sim [options]

A simulated driver manager: a gRPC server of driver.DriverService.

  --listen HOST:PORT    gRPC address (default 127.0.0.1:9224; port 0 picks a free one)
  --config FILE         start configuration sent when the driver's start stream opens
                        (none sent without it)
  --health STATUS       health answer: SERVING (default), NOT_SERVING, UNKNOWN,
                        SERVICE_UNKNOWN
  --control HOST:PORT   HTTP control interface (default 127.0.0.1:0; loopback only)
  --help                this text

Every event is one JSON line on standard output. Requests are sent with HTTP POSTs to the
control interface; see tools/README.md.
)";

// Held for one whole line, because gRPC handlers, HTTP handlers and main print from different
// threads and their lines must not mix.
std::mutex out_mu;
void Print(const nlohmann::json& event) {
  std::lock_guard lk(out_mu);
  // Indent -1 keeps the event on one line, and line breaks inside strings come out escaped. The
  // replace handler turns invalid UTF-8 from a driver into U+FFFD, where the default handler would
  // throw.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Cuts at the last colon, so "::1:9224" gives host "::1" and port 9224. On false the host may
// already have been overwritten.
bool SplitAddress(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return port >= 0 && port <= 65535;
}

// A byte field given in a control request: a text is sent as it is, anything else as JSON.
std::string Bytes(const nlohmann::json& body, const char* key) {
  if (!body.contains(key)) return "";
  const auto& v = body[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Unlike Bytes, a value that is not a string counts as missing: {"id":5} gives an empty text here,
// not "5".
std::string Text(const nlohmann::json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9224", control = "127.0.0.1:0", config_file;
  int health = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i on to the value, so the loop does not read it again as an option. An option at the
    // end of the line has no value and ends the program with code 2.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value of %s\n%s", name, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen") {
      listen = value("--listen");
    } else if (arg == "--config") {
      config_file = value("--config");
    } else if (arg == "--control") {
      control = value("--control");
    } else if (arg == "--health") {
      health = tools::ParseHealthStatus(value("--health"));
      if (health < 0) {
        std::fprintf(stderr, "unknown health status\n%s", kUsage);
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  std::string grpc_host, control_host;
  int grpc_port = 0, control_port = 0;
  if (!SplitAddress(listen, grpc_host, grpc_port) ||
      !SplitAddress(control, control_host, control_port)) {
    std::fprintf(stderr, "addresses are HOST:PORT\n%s", kUsage);
    return 2;
  }
  if (!IsLoopback(control_host)) {
    std::fprintf(stderr, "the control interface listens on loopback only\n");
    return 2;
  }

  // Signals are taken by sigwait on the main thread; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the simulator and the HTTP server start threads. A thread with these signals
  // unblocked could take one with its default action, ending the process without the orderly stop
  // below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared before the HTTP server and its thread, so it is destroyed after them; the routes hold
  // it by reference.
  tools::ManagerSim sim(Print);
  sim.SetHealthStatus(health);
  if (!config_file.empty()) {
    std::ifstream in(config_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", config_file.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Set before Listen, so a driver that connects at once already gets it. An empty file still
    // counts as a configuration and leads to a start request with empty text.
    sim.SetStartConfig(text.str());
  }
  if (auto err = sim.Listen(grpc_host, grpc_port)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }

  httplib::Server http;
  // A timeoutMs of 500 waits half a second; a missing or unreadable value falls through to 30
  // seconds.
  const auto wait_ms = [](const httplib::Request& req) {
    if (req.has_param("timeoutMs")) {
      try {
        return std::chrono::milliseconds(std::stoll(req.get_param_value("timeoutMs")));
      } catch (...) {
      }
    }
    return std::chrono::milliseconds(30000);
  };
  // Sends with `send`, waits for the result and answers with it.
  auto request_route = [&](const std::string& path,
                           std::function<base::Result<std::string>(const nlohmann::json&)> send) {
    // send, wait_ms and path are copied because the handler runs after request_route has returned.
    http.Post(path, [&sim, send, wait_ms, path](const httplib::Request& req,
                                                httplib::Response& res) {
      // An empty body counts as {}, so /schema can be posted without one. With exceptions off, a
      // syntax error gives a discarded value, which is tested next.
      auto body = req.body.empty() ? nlohmann::json::object()
                                   : nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        res.status = 400;
        res.set_content("{\"error\":\"body is not a JSON object\"}", "application/json");
        return;
      }
      auto id = send(body);
      if (!id.ok()) {
        res.status = 409;
        res.set_content(nlohmann::json{{"error", id.error().Text()}}.dump(), "application/json");
        return;
      }
      // Blocks this HTTP worker until the result arrives or time runs out. After a 504 a late
      // result is still printed as an event, under the id given in the answer.
      auto result = sim.WaitResult(*id, wait_ms(req));
      if (!result) {
        res.status = 504;
        res.set_content(nlohmann::json{{"request", *id}, {"error", "no result in time"}}.dump(),
                        "application/json");
        return;
      }
      Print({{"event", "controlResult"}, {"path", path}, {"request", *id}, {"message", *result}});
      res.set_content(*result, "application/json");
    });
  };
  request_route("/schema", [&](const nlohmann::json&) { return sim.SendSchema(); });
  request_route("/start",
                [&](const nlohmann::json& b) { return sim.SendStart(Bytes(b, "config")); });
  request_route("/run", [&](const nlohmann::json& b) {
    return sim.SendRun(Text(b, "tableId"), Text(b, "id"), Text(b, "serialNo"), Bytes(b, "command"));
  });
  request_route("/writeTag", [&](const nlohmann::json& b) {
    return sim.SendRun(Text(b, "tableId"), Text(b, "id"), Text(b, "serialNo"), Bytes(b, "command"),
                       true);
  });
  request_route("/batchRun", [&](const nlohmann::json& b) {
    std::vector<std::string> ids;
    if (b.contains("ids") && b["ids"].is_array()) {
      for (const auto& id : b["ids"]) {
        // Entries that are not texts are dropped: ["a",5,"b"] sends a and b.
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
    }
    return sim.SendBatchRun(Text(b, "tableId"), ids, Text(b, "serialNo"), Bytes(b, "command"));
  });
  request_route("/debug", [&](const nlohmann::json& b) { return sim.SendDebug(Bytes(b, "data")); });
  request_route("/httpProxy", [&](const nlohmann::json& b) {
    return sim.SendHttpProxy(Text(b, "type"), Bytes(b, "headers"), Bytes(b, "data"));
  });
  // Unlike the request routes, an empty body is refused here. An unknown status returns before
  // hang is looked at, so neither setting changes.
  http.Post("/health", [&sim](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      return;
    }
    if (body.contains("status") && body["status"].is_string()) {
      int status = tools::ParseHealthStatus(body["status"].get<std::string>());
      if (status < 0) {
        res.status = 400;
        return;
      }
      sim.SetHealthStatus(status);
    }
    if (body.contains("hang") && body["hang"].is_boolean()) sim.SetHealthHang(body["hang"]);
    res.set_content("{}", "application/json");
  });
  http.Post("/close", [&sim](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string stream = body.is_object() ? Text(body, "stream") : "";
    res.status = sim.CloseStream(stream) ? 200 : 404;
  });
  http.Get("/streams", [&sim](const httplib::Request&, httplib::Response& res) {
    nlohmann::json out = nlohmann::json::object();
    // "open" counts the streams open now, while "opens" tells how often each one was accepted
    // since the start, so it does not fall when a stream closes.
    for (const auto& name : tools::kStreamNames) out[name] = sim.Opens(name);
    res.set_content(nlohmann::json{{"open", sim.OpenStreams()}, {"opens", out}}.dump(),
                    "application/json");
  });

  // Port 0 lets the system choose, and bind_to_any_port returns the chosen port or a negative
  // value. A failed bind to a fixed port is mapped to -1, so one test covers both.
  if (control_port == 0) {
    control_port = http.bind_to_any_port(control_host);
  } else if (!http.bind_to_port(control_host, control_port)) {
    control_port = -1;
  }
  if (control_port <= 0) {
    std::fprintf(stderr, "cannot listen on %s\n", control.c_str());
    return 1;
  }
  // Gives the port really bound, which a caller needs to find the interface after asking for port
  // 0.
  Print({{"event", "control"}, {"address", control_host + ":" + std::to_string(control_port)}});
  std::jthread http_thread([&http] { http.listen_after_bind(); });

  int sig = 0;
  sigwait(&signals, &sig);
  Print({{"event", "stopping"}, {"signal", sig}});
  // The HTTP side ends first: join waits for handlers in progress, so none of them calls the
  // simulator during or after Shutdown.
  http.stop();
  http_thread.join();
  sim.Shutdown();
  return 0;
}
