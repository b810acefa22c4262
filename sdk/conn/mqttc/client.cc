#include "sdk/conn/mqttc/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/format.h"
#include "sdk/conn/mqttc/packet.h"

namespace sdk::conn::mqttc {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often the client's thread looks up from a quiet socket (stop requests, keep-alive).
constexpr auto kTick = 100ms;
// Reads go into a block of this size; a larger packet grows it to the packet's size.
constexpr size_t kReadBlock = 64 * 1024;
// Answers to the broker (acknowledgements, pings) give up after this long.
constexpr auto kAnswerTimeout = 10s;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string HostPort(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return base::Format("%s:%d", host, static_cast<int>(ntohs(in->sin_port)));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return base::Format("[%s]:%d", host, static_cast<int>(ntohs(in6->sin6_port)));
}

// The first queued OpenSSL error, as text; `fallback` when there is none.
std::string OpenSslText(const std::string& fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

int MillisUntil(Clock::time_point t, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  if (left < 0ms) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

}  // namespace

// ---- addresses and texts ------------------------------------------------------------------

base::Error ParseServer(const std::string& server, Options& o) {
  std::string rest = server;
  bool tls = false;
  if (auto p = rest.find("://"); p != std::string::npos) {
    std::string scheme = rest.substr(0, p);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "ssl" || scheme == "tls" || scheme == "tcps" || scheme == "mqtts" ||
        scheme == "mqtt+ssl") {
      tls = true;
    } else if (scheme != "tcp" && scheme != "mqtt") {
      return base::Errorf("unsupported scheme %q in broker address %q", scheme, server);
    }
    rest = rest.substr(p + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  std::string host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return base::Errorf("invalid broker address %q", server);
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return base::Errorf("invalid broker address %q: no host", server);
  int p = tls ? 8883 : 1883;
  if (!port.empty()) {
    char* end = nullptr;
    long v = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || v <= 0 || v > 65535) {
      return base::Errorf("invalid broker address %q: bad port %q", server, port);
    }
    p = static_cast<int>(v);
  }
  o.host = host;
  o.port = p;
  o.tls.enabled = o.tls.enabled || tls;
  return {};
}

std::string ConnackText(int code) {
  switch (code) {
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not Authorized";
    default: return {};
  }
}

// ---- TLS context --------------------------------------------------------------------------

struct SslContext {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  base::Error err;  // why there is no context

  explicit SslContext(const TlsOptions& t) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
      err = base::NewError("tls: " + OpenSslText("cannot create a TLS context"));
      return;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!t.caFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx.get(), t.caFile.c_str(), nullptr) != 1) {
        err = base::Errorf("tls: cannot load CA file %q: %s", t.caFile, OpenSslText("unreadable"));
        ctx.reset();
        return;
      }
    } else {
      SSL_CTX_set_default_verify_paths(ctx.get());
    }
    if (!t.certFile.empty() || !t.keyFile.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx.get(), t.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx.get()) != 1) {
        err = base::Errorf("tls: cannot use client certificate %q with key %q: %s", t.certFile,
                           t.keyFile, OpenSslText("unusable"));
        ctx.reset();
        return;
      }
    }
    SSL_CTX_set_verify(ctx.get(), t.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  }
};

// ---- one connection -----------------------------------------------------------------------

struct Client::Conn {
  int fd = -1;
  std::unique_ptr<SSL, SslDeleter> ssl;
  std::mutex sslMu;    // one OpenSSL call at a time on `ssl` (reads and writes alike)
  std::mutex writeMu;  // whole packets, one writer at a time
  std::atomic<int64_t> lastWriteNs{0};
  // Touched by the thread that dials until the connection is handed over (under the
  // client's mu_), by the client's thread only afterwards.
  std::vector<uint8_t> buf;
  size_t start = 0, end = 0;
  bool announced = false;
  bool pingOutstanding = false;
  Clock::time_point pingSent;
  std::set<uint16_t> inboundQos2;  // QoS 2 publications received, awaiting PUBREL

