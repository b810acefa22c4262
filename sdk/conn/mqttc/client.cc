#include "sdk/conn/mqttc/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include "base/format.h"
#include "base/thread_name.h"
#include "sdk/conn/mqttc/packet.h"

namespace sdk::conn::mqttc {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often the client's thread looks up from a quiet socket (stop requests).
constexpr auto kTick = 100ms;
// Reads go into a block of this size. A larger packet grows it as its bytes arrive (doubling,
// so never more than twice what has come), and it shrinks back once the large one is handled.
constexpr size_t kReadBlock = 64 * 1024;
// A connection that lasted this long was not a broker turning us away: the back-off restarts.
constexpr auto kStableConnection = 60s;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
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

// The kind of a failed socket call's errno.
ErrorKind KindOfErrno(int code) {
  switch (code) {
    case ECONNREFUSED:
      return ErrorKind::kRefused;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return ErrorKind::kReset;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    default:
      return ErrorKind::kOther;
  }
}

int MillisUntil(Clock::time_point t, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  if (left < 0ms) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

// The longest the keep-alive thread waits to write one connection's PINGREQ.
constexpr auto kPingWriteWait = 200ms;

}  // namespace

// The keep-alive of every connection of the process, on one thread: each client's check runs
// every tick of its own, in time order. A thread per connection was most of the threads of a
// driver with many tables, all asleep. A check never waits long (see KeepAliveTick), so one
// connection whose socket is full does not hold the others' pings back.
class KeepAliveThread {
 public:
  static KeepAliveThread& Get() {
    // Never destroyed: clients may end after static destruction has begun.
    static KeepAliveThread* const t = new KeepAliveThread();
    return *t;
  }
  void Add(Client* c, Clock::duration tick) {
    std::lock_guard lock(mu_);
    ticks_[c] = tick;
    due_.emplace(Clock::now() + tick, c);
    // A child made by fork has no copy of the thread: it starts its own (the parent's thread
    // object is left as it is, never joined there).
    if (!thread_ || started_by_ != ::getpid()) {
      thread_ = new std::jthread([this](std::stop_token st) { Loop(st); });
      started_by_ = ::getpid();
    }
    cv_.notify_all();
  }
  // Once this returns the thread does not touch `c` any more.
  void Remove(Client* c) {
    std::unique_lock lock(mu_);
    ticks_.erase(c);
    std::erase_if(due_, [c](const auto& entry) { return entry.second == c; });
    done_cv_.wait(lock, [&] { return running_ != c; });
  }

 private:
  KeepAliveThread() = default;

  void Loop(std::stop_token st) {
    base::NameThisThread("mqtt-ping");
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, st, [&] { return !due_.empty(); });
        continue;
      }
      const auto next = due_.begin()->first;
      if (Clock::now() < next) {
        // Woken early by a new earliest check, or by the time itself.
        cv_.wait_until(lock, st, next, [&] { return due_.empty() || due_.begin()->first < next; });
        continue;
      }
      Client* c = due_.begin()->second;
      due_.erase(due_.begin());
      running_ = c;
      lock.unlock();
      c->KeepAliveTick();
      lock.lock();
      running_ = nullptr;
      done_cv_.notify_all();
      // Still registered: its next check. A client removed meanwhile has no tick left.
      if (auto it = ticks_.find(c); it != ticks_.end()) due_.emplace(Clock::now() + it->second, c);
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any done_cv_;
  std::multimap<Clock::time_point, Client*> due_;  // guarded by mu_
  std::map<Client*, Clock::duration> ticks_;       // guarded by mu_: the registered clients
  Client* running_ = nullptr;                      // guarded by mu_: whose check runs now
  // Runs for the life of the process (like the object); guarded by mu_.
  std::jthread* thread_ = nullptr;
  pid_t started_by_ = 0;  // guarded by mu_: the process that started thread_
};

// The sockets of every parked connection of the process, on one thread: a socket that has
// something (bytes, an error, a hang-up, or the shutdown with which the client's writers and
// its end break a connection) gets a reading thread of its own again (Client::Resume). The
// reading threads that parked are joined here too, as the client no longer holds them.
class ReadWatch {
 public:
  static ReadWatch& Get() {
    // Never destroyed: clients may end after static destruction has begun.
    static ReadWatch* const w = new ReadWatch();
    return *w;
  }

  // On `c`'s reading thread, which must return at once when this succeeds. Refused while
  // the client ends (`st`): checked under mu_, which Remove takes after the stop request, so
  // a client that has been removed is never parked again.
  bool Park(Client* c, int fd, const std::stop_token& st) {
    std::lock_guard lock(mu_);
    if (st.stop_requested() || !StartLocked()) return false;
    const uint64_t token = next_token_++;
    epoll_event ev{};
    // One event per park: the socket leaves the set when it is handed over.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    parked_.emplace(token, Parked{c, fd, true});
    {
      std::lock_guard run(c->run_mu_);
      ended_.push_back(std::move(c->reader_));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    return true;
  }

  // Once this returns the watch does not touch `c`: its parked socket is out of the set, and
  // a hand-over to a new reading thread that had begun has ended (that thread is the
  // client's to join).
  void Remove(Client* c) {
    std::unique_lock lock(mu_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second.client != c) {
        ++it;
        continue;
      }
      if (it->second.watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
      it = parked_.erase(it);
    }
    done_cv_.wait(lock, [&] { return resuming_ != c; });
  }

 private:
  ReadWatch() = default;

  struct Parked {
    Client* client;
    int fd;        // the parked connection's, which the client holds until Remove
    bool watched;  // in the epoll set; not once its hand-over failed (tried again later)
  };
  // A token no park has, for the wake-up descriptor.
  static constexpr uint64_t kWakeToken = 0;
  // How soon a hand-over that could not start a thread is tried again.
  static constexpr int kRetryMillis = 100;

  bool StartLocked() {
    if (thread_ && started_by_ == ::getpid()) return true;
    if (thread_) {
      // A child made by fork: the epoll set is shared with the parent and the parent's
      // parked sockets are the parent's to read. The child starts a watch of its own; the
      // inherited descriptors are left open (the child may have reused their numbers), and
      // the parent's threads are never joined here.
      static_cast<void>(new std::vector<std::jthread>(std::move(ended_)));
      ended_.clear();
      parked_.clear();
      resuming_ = nullptr;
      thread_ = nullptr;
    }
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    const int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (epfd < 0 || wakefd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
      if (epfd >= 0) ::close(epfd);
      if (wakefd >= 0) ::close(wakefd);
      return false;
    }
    try {
      thread_ = new std::jthread([this, epfd, wakefd] { Loop(epfd, wakefd); });
    } catch (const std::system_error&) {
      ::close(epfd);
      ::close(wakefd);
      return false;
    }
    epoll_fd_ = epfd;
    wake_fd_ = wakefd;
    started_by_ = ::getpid();
    return true;
  }

  void Loop(int epfd, int wakefd) {
    base::NameThisThread("mqtt-watch");
    std::vector<epoll_event> events(64);
    for (;;) {
      bool retry = false;
      {
        std::lock_guard lock(mu_);
        retry = std::any_of(parked_.begin(), parked_.end(),
                            [](const auto& p) { return !p.second.watched; });
      }
      const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()),
                                 retry ? kRetryMillis : -1);
      std::vector<uint64_t> ready;
      for (int i = 0; i < n; ++i) {
        if (events[static_cast<size_t>(i)].data.u64 == kWakeToken) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(wakefd, &count, sizeof count);
        } else {
          ready.push_back(events[static_cast<size_t>(i)].data.u64);
        }
      }
      std::vector<std::jthread> ended;
      {
        std::lock_guard lock(mu_);
        ended.swap(ended_);
        if (retry) {
          for (const auto& [token, p] : parked_) {
            if (!p.watched) ready.push_back(token);
          }
        }
      }
      // They only return after parking: joined at once.
      ended.clear();
      for (const uint64_t token : ready) HandOver(token, epfd);
    }
  }

  void HandOver(uint64_t token, int epfd) {
    std::unique_lock lock(mu_);
    auto it = parked_.find(token);
    if (it == parked_.end()) return;  // removed after its event came
    Client* c = it->second.client;
    if (it->second.watched) {
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
      it->second.watched = false;
    }
    resuming_ = c;
    lock.unlock();
    const bool started = c->Resume();
    lock.lock();
    resuming_ = nullptr;
    if (started) parked_.erase(token);
    done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::map<uint64_t, Parked> parked_;     // guarded by mu_, by token
  uint64_t next_token_ = kWakeToken + 1;  // guarded by mu_
  Client* resuming_ = nullptr;            // guarded by mu_: whose hand-over runs now
  // Guarded by mu_: reading threads that parked, joined by the watching thread.
  std::vector<std::jthread> ended_;
  // Guarded by mu_ (the watching thread has its own copies): set once per process.
  int epoll_fd_ = -1, wake_fd_ = -1;
  // Runs for the life of the process (like the object); guarded by mu_.
  std::jthread* thread_ = nullptr;
  pid_t started_by_ = 0;  // guarded by mu_: the process that started thread_
};

