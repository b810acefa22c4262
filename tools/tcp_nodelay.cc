/*
 * Narrows the process's descriptor table step by step to connected TCP sockets with a matching
 * peer port, then switches Nagle off where it is still on. A descriptor that fails a probe is
 * skipped, so the returned counts are the only report. PortOfServer extracts a port to pass in;
 * its 0 for "no port" means any peer port to SetTcpNodelayTowards.
 */
#include "tools/tcp_nodelay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tools {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// A socket without a peer, such as a listening one, fails getpeername and gives -1, which the
// caller skips.
int PeerPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

NodelayCount SetTcpNodelayTowards(int port) {
  NodelayCount count;
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
  if (!dir) return count;
  const int own = dirfd(dir.get());
  while (dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Drops "." and "..", which are not numbers, and the descriptor opendir itself holds.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int protocol = 0;
    socklen_t len = sizeof(protocol);
    // S_ISSOCK also holds for Unix-domain and UDP sockets; the protocol separates them.
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 ||
        protocol != IPPROTO_TCP) {
      continue;
    }
    int peer = PeerPort(static_cast<int>(fd));
    if (peer < 0 || (port != 0 && peer != port)) continue;
    ++count.sockets;
    int on = 0;
    len = sizeof(on);
    if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on) continue;
    on = 1;
    if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0) {
      ++count.changed;
    }
  }
  return count;
}

int PortOfServer(const char* server) {
  const char* colon = std::strrchr(server, ':');
  if (colon == nullptr) return 0;
  char* end = nullptr;
  long port = std::strtol(colon + 1, &end, 10);
  if (end == colon + 1 || port <= 0 || port > 65535) return 0;
  return static_cast<int>(port);
}

}  // namespace tools