  Conn() : buf(kReadBlock) {}
  ~Conn() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }
  // Ends the connection for every user at once; the descriptor stays ours until the last
  // user lets go, so it cannot be reused under a writer.
  void Shutdown() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Wrote() {
    lastWriteNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

struct Client::Pending {
  uint8_t expect = 0;  // the answer's packet type; set before the call is registered
  // Guarded by the client's mu_.
  bool done = false;
  base::Error err;
  std::vector<uint8_t> codes;
};

// ---- construction -------------------------------------------------------------------------

Client::Client(Options o, Handlers h) : opts_(std::move(o)), handlers_(std::move(h)) {
  // OpenSSL writes to the socket with plain write(2): a broker that has closed the connection
  // would end the whole process with SIGPIPE (a failed handshake's alert is enough). Our own
  // writes pass MSG_NOSIGNAL; for OpenSSL's the signal is ignored, unless the program has
  // chosen a handler of its own.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
  if (opts_.tls.enabled) ssl_ = std::make_shared<SslContext>(opts_.tls);
}

Client::~Client() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    wanted_ = false;
    c = std::move(conn_);
    connected_ = false;
  }
  if (c) c->Shutdown();
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  FailAll("client closed");
}

std::shared_ptr<Client::Conn> Client::Current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// ---- dialling -----------------------------------------------------------------------------

base::Result<std::shared_ptr<Client::Conn>> Client::Dial(const base::Context& ctx) {
  if (ssl_ && !ssl_->ctx) return ssl_->err;
  Clock::time_point deadline = Clock::now() + opts_.connectTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto cancelled = [&]() -> base::Error {
    if (ctx.Done()) return ctx.Err() ? ctx.Err() : base::NewError("context canceled");
    return {};
  };

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(opts_.port);
  if (getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return base::Errorf("dial tcp: lookup %s: no such host", opts_.host);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> owned(res);

  auto conn = std::make_shared<Conn>();
  base::Error dialErr;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const std::string addr = HostPort(a->ai_addr);
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      dialErr = base::Errorf("dial tcp %s: socket: %s", addr, LowerFirst(std::strerror(errno)));
      continue;
    }
    int code = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      code = errno;
      if (code == EINPROGRESS) {
        code = 0;
        for (;;) {
          if (auto e = cancelled()) {
            ::close(fd);
            return e;
          }
          if (Clock::now() >= deadline) {
            code = ETIMEDOUT;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          int n = ::poll(&p, 1, MillisUntil(deadline, kTick));
          if (n > 0) {
            socklen_t len = sizeof code;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len);
            break;
          }
        }
      }
    }
    if (code == ETIMEDOUT) {
      ::close(fd);
      dialErr = base::Errorf("dial tcp %s: i/o timeout", addr);
      continue;
    }
    if (code != 0) {
      ::close(fd);
      dialErr = base::Errorf("dial tcp %s: connect: %s", addr, LowerFirst(std::strerror(code)));
      continue;
    }
    conn->fd = fd;
    break;
  }
  if (conn->fd < 0) return dialErr;
  int one = 1;
  // Small publications one after another: Nagle would hold each behind the last one's ACK.
  setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (ssl_) {
    conn->ssl.reset(SSL_new(ssl_->ctx.get()));
    if (!conn->ssl || SSL_set_fd(conn->ssl.get(), conn->fd) != 1) {
      return base::NewError("tls: " + OpenSslText("cannot set up the TLS session"));
    }
    if (!IsIpLiteral(opts_.host)) SSL_set_tlsext_host_name(conn->ssl.get(), opts_.host.c_str());
    if (opts_.tls.verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(conn->ssl.get());
      if (IsIpLiteral(opts_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, opts_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, opts_.host.c_str(), 0);
      }
    }
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(conn->ssl.get());
      if (rc == 1) break;
      int e = SSL_get_error(conn->ssl.get(), rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        long v = SSL_get_verify_result(conn->ssl.get());
        if (v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
            v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) {
          return base::NewError("x509: certificate signed by unknown authority");
        }
        if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          return base::Errorf("x509: certificate is not valid for %s", opts_.host);
        }
        if (v != X509_V_OK) return base::Errorf("x509: %s", X509_verify_cert_error_string(v));
        return base::NewError("tls: " + OpenSslText("handshake failed"));
      }
      if (auto err = cancelled()) return err;
      if (Clock::now() >= deadline) return base::NewError("tls: handshake timeout");
      pollfd p{conn->fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, MillisUntil(deadline, kTick));
    }
  }

  packet::ConnectFields f;
  f.clientId = opts_.clientId;
  f.username = opts_.username ? &*opts_.username : nullptr;
  f.password = opts_.password ? &*opts_.password : nullptr;
  f.cleanSession = opts_.cleanSession;
  f.keepAliveSeconds = static_cast<uint16_t>(std::clamp<int64_t>(opts_.keepAlive.count(), 0, 65535));
  if (auto err = Write(conn, packet::Connect(f), deadline)) return err;

  // CONNACK: four bytes, nothing else comes before it.
  while (conn->end < 4) {
    if (auto err = cancelled()) return err;
    if (Clock::now() >= deadline) return base::NewError("mqtt: no CONNACK within the connect time-out");
    pollfd p{conn->fd, POLLIN, 0};
    if (::poll(&p, 1, MillisUntil(deadline, kTick)) <= 0) continue;
    std::string cause;
    if (!ReadSome(*conn, cause)) return base::NewError(cause);
  }
  const uint8_t* b = conn->buf.data();
  if (b[0] != packet::kConnack << 4 || b[1] != 2) {
    return base::NewError("mqtt: the broker did not answer CONNECT with CONNACK");
  }
  if (b[3] != 0) {
    std::string text = ConnackText(b[3]);
    if (text.empty()) text = base::Format("connection refused: code %d", static_cast<int>(b[3]));
    return base::NewError(text);
  }
  conn->start = 4;
  return conn;
}