// ---- errors -------------------------------------------------------------------------------

bool ConnError::Matches(const base::Error& target) const {
  return kind_ == ErrorKind::kEof && target == base::Eof();
}

base::Error NewConnError(ErrorKind kind, std::string text, base::Error cause) {
  return base::Error(std::make_shared<ConnError>(kind, std::move(text), std::move(cause)));
}

ErrorKind KindOf(const base::Error& err) {
  const auto* c = err.As<ConnError>();
  return c ? c->kind() : ErrorKind::kOther;
}

std::chrono::milliseconds JitteredWait(std::chrono::milliseconds backoff) {
  if (backoff <= 1ms) return backoff;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> upper_half(backoff.count() / 2, backoff.count());
  return std::chrono::milliseconds(upper_half(rng));
}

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
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not Authorized";
    default:
      return {};
  }
}

// ---- TLS files ----------------------------------------------------------------------------

namespace {

// "open <path>: no such file or directory", as operators know it from other tools.
std::string OpenError(const std::string& path, int err) {
  return base::Format("open %s: %s", path, LowerFirst(std::strerror(err)));
}

base::Error ReadWholeFile(const std::string& path, std::string& out) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::NewError(OpenError(path, errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read %s: input/output error", path);
  out = ss.str();
  return {};
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A client certificate and its key as a pair: both readable PEM, and the key belongs to the
// certificate. `leaf_err` is set when the pair loads but its first certificate does not parse
// as one.
base::Error LoadKeyPair(const std::string& cert_file, const std::string& key_file,
                        base::Error& leaf_err) {
  std::string cert, key;
  if (auto e = ReadWholeFile(cert_file, cert)) return e;
  if (auto e = ReadWholeFile(key_file, key)) return e;
  std::unique_ptr<BIO, BioDeleter> cb(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
  std::unique_ptr<BIO, BioDeleter> kb(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  if (!cb || !kb) return base::NewError("tls: out of memory");
  std::unique_ptr<X509, X509Deleter> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!x) {
    ERR_clear_error();
    if (cert.find("-----BEGIN") == std::string::npos) {
      return base::NewError("tls: failed to find any PEM data in certificate input");
    }
    leaf_err = base::NewError("x509: malformed certificate");
    return {};
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> k(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!k) {
    ERR_clear_error();
    return base::NewError("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    ERR_clear_error();
    return base::NewError("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

std::optional<TlsFileError> CheckTlsFiles(const TlsOptions& t, bool ca_required) {
  if (ca_required || !t.ca_file.empty()) {
    std::string pem;
    if (auto err = ReadWholeFile(t.ca_file, pem)) return TlsFileError{TlsFile::kCa, err};
  }
  if (!t.cert_file.empty() && !t.key_file.empty()) {
    base::Error leaf_err;
    if (auto err = LoadKeyPair(t.cert_file, t.key_file, leaf_err))
      return TlsFileError{TlsFile::kKeyPair, err};
    if (leaf_err) return TlsFileError{TlsFile::kCertificate, leaf_err};
  }
  return std::nullopt;
}

// ---- TLS context --------------------------------------------------------------------------

struct SslContext {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  base::Error err;  // why there is no context

  explicit SslContext(const TlsOptions& t) {
    // The files' own faults in the texts operators know, before OpenSSL's.
    if (auto bad = CheckTlsFiles(t)) {
      err = bad->err;
      return;
    }
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
      err = base::NewError("tls: " + OpenSslText("cannot create a TLS context"));
      return;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Partial writes let a large packet go out record by record. A write that OpenSSL could
    // not finish still holds a record built from our bytes: only a retry of the same packet
    // may follow, which is why a timed-out write ends the connection (see Write).
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!t.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx.get(), t.ca_file.c_str(), nullptr) != 1) {
        err = base::Errorf("tls: cannot load CA file %q: %s", t.ca_file, OpenSslText("unreadable"));
        ctx.reset();
        return;
      }
    } else {
      SSL_CTX_set_default_verify_paths(ctx.get());
    }
    if (!t.cert_file.empty() || !t.key_file.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx.get(), t.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx.get()) != 1) {
        err = base::Errorf("tls: cannot use client certificate %q with key %q: %s", t.cert_file,
                           t.key_file, OpenSslText("unusable"));
        ctx.reset();
        return;
      }
    }
    SSL_CTX_set_verify(ctx.get(), t.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  }
};

// ---- one connection -----------------------------------------------------------------------

// The read block's memory straight from the system: malloc keeps a freed 64 KiB block inside
// its arenas, so the blocks that parked connections let go stayed resident (6 MB for 100
// idle tables) until something trimmed the heap.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { ::munmap(p, n * sizeof(T)); }
  // A new element is left as the system gave it (zero): a block's pages become resident as
  // reads reach them, not all at once when it is made. A connection read by a host keeps
  // its block; 100 idle tables held 6.4 MB more while their blocks were zeroed up front.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  bool operator==(const PageAllocator&) const { return true; }
};
using ReadBlock = std::vector<uint8_t, PageAllocator<uint8_t>>;

struct Client::Conn {
  int fd = -1;
  std::unique_ptr<SSL, SslDeleter> ssl;
  std::mutex ssl_mu;  // one OpenSSL call at a time on `ssl` (reads and writes alike)
  // Whole packets, one writer at a time, waited for no longer than the writer's deadline. A
  // flag under a plain mutex rather than a timed mutex: ThreadSanitizer cannot follow
  // pthread_mutex_clocklock.
  std::mutex write_mu;
  std::condition_variable write_cv;
  bool writing = false;  // guarded by write_mu
  std::atomic<int64_t> last_write_ns{0};
  // When bytes of the broker were last seen, read or waiting in the socket.
  std::atomic<int64_t> last_heard_ns{0};
  // Set once, when the connection can carry nothing more; `cause` says why.
  std::atomic<bool> broken{false};
  // Ended by Disconnect or the client's end: no `lost` handler for it.
  std::atomic<bool> quiet{false};
  std::mutex cause_mu;
  base::Error cause;              // guarded by cause_mu: the first reason the connection ended
  Clock::time_point established;  // set before the connection is handed over

  // Touched by the thread that dials until the connection is handed over (under the
  // client's mu_), by the client's thread only afterwards.
  ReadBlock buf;
  size_t start = 0, end = 0;
  size_t need = 0;                  // bytes the packet at `start` needs, when known
  std::set<uint16_t> inbound_qos2;  // QoS 2 publications received, awaiting PUBREL

  // Acknowledgements owed for publications handed over (Options::ack_when_taken), in the order
  // the publications came; the front ones that are due leave together.
  struct Owed {
    uint8_t type;
    uint16_t id;
    bool due;
  };
  std::mutex owed_mu;
  std::deque<Owed> owed;    // guarded by owed_mu
  uint64_t owed_first = 0;  // guarded by owed_mu: the sequence number of owed.front()
  uint64_t owed_next = 0;   // guarded by owed_mu
  std::mutex flush_mu;      // one sender of due acknowledgements at a time, to keep their order
  std::chrono::milliseconds answer_timeout{10000};

  // The keep-alive thread's own.
  bool ping_outstanding = false;
  Clock::time_point ping_sent;

  Conn() : buf(kReadBlock) {
    const int64_t now = Clock::now().time_since_epoch().count();
    last_write_ns.store(now, std::memory_order_relaxed);
    last_heard_ns.store(now, std::memory_order_relaxed);
  }
  ~Conn() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }
  // Ends the connection for every user at once; the descriptor stays ours until the last
  // user lets go, so it cannot be reused under a writer. The first cause is kept.
  void Break(const base::Error& why, bool silently = false) {
    {
      std::lock_guard lock(cause_mu);
      if (!cause) cause = why;
    }
    if (silently) quiet.store(true, std::memory_order_release);
    broken.store(true, std::memory_order_release);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  base::Error Cause() {
    std::lock_guard lock(cause_mu);
    return cause;
  }
  void Wrote() {
    last_write_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Heard() {
    last_heard_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Writes one packet (or several, back to back) whole; `started` tells whether any of it may
  // have left (from then on, giving up leaves the stream in the middle of a packet), `sent`
  // how many bytes the socket took.
  base::Error Send(std::span<const uint8_t> bytes, Clock::time_point deadline, bool& started,
                   size_t* sent = nullptr);
  // Owes an acknowledgement; its sequence number.
  uint64_t Owe(uint8_t type, uint16_t id, bool due) {
    std::lock_guard lock(owed_mu);
    owed.push_back({type, id, due});
    return owed_next++;
  }
  // Marks `seq` due and sends the due ones at the front; a failure ends the connection (the
  // reading thread then reports it).
  void Settle(std::optional<uint64_t> seq) {
    std::lock_guard flush(flush_mu);
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lock(owed_mu);
      if (seq && *seq >= owed_first && *seq - owed_first < owed.size())
        owed[*seq - owed_first].due = true;
      while (!owed.empty() && owed.front().due) {
        const auto ack = packet::Ack(static_cast<packet::Type>(owed.front().type), owed.front().id);
        bytes.insert(bytes.end(), ack.begin(), ack.end());
        owed.pop_front();
        ++owed_first;
      }
    }
    if (bytes.empty() || broken.load(std::memory_order_acquire)) return;
    bool started = false;
    if (auto err = Send(bytes, Clock::now() + answer_timeout, started)) Break(err);
  }
};

class Receipt {
 public:
  Receipt(std::weak_ptr<Client::Conn> conn, uint64_t seq) : conn_(std::move(conn)), seq_(seq) {}
  ~Receipt() { Settle(); }
  void Settle() {
    if (settled_.exchange(true, std::memory_order_acq_rel)) return;
    if (auto c = conn_.lock()) c->Settle(seq_);
  }

 private:
  std::weak_ptr<Client::Conn> conn_;
  const uint64_t seq_;
  std::atomic<bool> settled_{false};
};

void Acknowledge(const Message& m) {
  if (m.receipt) m.receipt->Settle();
}

struct Client::Pending {
  uint8_t expect = 0;  // the answer's packet type; set before the call is registered
  size_t codes = 0;    // SUBACK: one code per filter
  // Guarded by the client's mu_.
  bool done = false;
  // Whether the answer wakes the waiting callers. Off for the members of a batch before its
  // last: PUBACKs come in order, so only the last one's (or a failure) need end the wait, not
  // a wake-up per message. Await turns it on for the call it waits for.
  bool wake = true;
  base::Error err;
  std::vector<uint8_t> answer;
};

// ---- construction -------------------------------------------------------------------------

Client::Client(Options o, Handlers h)
    : opts_(std::move(o)),
      handlers_(std::move(h)),
      backoff_(std::min(opts_.min_retry, opts_.max_retry)) {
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
  const base::Error closed = base::NewError("mqtt: client closed");
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    wanted_ = false;
    c = std::move(conn_);
    connected_ = false;
  }
  if (c) c->Break(closed, true);
  // Once this returns the keep-alive thread no longer calls this client.
  KeepAliveThread::Get().Remove(this);
  stop_.request_stop();
  cv_.notify_all();
  // After the stop request: the reading thread cannot park any more, and once this returns
  // the watch neither holds this client's socket nor starts a thread for it.
  ReadWatch::Get().Remove(this);
  EndHosting();
  std::jthread reader;
  {
    std::lock_guard lock(run_mu_);
    reader = std::move(reader_);
  }
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      // Destroyed by one of its own handlers: the thread cannot wait for itself. Stopped, it
      // touches nothing of the client's once the handler returns, and ends by itself.
      reader.detach();
    } else {
      reader.join();
    }
  }
  FailAll(closed);
}

std::shared_ptr<Client::Conn> Client::Current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// ---- dialling -----------------------------------------------------------------------------

// A name lookup on a thread of its own, so that the connect time-out and cancellation bound
// it: getaddrinfo itself cannot be interrupted. The thread is detached because nothing can
// end it early; it holds only this record (never the client), so an abandoned lookup ends by
// itself and frees what it found.
struct Client::Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu, like the two below
  int rc = 0;
  std::shared_ptr<addrinfo> res;
};

base::Result<std::shared_ptr<Client::Conn>> Client::Dial(const base::Context& ctx) {
  if (ssl_ && !ssl_->ctx) return ssl_->err;
  Clock::time_point deadline = Clock::now() + opts_.connect_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto cancelled = [&]() -> base::Error {
    if (ctx.Done()) return ctx.Err() ? ctx.Err() : base::NewError("context canceled");
    return {};
  };

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(opts_.port);
  std::unique_ptr<addrinfo, AddrInfoDeleter> owned;
  {
    // Addresses given as numbers need no lookup and no thread.
    addrinfo numeric = hints;
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(opts_.host.c_str(), port.c_str(), &numeric, &res) == 0 && res) owned.reset(res);
  }
  std::shared_ptr<addrinfo> found(std::move(owned));
  if (!found) {
    std::shared_ptr<Lookup> lookup;
    {
      std::lock_guard lock(lookup_mu_);
      // A lookup that an earlier attempt gave up on may still answer: waiting for it keeps
      // a resolver that hangs from gathering a thread per attempt.
      if (lookup_) {
        std::lock_guard l(lookup_->mu);
        if (!lookup_->done) lookup = lookup_;
      }
      if (!lookup) {
        lookup = lookup_ = std::make_shared<Lookup>();
        std::thread([lookup, resolver = opts_.resolver, host = opts_.host, port, hints] {
          addrinfo* res = nullptr;
          const int rc = resolver ? resolver(host, port, hints, &res)
                                  : getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
          std::shared_ptr<addrinfo> owned(res, AddrInfoDeleter{});
          {
            std::lock_guard lock(lookup->mu);
            lookup->rc = rc;
            lookup->res = rc == 0 ? std::move(owned) : nullptr;
            lookup->done = true;
          }
          lookup->cv.notify_all();
        }).detach();
      }
    }
    std::unique_lock lock(lookup->mu);
    while (!lookup->done) {
      if (auto e = cancelled()) return e;
      if (Clock::now() >= deadline) {
        return NewConnError(ErrorKind::kDns,
                            base::Format("dial tcp: lookup %s: i/o timeout", opts_.host));
      }
      lookup->cv.wait_until(lock, std::min(deadline, Clock::now() + kTick));
    }
    if (lookup->rc != 0 || !lookup->res) {
      return NewConnError(ErrorKind::kDns,
                          base::Format("dial tcp: lookup %s: no such host", opts_.host));
    }
    found = lookup->res;
  }

