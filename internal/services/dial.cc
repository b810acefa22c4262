/*
 * Finds the reason for a failed broker connection with a plain TCP dial of its own. The server
 * address is split into host and port, resolved, and connected to without blocking; the outcome
 * becomes the error text. The caller's error comes back when the dial succeeds or cannot be made.
 * The call blocks for the name lookup and up to three seconds of connecting.
 */
#include "internal/services/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace internal::services {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Closes the socket on every return path; -1 means none was opened. Must not be copied, or the
// descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Changes the first letter only: "Connection refused" becomes "connection refused".
std::string Lower(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string HostPort(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return base::Format("%s:%d", host, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return base::Format("[%s]:%d", host, port);
}

}  // namespace

base::Error DescribeConnectFailure(const std::string& server, const base::Error& err) {
  if (!err || err.Text().find("TCP/TLS connect failure") == std::string::npos) return err;
  std::string rest = server;
  bool tls = false;
  if (auto p = rest.find("://"); p != std::string::npos) {
    std::string scheme = rest.substr(0, p);
    tls = scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "tcps";
    rest = rest.substr(p + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  std::string host = rest, port = tls ? "8883" : "1883";
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:1884" gives host "::1"
  // and port "1884".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return err;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return base::Errorf("dial tcp: lookup %s: no such host", host);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> owned(res);
  Fd s;
  s.fd = ::socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
  if (s.fd < 0) return err;
  const std::string addr = HostPort(res->ai_addr);
  int rc = ::connect(s.fd, res->ai_addr, res->ai_addrlen);
  int code = 0;
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{s.fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 3000);
    if (n == 0) return base::Errorf("dial tcp %s: i/o timeout", addr);
    // poll also wakes for a refused connection, so only SO_ERROR tells success (0) from failure.
    socklen_t len = sizeof code;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &code, &len);
  } else if (rc != 0) {
    code = errno;
  }
  if (code == 0) return err;  // reachable: the failure was TLS or MQTT's, as Paho said
  return base::Errorf("dial tcp %s: connect: %s", addr, Lower(std::strerror(code)));
}

}  // namespace internal::services