base::Error Client::Connect(const base::Context& ctx) {
  std::lock_guard once(connectMu_);
  if (Current()) return {};
  auto c = Dial(ctx);
  if (!c.ok()) return c.error();
  {
    std::lock_guard lock(mu_);
    conn_ = *c;
    wanted_ = true;
    connected_ = true;
  }
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  cv_.notify_all();
  return {};
}

void Client::Disconnect(std::chrono::milliseconds quiesce) {
  std::lock_guard once(connectMu_);
  std::shared_ptr<Conn> c;
  {
    std::unique_lock lock(mu_);
    wanted_ = false;
    if (!conn_) return;
    cv_.wait_for(lock, quiesce, [&] { return pending_.empty(); });
    c = std::move(conn_);
    connected_ = false;
  }
  Write(c, packet::Simple(packet::kDisconnect), Clock::now() + 1s);
  c->Shutdown();
  FailAll("disconnected");
  cv_.notify_all();
}

// ---- the client's thread ------------------------------------------------------------------

void Client::Loop(std::stop_token st) {
  auto backoff = opts_.minRetry;
  while (!st.stop_requested()) {
    std::shared_ptr<Conn> c;
    bool reconnect = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, st, [&] { return conn_ != nullptr || (wanted_ && opts_.autoReconnect); });
      if (st.stop_requested()) return;
      c = conn_;
      reconnect = !c;
    }
    if (reconnect) {
      // Wait out the back-off; a Disconnect or the end of the client cuts it short.
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, st, backoff, [&] { return !wanted_ || conn_ != nullptr; });
        if (st.stop_requested() || !wanted_ || conn_) continue;
      }
      if (handlers_.reconnecting) handlers_.reconnecting();
      base::Context ctx = base::Context::Background();
      auto stopper = base::WithCancel(ctx);
      std::stop_callback onStop(st, [cancel = stopper.cancel] { cancel(); });
      auto r = Dial(stopper.ctx);
      if (!r.ok()) {
        backoff = std::min(backoff * 2, opts_.maxRetry);
        continue;
      }
      std::lock_guard lock(mu_);
      if (!wanted_ || conn_) continue;  // dropped: its destructor closes it
      conn_ = *r;
      connected_ = true;
      backoff = opts_.minRetry;
      continue;
    }

    if (!c->announced) {
      c->announced = true;
      if (handlers_.connected) handlers_.connected();
      continue;  // the handler may have taken long: look at the state again
    }

    const auto now = Clock::now();
    const auto keepAlive = std::chrono::duration_cast<Clock::duration>(opts_.keepAlive);
    if (keepAlive > Clock::duration::zero()) {
      if (c->pingOutstanding && now - c->pingSent > keepAlive) {
        Lose(c, "pingresp not received, disconnecting", true);
        continue;
      }
      const Clock::time_point lastWrite{Clock::duration(c->lastWriteNs.load(std::memory_order_relaxed))};
      if (!c->pingOutstanding && now - lastWrite >= keepAlive) {
        c->pingOutstanding = true;
        c->pingSent = now;
        Write(c, packet::Simple(packet::kPingreq), now + kAnswerTimeout);
      }
    }

    pollfd p{c->fd, POLLIN, 0};
    int n = SslPending(*c) ? 1 : ::poll(&p, 1, static_cast<int>(kTick.count()));
    if (n < 0 && errno != EINTR) {
      Lose(c, base::Format("poll: %s", std::strerror(errno)), true);
      continue;
    }
    if (n <= 0) continue;
    std::string cause;
    if (!ReadSome(*c, cause) || !HandlePackets(*c, cause)) {
      Lose(c, cause, true);
    }
  }
}