  auto conn = std::make_shared<Conn>();
  conn->answer_timeout = opts_.answer_timeout;
  base::Error dial_err;
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    const std::string addr = HostPort(a->ai_addr);
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      dial_err = base::Errorf("dial tcp %s: socket: %s", addr, LowerFirst(std::strerror(errno)));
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
      dial_err = NewConnError(ErrorKind::kTimeout, base::Format("dial tcp %s: i/o timeout", addr));
      continue;
    }
    if (code != 0) {
      ::close(fd);
      dial_err = NewConnError(KindOfErrno(code), base::Format("dial tcp %s: connect: %s", addr,
                                                              LowerFirst(std::strerror(code))));
      continue;
    }
    conn->fd = fd;
    break;
  }
  if (conn->fd < 0) return dial_err;
  int one = 1;
  // Small publications one after another: Nagle would hold each behind the last one's ACK.
  setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (ssl_) {
    auto tls_err = [](std::string text) { return NewConnError(ErrorKind::kTls, std::move(text)); };
    conn->ssl.reset(SSL_new(ssl_->ctx.get()));
    if (!conn->ssl || SSL_set_fd(conn->ssl.get(), conn->fd) != 1) {
      return tls_err("tls: " + OpenSslText("cannot set up the TLS session"));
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
        if (v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
            v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
            v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
            v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) {
          return tls_err("x509: certificate signed by unknown authority");
        }
        if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          return tls_err(base::Format("x509: certificate is not valid for %s", opts_.host));
        }
        if (v != X509_V_OK)
          return tls_err(base::Format("x509: %s", X509_verify_cert_error_string(v)));
        if (e == SSL_ERROR_SYSCALL && (errno == ECONNRESET || errno == EPIPE)) {
          return NewConnError(ErrorKind::kReset, std::strerror(errno));
        }
        return tls_err("tls: " + OpenSslText("handshake failed"));
      }
      if (auto err = cancelled()) return err;
      if (Clock::now() >= deadline)
        return NewConnError(ErrorKind::kTimeout, "tls: handshake timeout");
      pollfd p{conn->fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, MillisUntil(deadline, kTick));
    }
  }

  packet::ConnectFields f;
  f.client_id = opts_.client_id;
  f.username = opts_.username ? &*opts_.username : nullptr;
  f.password = opts_.password ? &*opts_.password : nullptr;
  f.keep_alive_seconds =
      static_cast<uint16_t>(std::clamp<int64_t>(opts_.keep_alive.count(), 0, 65535));
  const auto connect = packet::Connect(f);
  if (connect.empty()) {
    return NewConnError(ErrorKind::kInvalid,
                        "mqtt: client identifier, user name or password longer than 65535 bytes");
  }
  if (auto err = Write(conn, connect, deadline)) return err;

  // CONNACK: nothing comes before it.
  packet::Incoming in;
  for (;;) {
    std::string why;
    auto status = packet::ParseIncoming(std::span(conn->buf.data(), conn->end), 2, in, why);
    if (status == packet::ParseStatus::kPacket && in.type == packet::kConnack) break;
    if (status != packet::ParseStatus::kNeedMore) {
      return NewConnError(ErrorKind::kOther,
                          "mqtt: the broker did not answer CONNECT with CONNACK");
    }
    if (auto err = cancelled()) return err;
    if (Clock::now() >= deadline) {
      return NewConnError(ErrorKind::kTimeout, "mqtt: no CONNACK within the connect time-out");
    }
    pollfd p{conn->fd, POLLIN, 0};
    if (::poll(&p, 1, MillisUntil(deadline, kTick)) <= 0) continue;
    if (auto err = ReadSome(*conn)) return err;
  }
  if (const uint8_t code = in.codes[1]; code != 0) {
    std::string text = ConnackText(code);
    if (text.empty()) text = base::Format("connection refused: code %d", static_cast<int>(code));
    // Refusals for the client's identity (1..3) keep the classification of their text.
    return NewConnError(code == 4 || code == 5 ? ErrorKind::kAuth : ErrorKind::kOther, text);
  }
  conn->start = in.size;
  conn->established = Clock::now();
  return conn;
}

