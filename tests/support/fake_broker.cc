/*
 * Binds a loopback listener in the constructor and hands it to one thread, which accepts a
 * connection, runs the script on it and closes it; the destructor ends that thread before closing
 * the listener.
 */
#include "tests/support/fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

FakeBroker::FakeBroker(std::function<void(int fd)> script, Settings settings) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, because accepted sockets inherit the buffer size from the listener.
  if (settings.receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &settings.receive_buffer,
               sizeof settings.receive_buffer);
  }
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 4);
  // The bind asked for port 0, so the port the kernel picked is read back here.
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this, script = std::move(script), repeat = settings.repeat] {
    do {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script(c);
      ::close(c);
    } while (repeat);
  });
}

FakeBroker::~FakeBroker() {
  // Wakes the accept; the descriptor is closed once the thread is done with it.
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

}  // namespace testsupport