bool Client::SslPending(Conn& c) {
  if (!c.ssl) return false;
  std::lock_guard lock(c.sslMu);
  return SSL_pending(c.ssl.get()) > 0;
}

bool Client::ReadSome(Conn& c, std::string& cause) {
  // Room at the end of the block: move what is left to the front first.
  if (c.start > 0) {
    std::memmove(c.buf.data(), c.buf.data() + c.start, c.end - c.start);
    c.end -= c.start;
    c.start = 0;
  }
  if (c.end == c.buf.size()) c.buf.resize(c.buf.size() * 2);
  if (c.ssl) {
    std::lock_guard lock(c.sslMu);
    for (;;) {
      if (c.end == c.buf.size()) return true;  // the rest stays in OpenSSL until handled
      ERR_clear_error();
      int rc = SSL_read(c.ssl.get(), c.buf.data() + c.end, static_cast<int>(c.buf.size() - c.end));
      if (rc > 0) {
        c.end += static_cast<size_t>(rc);
        continue;
      }
      int e = SSL_get_error(c.ssl.get(), rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
      if (e == SSL_ERROR_ZERO_RETURN) {
        cause = "EOF";
      } else if (e == SSL_ERROR_SYSCALL) {
        cause = errno != 0 ? std::string(std::strerror(errno)) : "EOF";
      } else {
        cause = "tls: " + OpenSslText("read failed");
      }
      return false;
    }
  }
  for (;;) {
    ssize_t rc = ::recv(c.fd, c.buf.data() + c.end, c.buf.size() - c.end, MSG_DONTWAIT);
    if (rc > 0) {
      c.end += static_cast<size_t>(rc);
      return true;
    }
    if (rc == 0) {
      cause = "EOF";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    cause = std::strerror(errno);
    return false;
  }
}

bool Client::HandlePackets(Conn& c, std::string& cause) {
  auto conn = Current();  // for the answers written below; may be gone already
  for (;;) {
    std::span<const uint8_t> data(c.buf.data() + c.start, c.end - c.start);
    packet::Frame f;
    auto status = packet::ReadFrame(data, f);
    if (status == packet::FrameStatus::kNeedMore) break;
    if (status == packet::FrameStatus::kMalformed) {
      cause = "mqtt: malformed packet length";
      return false;
    }
    if (f.total() > data.size()) {
      // Not all here: make sure the block can hold it, then read on.
      if (f.total() > c.buf.size() - c.start) {
        std::memmove(c.buf.data(), c.buf.data() + c.start, c.end - c.start);
        c.end -= c.start;
        c.start = 0;
        if (f.total() > c.buf.size()) c.buf.resize(f.total());
      }
      break;
    }
    std::span<const uint8_t> body = data.subspan(f.bodyOffset, f.bodyLength);
    c.start += f.total();
    const uint8_t type = f.header >> 4;
    auto id16 = [&]() -> uint16_t {
      return body.size() >= 2 ? static_cast<uint16_t>(body[0] << 8 | body[1]) : 0;
    };
    auto answer = [&](std::vector<uint8_t> bytes) {
      if (conn.get() == &c) Write(conn, bytes, Clock::now() + kAnswerTimeout);
    };
    switch (type) {
      case packet::kPublish: {
        auto v = packet::ParsePublish(f.header, body);
        if (!v) {
          cause = "mqtt: malformed PUBLISH";
          return false;
        }
        bool deliver = true;
        if (v->qos == 1) {
          answer(packet::Ack(packet::kPuback, v->id));
        } else if (v->qos == 2) {
          deliver = c.inboundQos2.insert(v->id).second;  // a resent one was delivered already
          answer(packet::Ack(packet::kPubrec, v->id));
        }
        if (deliver && handlers_.message) {
          auto m = std::make_shared<Message>();
          m->topic.assign(v->topic);
          m->payload.assign(reinterpret_cast<const char*>(v->payload.data()), v->payload.size());
          m->qos = v->qos;
          m->retained = v->retained;
          m->duplicate = v->duplicate;
          handlers_.message(std::move(m));
        }
        break;
      }
      case packet::kPuback:
      case packet::kPubcomp:
      case packet::kUnsuback:
        Complete(id16(), type, {});
        break;
      case packet::kPubrec:
        answer(packet::Ack(packet::kPubrel, id16()));
        break;
      case packet::kPubrel:
        c.inboundQos2.erase(id16());
        answer(packet::Ack(packet::kPubcomp, id16()));
        break;
      case packet::kSuback:
        Complete(id16(), type, std::vector<uint8_t>(body.begin() + std::min<size_t>(2, body.size()), body.end()));
        break;
      case packet::kPingresp:
        c.pingOutstanding = false;
        break;
      default:
        cause = base::Format("mqtt: unexpected packet type %d", static_cast<int>(type));
        return false;
    }
  }
  return true;
}

// ---- writing ------------------------------------------------------------------------------

base::Error Client::Write(const std::shared_ptr<Conn>& c, const std::vector<uint8_t>& bytes,
                          Clock::time_point deadline) {
  std::lock_guard w(c->writeMu);
  size_t done = 0;
  while (done < bytes.size()) {
    short waitFor = POLLOUT;
    if (c->ssl) {
      std::unique_lock lock(c->sslMu);
      ERR_clear_error();
      int rc = SSL_write(c->ssl.get(), bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      int e = SSL_get_error(c->ssl.get(), rc);
      if (e == SSL_ERROR_WANT_READ) {
        waitFor = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        std::string text = e == SSL_ERROR_SYSCALL && errno != 0 ? std::string(std::strerror(errno))
                                                                : "tls: " + OpenSslText("write failed");
        lock.unlock();
        c->Shutdown();
        return base::NewError(text);
      }
    } else {
      ssize_t rc = ::send(c->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        std::string text = std::strerror(errno);
        c->Shutdown();
        return base::NewError(text);
      }
    }
    if (Clock::now() >= deadline) {
      // A half-written packet would corrupt the stream: the connection cannot go on.
      if (done > 0) c->Shutdown();
      return base::NewError("mqtt: write timeout");
    }
    pollfd p{c->fd, waitFor, 0};
    ::poll(&p, 1, MillisUntil(deadline, kTick));
  }
  c->Wrote();
  return {};
}

base::Error Client::WriteCurrent(const std::vector<uint8_t>& bytes, std::chrono::milliseconds timeout) {
  auto c = Current();
  if (!c) return base::NewError("mqtt: not connected");
  return Write(c, bytes, Clock::now() + timeout);
}

void Client::Lose(const std::shared_ptr<Conn>& c, const std::string& cause, bool notify) {
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (conn_ == c) {
      conn_.reset();
      connected_ = false;
      current = true;
    }
  }
  c->Shutdown();
  if (!current) return;
  FailAll("connection lost");
  cv_.notify_all();
  if (notify && handlers_.lost) handlers_.lost(cause);
}

// ---- calls that wait for an answer ---------------------------------------------------------

uint16_t Client::Register(std::shared_ptr<Pending> p) {
  std::lock_guard lock(mu_);
  for (int tries = 0; tries < 65535; ++tries) {
    nextId_ = static_cast<uint16_t>(nextId_ == 65535 ? 1 : nextId_ + 1);
    if (!pending_.contains(nextId_)) {
      pending_.emplace(nextId_, std::move(p));
      awaiting_.fetch_add(1, std::memory_order_acq_rel);
      return nextId_;
    }
  }
  return 0;
}

base::Result<std::vector<uint8_t>> Client::Await(uint16_t id, const std::shared_ptr<Pending>& p,
                                                 Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return p->done; });
  ForgetLocked(id);
  if (!p->done) return base::NewError("mqtt: no answer from the broker in time");
  if (p->err) return p->err;
  return std::move(p->codes);
}