base::Error Client::Connect(const base::Context& ctx) {
  std::lock_guard once(connect_mu_);
  if (opts_.password && !opts_.username) {
    return NewConnError(ErrorKind::kInvalid, "mqtt: a password needs a user name");
  }
  if (Current()) return {};
  auto c = Dial(ctx);
  if (!c.ok()) return c.error();
  {
    std::lock_guard lock(mu_);
    conn_ = *c;
    wanted_ = true;
    connected_ = true;
  }
  if (!started_) {
    {
      std::lock_guard lock(run_mu_);
      reader_ = std::jthread([this, st = stop_.get_token()] {
        base::NameThisThread("mqtt-read");
        Loop(st);
      });
    }
    started_ = true;
    if (opts_.keep_alive > std::chrono::seconds::zero()) {
      const auto period = std::chrono::duration_cast<Clock::duration>(opts_.keep_alive);
      // A PINGREQ goes out at most a tick after the period: brokers allow one and a half.
      KeepAliveThread::Get().Add(this, std::clamp<Clock::duration>(period / 4, 50ms, 1s));
    }
  }
  cv_.notify_all();
  return {};
}

void Client::Disconnect(std::chrono::milliseconds quiesce) {
  std::lock_guard once(connect_mu_);
  std::shared_ptr<Conn> c;
  {
    std::unique_lock lock(mu_);
    wanted_ = false;
    if (!conn_) return;
    cv_.wait_for(lock, quiesce, [&] { return pending_.empty(); });
    c = std::move(conn_);
    connected_ = false;
  }
  c->quiet.store(true, std::memory_order_release);
  Write(c, packet::Simple(packet::kDisconnect), Clock::now() + 1s);
  const base::Error why = base::NewError("mqtt: disconnected");
  c->Break(why, true);
  FailAll(why);
  cv_.notify_all();
}

// ---- the client's threads -----------------------------------------------------------------

