/*
 * Reads figures about another process from its /proc entries, scrapes one metric over a plain HTTP
 * connection and picks quantiles from samples. The /proc readers open the files anew on each call
 * and keep no state, so a caller gets a rate by subtracting two readings. Failures come back as
 * plain numbers, not exceptions, when a process or endpoint cannot be read.
 */
#include "tests/support/measure.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

namespace {

// A figure of a /proc status file ("Threads", "VmRSS", ...); -1 when absent.
long StatusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Anchored at position 0, so "voluntary_ctxt_switches" does not match inside the
    // "nonvoluntary_ctxt_switches" line. stol skips the blanks and stops at the unit: "VmRSS:
    // 1234 kB" gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

long ProcStatus(pid_t pid, const std::string& key) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", key);
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so fields are counted from the last
  // ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ContextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long sum = 0;
  std::error_code ec;
  // Switches are counted per thread; /proc/PID/status alone would cover just the main one.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string status = task.path() / "status";
    for (const char* key : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      sum += std::max(0L, StatusField(status, key));  // a thread that ended meanwhile: none
    }
  }
  return sum;
}

double ReadMetric(int port, const std::string& series) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // HTTP/1.0 without keep-alive: the server closes after its answer, which ends the read loop
  // below.
  std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string body;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The newline and the space pin the whole series text, so a longer name sharing the beginning or
  // end is not taken.
  auto at = body.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(body.substr(at + series.size() + 2));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 10 values, p = 0.5 picks index 5; p = 1 gives 10, clamped to 9.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace testsupport