void Client::Forget(uint16_t id) {
  std::lock_guard lock(mu_);
  ForgetLocked(id);
}

void Client::ForgetLocked(uint16_t id) {
  if (pending_.erase(id) > 0) awaiting_.fetch_sub(1, std::memory_order_acq_rel);
}

void Client::Complete(uint16_t id, uint8_t type, std::vector<uint8_t> codes) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second->expect != type) return;
    it->second->done = true;
    it->second->codes = std::move(codes);
  }
  cv_.notify_all();
}

void Client::FailAll(const std::string& cause) {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : pending_) {
      if (!p->done) {
        p->done = true;
        p->err = base::NewError("mqtt: " + cause);
      }
    }
  }
  cv_.notify_all();
}

base::Result<std::vector<uint8_t>> Client::Call(
    uint8_t expect, const std::function<std::vector<uint8_t>(uint16_t id)>& build,
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto p = std::make_shared<Pending>();
  p->expect = expect;
  uint16_t id = Register(p);
  if (id == 0) return base::NewError("mqtt: too many calls awaiting an answer");
  if (auto err = WriteCurrent(build(id), timeout)) {
    Forget(id);
    return err;
  }
  return Await(id, p, deadline);
}

base::Error Client::Publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                            bool retained, std::chrono::milliseconds timeout) {
  if (qos > 2) return base::NewError("invalid QoS");
  if (qos == 0) return WriteCurrent(packet::Publish(topic, payload, 0, retained, 0), timeout);
  auto r = Call(
      qos == 1 ? packet::kPuback : packet::kPubcomp,
      [&](uint16_t id) { return packet::Publish(topic, payload, qos, retained, id); }, timeout);
  return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<uint8_t>> Client::Subscribe(
    const std::vector<std::pair<std::string, uint8_t>>& filters, std::chrono::milliseconds timeout) {
  return Call(packet::kSuback, [&](uint16_t id) { return packet::Subscribe(id, filters); }, timeout);
}

base::Error Client::Unsubscribe(const std::vector<std::string>& filters, std::chrono::milliseconds timeout) {
  auto r = Call(packet::kUnsuback, [&](uint16_t id) { return packet::Unsubscribe(id, filters); },
                timeout);
  return r.ok() ? base::Error() : r.error();
}

}  // namespace sdk::conn::mqttc