void Client::Loop(std::stop_token st) {
  loop_id_.store(std::this_thread::get_id(), std::memory_order_release);
  // Every handler may destroy the client: after one returns, a requested stop means nothing
  // of `this` may be touched any more.
  const auto first_retry = std::min(opts_.min_retry, opts_.max_retry);
  auto& backoff = backoff_;
  // The connection this thread reads: the one that parked, for a thread the watch started.
  std::shared_ptr<Conn> c = std::move(reading_);
  bool woken = c != nullptr;  // nothing read since the watch handed `c` over
  bool fresh = false;         // `c` was just taken over: bytes may wait in its buffer
  while (!st.stop_requested()) {
    if (!c) {
      bool reconnect = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [&] { return conn_ != nullptr || (wanted_ && opts_.auto_reconnect); });
        if (st.stop_requested()) return;
        c = conn_;
        reconnect = !c;
      }
      if (reconnect) {
        // Wait out the back-off; a Disconnect, a Connect or the end of the client cuts it short.
        {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, st, JitteredWait(backoff),
                       [&] { return !wanted_ || conn_ != nullptr; });
          if (st.stop_requested() || !wanted_ || conn_) continue;
        }
        if (handlers_.reconnecting) handlers_.reconnecting();
        if (st.stop_requested()) return;
        base::Context ctx = base::Context::Background();
        auto stopper = base::WithCancel(ctx);
        std::stop_callback on_stop(st, [cancel = stopper.cancel] { cancel(); });
        auto r = Dial(stopper.ctx);
        // Grows until a connection lasts: a CONNACK alone proves nothing (a broker may close
        // right after it).
        backoff = std::min(backoff * 2, opts_.max_retry);
        if (!r.ok()) continue;
        std::lock_guard lock(mu_);
        if (!wanted_ || conn_) continue;  // dropped: its destructor closes it
        conn_ = *r;
        connected_ = true;
        continue;
      }
      read_buffer_.store(c->buf.size(), std::memory_order_relaxed);
      fresh = true;
      if (handlers_.connected) handlers_.connected();
      continue;  // the handler may have taken long: look at the state again
    }

    base::Error failure;
    if (c->broken.load(std::memory_order_acquire)) {
      failure = c->Cause();
    } else if (fresh) {
      // What came with the CONNACK: no poll would announce it again.
      fresh = false;
      failure = HandlePackets(c, st);
      if (st.stop_requested()) return;
    } else if (host_ && HostOut(c, st)) {
      return;
    } else {
      pollfd p{c->fd, POLLIN, 0};
      int n = SslPending(*c) ? 1 : ::poll(&p, 1, static_cast<int>(kTick.count()));
      if (n < 0 && errno != EINTR) {
        failure = base::Errorf("poll: %s", std::strerror(errno));
      } else if (n > 0) {
        const bool was_empty = c->start == c->end;
        failure = ReadSome(*c);
        // Woken by the answer to a keep-alive ping and nothing else: nothing says more will
        // follow, so the thread goes again at once instead of after a whole idle period.
        const bool lone_ping = woken && was_empty && c->end - c->start == 2 &&
                               c->buf[c->start] == packet::kPingresp << 4 &&
                               c->buf[c->start + 1] == 0;
        woken = false;
        if (!failure) failure = HandlePackets(c, st);
        if (st.stop_requested()) return;
        if (!failure && lone_ping && Park(c, st)) return;
      } else if (n == 0 && Idle(*c) && Park(c, st)) {
        return;
      }
    }
    if (!failure) continue;

    Drop(c, failure);
    const base::Error why = c->Cause();
    if (Clock::now() - c->established >=
        std::min<Clock::duration>(kStableConnection, opts_.max_retry)) {
      backoff = first_retry;
    }
    const bool quiet = c->quiet.load(std::memory_order_acquire);
    c.reset();
    if (!quiet && handlers_.lost) handlers_.lost(why);
  }
}

bool Client::Idle(const Conn& c) const {
  if (opts_.idle_park <= std::chrono::milliseconds::zero()) return false;
  const Clock::time_point heard{Clock::duration(c.last_heard_ns.load(std::memory_order_relaxed))};
  return Clock::now() - heard >= opts_.idle_park;
}

bool Client::Park(std::shared_ptr<Conn>& c, const std::stop_token& st) {
  // Decrypted bytes that OpenSSL holds would never make the socket readable.
  if (SslPending(*c)) return false;
  const int fd = c->fd;
  // The read block goes too when nothing waits in it: a hundred idle connections held 6 MB
  // of blocks for nothing. The first read after the wake-up takes a new one.
  if (c->start == c->end) {
    ReadBlock().swap(c->buf);
    c->start = c->end = c->need = 0;
    read_buffer_.store(0, std::memory_order_relaxed);
  }
  // No call may take this thread for the reading thread from here on: the next one may be
  // running before this one has returned.
  loop_id_.store(std::thread::id(), std::memory_order_release);
  reading_ = std::move(c);
  if (ReadWatch::Get().Park(this, fd, st)) return true;
  c = std::move(reading_);
  loop_id_.store(std::this_thread::get_id(), std::memory_order_release);
  return false;
}

