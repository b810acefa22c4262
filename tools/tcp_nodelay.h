// TCP_NODELAY for the sockets of Paho MQTT clients.
//
// Paho C opens its sockets itself and offers neither a socket option nor a socket callback,
// and it writes each MQTT packet with a writev of its own. With Nagle's algorithm on, a small
// publication written while an earlier one is still unacknowledged waits in the kernel for
// that acknowledgement (up to the peer's delayed-ACK time, 40 ms on Linux), which ruins any
// latency figure. So once a client is connected we look its socket up among the process's
// open descriptors (/proc/self/fd), by the broker's port, and switch Nagle off there. Call it
// again after every (re)connection: a reconnection opens a new socket.
#pragma once

namespace tools {

struct NodelayCount {
  int sockets = 0;  // TCP sockets found towards the port
  int changed = 0;  // of these, the ones that still had Nagle on
};

// Sets TCP_NODELAY on every connected TCP socket of this process whose peer port is `port`
// (any peer port when 0).
NodelayCount SetTcpNodelayTowards(int port);

// The port of a broker address such as "tcp://127.0.0.1:1883"; 0 when there is none.
int PortOfServer(const char* server);

}  // namespace tools