bool Client::Resume() {
  std::lock_guard lock(run_mu_);
  try {
    reader_ = std::jthread([this, st = stop_.get_token()] {
      base::NameThisThread("mqtt-read");
      Loop(st);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

struct Client::Hosting {
  Client* client = nullptr;
  uint64_t token = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Taken by the one who acts on the hand-over: the host's round, a call on the host's thread
  // that needs a reader elsewhere, or the client's end.
  bool claimed = false;          // guarded by mu
  bool running = false;          // guarded by mu: the round runs now
  std::thread::id round_thread;  // guarded by mu
  bool Claim() {
    std::lock_guard lock(mu);
    if (claimed) return false;
    claimed = true;
    return true;
  }
};

bool Client::Hosted() const {
  std::lock_guard lock(host_mu_);
  return hosting_ != nullptr;
}

bool Client::HostOut(std::shared_ptr<Conn>& c, const std::stop_token& st) {
  // Bytes OpenSSL holds would never make the socket readable.
  if (SslPending(*c)) return false;
  auto h = std::make_shared<Hosting>();
  h->client = this;
  // As in Park: no call may take this thread for the reading thread from here on.
  loop_id_.store(std::thread::id(), std::memory_order_release);
  reading_ = std::move(c);
  {
    // Checked under host_mu_, which EndHosting takes after the stop request: a client that
    // ends is never hosted again.
    std::lock_guard lock(host_mu_);
    // A call on the host's thread waits for an answer: it is read here, where that call
    // cannot hold it up.
    if (!st.stop_requested() && host_calls_ == 0) {
      h->token = host_->Watch(reading_->fd, [h] { RunHosted(h); });
      if (h->token != 0) {
        hosting_ = std::move(h);
        // A reading thread ends here and touches nothing of the client's any more: let go
        // of it, so that its stack goes with it (100 hosted tables kept 2.8 MB of stacks of
        // ended threads that nobody joined).
        std::lock_guard run(run_mu_);
        if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
        return true;
      }
    }
  }
  c = std::move(reading_);
  loop_id_.store(std::this_thread::get_id(), std::memory_order_release);
  return false;
}

void Client::RunHosted(const std::shared_ptr<Hosting>& h) {
  {
    std::lock_guard lock(h->mu);
    if (h->claimed) return;  // taken back, or the client ended
    h->claimed = true;
    h->running = true;
    h->round_thread = std::this_thread::get_id();
  }
  // The round may end the client (a handler may destroy it); `h` is its own.
  h->client->HostedRound(h);
  {
    std::lock_guard lock(h->mu);
    h->running = false;
  }
  h->cv.notify_all();
}

void Client::HostedRound(const std::shared_ptr<Hosting>& h) {
  // `h` stays the client's hand-over until the round is done with the client (or has handed
  // it over again): the client's end waits for a round it finds running.
  const std::stop_token st = stop_.get_token();
  std::shared_ptr<Conn> c = std::move(reading_);
  loop_id_.store(std::this_thread::get_id(), std::memory_order_release);
  base::Error failure;
  if (c->broken.load(std::memory_order_acquire)) {
    failure = c->Cause();
  } else {
    // What OpenSSL still holds after a full block is read here too, before the next wait.
    do {
      failure = ReadSome(*c);
      if (!failure) failure = HandlePackets(c, st);
      if (st.stop_requested()) return;  // the client may be gone
    } while (!failure && SslPending(*c));
  }
  if (!failure && HostOut(c, st)) return;
  if (st.stop_requested()) return;
  // A failure is the reading thread's to report and recover from, as it is when it reads.
  if (failure) Drop(c, failure);
  loop_id_.store(std::thread::id(), std::memory_order_release);
  reading_ = std::move(c);
  ReadOnOwnThread(st);
  std::lock_guard lock(host_mu_);
  if (hosting_ == h) hosting_.reset();
}

void Client::ReadOnOwnThread(const std::stop_token& st) {
  const int fd = reading_->fd;
  if (!Resume()) (void)ReadWatch::Get().Park(this, fd, st);
}

bool Client::EnterHostCall() {
  if (!host_ || !host_->OnHostThread()) return false;
  std::shared_ptr<Hosting> h;
  {
    // Counted first, under the lock HostOut checks it with: no hand-over to the host can
    // slip in between the look below and the wait.
    std::lock_guard lock(host_mu_);
    host_calls_++;
    h = hosting_;
  }
  // Not hosted, or the host's round has it (then this is no call from a handler, which
  // fails before it waits, so the round belongs to the client's end).
  if (!h || !h->Claim()) return true;
  host_->Cancel(h->token);
  {
    std::lock_guard lock(host_mu_);
    if (hosting_ == h) hosting_.reset();
  }
  ReadOnOwnThread(stop_.get_token());
  return true;
}

void Client::LeaveHostCall() {
  std::lock_guard lock(host_mu_);
  host_calls_--;
}

void Client::EndHosting() {
  if (!host_) return;
  std::shared_ptr<Hosting> h;
  {
    std::lock_guard lock(host_mu_);
    h = std::move(hosting_);
  }
  if (!h) return;
  if (h->Claim()) {
    host_->Cancel(h->token);
    return;
  }
  // A round runs: wait for it, unless it is the one ending the client.
  std::unique_lock lock(h->mu);
  if (h->round_thread != std::this_thread::get_id()) h->cv.wait(lock, [&] { return !h->running; });
}

void Client::KeepAliveTick() {
  const auto period = std::chrono::duration_cast<Clock::duration>(opts_.keep_alive);
  auto c = Current();
  if (!c || c->broken.load(std::memory_order_acquire)) return;
  // Bytes waiting in the socket prove the broker alive even while the reader is held.
  int waiting = 0;
  if (::ioctl(c->fd, FIONREAD, &waiting) == 0 && waiting > 0) c->Heard();
  const auto now = Clock::now();
  const Clock::time_point heard{Clock::duration(c->last_heard_ns.load(std::memory_order_relaxed))};
  const Clock::time_point wrote{Clock::duration(c->last_write_ns.load(std::memory_order_relaxed))};
  if (c->ping_outstanding) {
    if (heard >= c->ping_sent) {
      c->ping_outstanding = false;
    } else if (now - c->ping_sent >= period) {
      Drop(c, NewConnError(ErrorKind::kTimeout, "pingresp not received, disconnecting"));
      return;
    }
  }
  // Quiet either way: our writes alone keep the broker content but tell us nothing of it.
  if (c->ping_outstanding || (now - wrote < period && now - heard < period)) return;
  // The thread serves every connection, so it does not wait long for a busy one: a socket
  // that takes nothing for this long is tried again at the next tick, unless part of the
  // ping went out (then the write has ended the connection itself).
  const auto wait = std::min<Clock::duration>(opts_.answer_timeout, kPingWriteWait);
  if (auto err = Write(c, packet::Simple(packet::kPingreq), now + wait)) {
    if (KindOf(err) != ErrorKind::kTimeout) Drop(c, err);
    return;
  }
  c->ping_outstanding = true;
  c->ping_sent = now;
}

bool Client::SslPending(Conn& c) {
  if (!c.ssl) return false;
  std::lock_guard lock(c.ssl_mu);
  return SSL_pending(c.ssl.get()) > 0;
}

base::Error Client::ReadSome(Conn& c) {
  // Room at the end of the block: move what is left to the front first, and grow only when
  // one unfinished packet fills the block.
  if (c.start > 0) {
    std::memmove(c.buf.data(), c.buf.data() + c.start, c.end - c.start);
    c.end -= c.start;
    c.start = 0;
  }
  if (c.buf.empty()) {
    c.buf.resize(kReadBlock);
    read_buffer_.store(c.buf.size(), std::memory_order_relaxed);
  } else if (c.end == c.buf.size()) {
    c.buf.resize(c.need > c.buf.size() ? std::min(c.buf.size() * 2, c.need) : c.buf.size() * 2);
    read_buffer_.store(c.buf.size(), std::memory_order_relaxed);
  }
  const size_t before = c.end;
  base::Error failure;
  if (c.ssl) {
    std::lock_guard lock(c.ssl_mu);
    for (;;) {
      if (c.end == c.buf.size()) break;  // the rest stays in OpenSSL until handled
      ERR_clear_error();
      int rc = SSL_read(c.ssl.get(), c.buf.data() + c.end, static_cast<int>(c.buf.size() - c.end));
      if (rc > 0) {
        c.end += static_cast<size_t>(rc);
        continue;
      }
      int e = SSL_get_error(c.ssl.get(), rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
        failure = NewConnError(ErrorKind::kEof, "EOF");
      } else if (e == SSL_ERROR_SYSCALL) {
        failure = NewConnError(KindOfErrno(errno), std::strerror(errno));
      } else {
        failure = NewConnError(ErrorKind::kTls, "tls: " + OpenSslText("read failed"));
      }
      break;
    }
  } else {
    for (;;) {
      ssize_t rc = ::recv(c.fd, c.buf.data() + c.end, c.buf.size() - c.end, MSG_DONTWAIT);
      if (rc > 0) {
        c.end += static_cast<size_t>(rc);
        break;
      }
      if (rc == 0) {
        failure = NewConnError(ErrorKind::kEof, "EOF");
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      failure = NewConnError(KindOfErrno(errno), std::strerror(errno));
      break;
    }
  }
  if (c.end > before) c.Heard();
  return failure;
}

base::Error Client::HandlePackets(const std::shared_ptr<Conn>& conn, std::stop_token st) {
  Conn& c = *conn;
  for (;;) {
    packet::Incoming in;
    std::string why;
    const auto status = packet::ParseIncoming(std::span(c.buf.data() + c.start, c.end - c.start),
                                              opts_.max_incoming, in, why);
    if (status == packet::ParseStatus::kNeedMore) {
      c.need = in.size;
      break;
    }
    if (status != packet::ParseStatus::kPacket)
      return NewConnError(ErrorKind::kOther, "mqtt: " + why);
    c.start += in.size;
    c.need = 0;
    // A resent QoS 2 publication was delivered already.
    const bool deliver =
        in.type == packet::kPublish && (in.publish.qos < 2 || c.inbound_qos2.insert(in.id).second);
    std::shared_ptr<Receipt> receipt;
    if (in.answer != packet::kNone) {
      if (in.type == packet::kPublish && opts_.ack_when_taken) {
        // Owed in arrival order; a publication not handed over is due at once.
        const bool handed = deliver && handlers_.message;
        const uint64_t seq = c.Owe(in.answer, in.id, !handed);
        if (handed) {
          receipt = std::make_shared<Receipt>(conn, seq);
        } else {
          c.Settle(std::nullopt);
        }
        if (c.broken.load(std::memory_order_acquire)) return c.Cause();
      } else if (auto err = Write(conn, packet::Ack(in.answer, in.id),
                                  Clock::now() + opts_.answer_timeout)) {
        // An acknowledgement that cannot go out holds the broker's in-flight window for good.
        return err;
      }
    }
    switch (in.type) {
      case packet::kPublish: {
        if (deliver && handlers_.message) {
          auto m = std::make_shared<Message>();
          m->receipt = std::move(receipt);
          m->topic.assign(in.publish.topic);
          m->payload.assign(reinterpret_cast<const char*>(in.publish.payload.data()),
                            in.publish.payload.size());
          m->qos = in.publish.qos;
          m->retained = in.publish.retained;
          m->duplicate = in.publish.duplicate;
          handlers_.message(std::move(m));
          if (st.stop_requested()) return {};
        }
        break;
      }
      case packet::kPuback:
      case packet::kPubcomp:
      case packet::kUnsuback:
      case packet::kSuback:
        Complete(in.id, in.type, in.codes);
        break;
      case packet::kPubrel:
        c.inbound_qos2.erase(in.id);
        break;
      case packet::kPubrec:
      case packet::kPingresp:
        break;
      default:
        return NewConnError(ErrorKind::kOther, base::Format("mqtt: unexpected packet type %d",
                                                            static_cast<int>(in.type)));
    }
  }
  // Back to the usual block once a large packet is done with.
  if (c.buf.size() > kReadBlock && c.end - c.start <= kReadBlock && c.need <= kReadBlock) {
    ReadBlock small(kReadBlock);
    std::memcpy(small.data(), c.buf.data() + c.start, c.end - c.start);
    c.end -= c.start;
    c.start = 0;
    c.buf.swap(small);
    read_buffer_.store(c.buf.size(), std::memory_order_relaxed);
  }
  return {};
}

// ---- writing ------------------------------------------------------------------------------

base::Error Client::Write(const std::shared_ptr<Conn>& c, std::span<const uint8_t> bytes,
                          Clock::time_point deadline, size_t* sent) {
  bool started = false;
  base::Error err = c->Send(bytes, deadline, started, sent);
  if (err && started) Drop(c, err);
  return err;
}

base::Error Client::Conn::Send(std::span<const uint8_t> bytes, Clock::time_point deadline,
                               bool& started, size_t* sent) {
  const base::Error timeout = NewConnError(ErrorKind::kTimeout, "mqtt: write timeout");
  {
    std::unique_lock lock(write_mu);
    if (!write_cv.wait_until(lock, deadline, [&] { return !writing; })) return timeout;
    writing = true;
  }
  struct Turn {
    Conn& c;
    ~Turn() {
      {
        std::lock_guard lock(c.write_mu);
        c.writing = false;
      }
      c.write_cv.notify_one();
    }
  } turn{*this};
  if (broken.load(std::memory_order_acquire)) {
    const base::Error cause = Cause();
    return base::WrapError("mqtt: connection lost: " + cause.Text(), cause);
  }
  size_t done = 0;
  struct Count {
    const size_t& done;
    size_t* sent;
    ~Count() {
      if (sent) *sent = done;
    }
  } count{done, sent};
  while (done < bytes.size()) {
    short wait_for = POLLOUT;
    if (ssl) {
      std::unique_lock lock(ssl_mu);
      ERR_clear_error();
      // A record OpenSSL built from our bytes may sit in it from now on.
      started = true;
      int rc = SSL_write(ssl.get(), bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      int e = SSL_get_error(ssl.get(), rc);
      if (e == SSL_ERROR_WANT_READ) {
        wait_for = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        return e == SSL_ERROR_SYSCALL && errno != 0
                   ? NewConnError(KindOfErrno(errno), std::strerror(errno))
                   : NewConnError(ErrorKind::kTls, "tls: " + OpenSslText("write failed"));
      }
    } else {
      ssize_t rc =
          ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        started = true;
        continue;
      }
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        started = true;  // the socket is of no further use either way
        return NewConnError(KindOfErrno(errno), std::strerror(errno));
      }
    }
    if (Clock::now() >= deadline) return timeout;
    pollfd p{fd, wait_for, 0};
    ::poll(&p, 1, MillisUntil(deadline, kTick));
  }
  Wrote();
  return {};
}

base::Error Client::WriteCurrent(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout,
                                 size_t* sent) {
  if (sent) *sent = 0;
  auto c = Current();
  if (!c) return base::NewError("mqtt: not connected");
  return Write(c, bytes, Clock::now() + timeout, sent);
}

void Client::Drop(const std::shared_ptr<Conn>& c, const base::Error& why) {
  c->Break(why);
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (conn_ == c) {
      conn_.reset();
      connected_ = false;
      current = true;
    }
  }
  if (!current) return;
  const base::Error cause = c->Cause();
  FailAll(base::WrapError("mqtt: connection lost: " + cause.Text(), cause));
  cv_.notify_all();
}

// ---- calls that wait for an answer ---------------------------------------------------------

uint16_t Client::Register(std::shared_ptr<Pending> p) {
  std::lock_guard lock(mu_);
  for (int tries = 0; tries < 65535; ++tries) {
    next_id_ = static_cast<uint16_t>(next_id_ == 65535 ? 1 : next_id_ + 1);
    if (!pending_.contains(next_id_)) {
      pending_.emplace(next_id_, std::move(p));
      awaiting_.fetch_add(1, std::memory_order_acq_rel);
      return next_id_;
    }
  }
  return 0;
}

base::Result<std::vector<uint8_t>> Client::Await(uint16_t id, const std::shared_ptr<Pending>& p,
                                                 Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  p->wake = true;
  cv_.wait_until(lock, deadline, [&] { return p->done; });
  ForgetLocked(id);
  if (!p->done) return NewConnError(ErrorKind::kTimeout, "mqtt: no answer from the broker in time");
  if (p->err) return p->err;
  return std::move(p->answer);
}

void Client::Forget(uint16_t id) {
  std::lock_guard lock(mu_);
  ForgetLocked(id);
}

void Client::ForgetLocked(uint16_t id) {
  if (pending_.erase(id) > 0) awaiting_.fetch_sub(1, std::memory_order_acq_rel);
}

void Client::Complete(uint16_t id, uint8_t type, std::span<const uint8_t> codes) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second->expect != type || it->second->done) return;
    Pending& p = *it->second;
    p.done = true;
    wake = p.wake;
    if (type == packet::kSuback && codes.size() != p.codes) {
      p.err = base::Errorf("mqtt: SUBACK with %d codes for %d filters", codes.size(), p.codes);
    } else {
      p.answer.assign(codes.begin(), codes.end());
    }
  }
  if (wake) cv_.notify_all();
}

void Client::FailAll(const base::Error& why) {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : pending_) {
      if (!p->done) {
        p->done = true;
        p->err = why;
      }
    }
  }
  cv_.notify_all();
}

base::Result<std::vector<uint8_t>> Client::Call(
    uint8_t expect, size_t codes, const std::function<std::vector<uint8_t>(uint16_t id)>& build,
    std::chrono::milliseconds timeout) {
  if (OnOwnThread()) {
    return NewConnError(
        ErrorKind::kInvalid,
        "mqtt: a call that waits for the broker cannot be made on the connection's own thread");
  }
  const auto deadline = Clock::now() + timeout;
  auto p = std::make_shared<Pending>();
  p->expect = expect;
  p->codes = codes;
  uint16_t id = Register(p);
  if (id == 0) return base::NewError("mqtt: too many calls awaiting an answer");
  HostCall on_host(*this);
  const auto bytes = build(id);
  if (bytes.empty()) {
    Forget(id);
    return NewConnError(ErrorKind::kInvalid, "mqtt: packet larger than the protocol allows");
  }
  if (auto err = WriteCurrent(bytes, timeout)) {
    Forget(id);
    return err;
  }
  return Await(id, p, deadline);
}

namespace {

base::Error InvalidTopic(std::string_view what, std::string_view topic, const std::string& why) {
  // A topic long enough to be refused for its length is not worth repeating whole.
  constexpr size_t kShown = 200;
  std::string shown(topic.substr(0, kShown));
  if (topic.size() > kShown) shown += "...";
  return NewConnError(ErrorKind::kInvalid,
                      base::Format("mqtt: invalid %s %q: %s", what, shown, why));
}

}  // namespace

base::Error Client::Publish(std::string_view topic, std::span<const uint8_t> payload, uint8_t qos,
                            bool retained, std::chrono::milliseconds timeout) {
  if (qos > 2) return NewConnError(ErrorKind::kInvalid, "invalid QoS");
  if (auto why = packet::CheckTopic(topic); !why.empty()) return InvalidTopic("topic", topic, why);
  if (qos == 0) {
    const auto bytes = packet::Publish(topic, payload, 0, retained, 0);
    if (bytes.empty())
      return NewConnError(ErrorKind::kInvalid, "mqtt: packet larger than the protocol allows");
    return WriteCurrent(bytes, timeout);
  }
  auto r = Call(
      qos == 1 ? packet::kPuback : packet::kPubcomp, 0,
      [&](uint16_t id) { return packet::Publish(topic, payload, qos, retained, id); }, timeout);
  return r.ok() ? base::Error() : r.error();
}

size_t Client::PublishBatch(std::span<const Outgoing> msgs, std::chrono::milliseconds timeout,
                            base::Error& err) {
  err = {};
  if (msgs.empty()) return 0;
  if (OnOwnThread()) {
    err = NewConnError(
        ErrorKind::kInvalid,
        "mqtt: a call that waits for the broker cannot be made on the connection's own thread");
    return 0;
  }
  const auto deadline = Clock::now() + timeout;
  std::vector<std::pair<uint16_t, std::shared_ptr<Pending>>> calls;
  calls.reserve(msgs.size());
  std::vector<uint8_t> bytes;
  // Why the messages after those registered are not sent, if any are left.
  base::Error stop;
  for (const auto& m : msgs) {
    if (auto why = packet::CheckTopic(m.topic); !why.empty()) {
      stop = InvalidTopic("topic", m.topic, why);
      break;
    }
    auto p = std::make_shared<Pending>();
    p->expect = packet::kPuback;
    p->wake = calls.size() + 1 == msgs.size();
    uint16_t id = Register(p);
    if (id == 0) {
      stop = base::NewError("mqtt: too many calls awaiting an answer");
      break;
    }
    if (!packet::AppendPublish(bytes, m.topic, m.payload, 1, false, id)) {
      Forget(id);
      stop = NewConnError(ErrorKind::kInvalid, "mqtt: packet larger than the protocol allows");
      break;
    }
    calls.emplace_back(id, std::move(p));
  }
  std::optional<HostCall> on_host;
  if (!calls.empty()) {
    on_host.emplace(*this);
    if (auto werr = WriteCurrent(bytes, timeout)) {
      for (const auto& c : calls) Forget(c.first);
      err = werr;
      return 0;
    }
  }
  size_t acknowledged = 0;
  if (calls.empty()) {
    err = stop;
    return 0;
  }
  // The last answer first: the broker acknowledges in order, so the earlier ones are in by
  // then, and the wait ends once instead of once per message.
  auto last = Await(calls.back().first, calls.back().second, deadline);
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    auto r = Await(calls[i].first, calls[i].second, deadline);
    if (!r.ok()) {
      for (size_t j = i + 1; j < calls.size(); ++j) Forget(calls[j].first);
      err = r.error();
      return acknowledged;
    }
    ++acknowledged;
  }
  if (!last.ok()) {
    err = last.error();
    return acknowledged;
  }
  err = stop;
  return acknowledged + 1;
}

std::vector<base::Error> Client::PublishMany(std::span<const Outgoing> msgs,
                                             std::chrono::milliseconds timeout) {
  std::vector<base::Error> errs(msgs.size());
  std::vector<uint8_t> bytes;
  // Where each message that went into `bytes` ends there, by its index.
  std::vector<std::pair<size_t, size_t>> ends;
  ends.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Outgoing& m = msgs[i];
    if (auto why = packet::CheckTopic(m.topic); !why.empty()) {
      errs[i] = InvalidTopic("topic", m.topic, why);
    } else if (!packet::AppendPublish(bytes, m.topic, m.payload, 0, false, 0)) {
      errs[i] = NewConnError(ErrorKind::kInvalid, "mqtt: packet larger than the protocol allows");
    } else {
      ends.emplace_back(i, bytes.size());
    }
  }
  if (ends.empty()) return errs;
  size_t sent = 0;
  const base::Error err = WriteCurrent(bytes, timeout, &sent);
  if (!err) return errs;
  size_t k = 0;
  while (k < ends.size() && ends[k].second <= sent) ++k;
  if (k == ends.size()) return errs;
  errs[ends[k].first] = err;
  for (++k; k < ends.size(); ++k) {
    const Outgoing& m = msgs[ends[k].first];
    errs[ends[k].first] = Publish(m.topic, m.payload, 0, false, timeout);
  }
  return errs;
}

base::Result<std::vector<uint8_t>> Client::Subscribe(
    const std::vector<std::pair<std::string, uint8_t>>& filters,
    std::chrono::milliseconds timeout) {
  if (filters.empty()) return NewConnError(ErrorKind::kInvalid, "mqtt: no filter to subscribe to");
  for (const auto& [f, qos] : filters) {
    if (auto why = packet::CheckFilter(f); !why.empty()) return InvalidTopic("filter", f, why);
    if (qos > 2) return NewConnError(ErrorKind::kInvalid, "invalid QoS");
  }
  return Call(
      packet::kSuback, filters.size(), [&](uint16_t id) { return packet::Subscribe(id, filters); },
      timeout);
}

base::Error Client::Unsubscribe(const std::vector<std::string>& filters,
                                std::chrono::milliseconds timeout) {
  if (filters.empty())
    return NewConnError(ErrorKind::kInvalid, "mqtt: no filter to unsubscribe from");
  for (const auto& f : filters) {
    if (auto why = packet::CheckFilter(f); !why.empty()) return InvalidTopic("filter", f, why);
  }
  auto r = Call(
      packet::kUnsuback, 0, [&](uint16_t id) { return packet::Unsubscribe(id, filters); }, timeout);
  return r.ok() ? base::Error() : r.error();
}

}  // namespace sdk::conn::mqttc
