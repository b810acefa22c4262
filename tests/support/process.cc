/*
 * Hands out loopback ports, checks who listens on them, and runs child processes whose output
 * lands in temporary files. A Process goes from Start to a single reaping in Wait, which Running
 * and Stop also go through; from then on pid_ is -1 and status_ keeps the result. Output is read
 * back from the files by path, so it stays available after the child has ended, until the Process
 * is destroyed. Waiting is done by polling against a steady-clock deadline.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether 127.0.0.1:port can be bound now.
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEADDR is not set, so a port with connections left in TIME_WAIT counts as taken too.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // Below the kernel's range for the local ends of outgoing connections: a port from that
  // range, found free and handed to a broker that binds it a moment later, was now and then
  // taken meanwhile by one of the many connections the tests open in parallel (the broker
  // then failed with "address in use").
  int low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 0;
    if (range >> lo >> hi && lo > 0) low = lo;
  }
  constexpr int kFirst = 10000;
  // Random picks need at least 1000 candidates. With low = 32768 they come from 10000 to 32767;
  // with low = 10500 only 500 remain and the kernel chooses below.
  if (low - kFirst >= 1000) {
    static std::atomic<unsigned> sequence{0};
    // The pid separates test processes running in parallel, the sequence number separates calls
    // within one process.
    std::seed_seq seed{
        static_cast<unsigned>(::getpid()), sequence.fetch_add(1),
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    // Never the same port twice in one process: a caller that takes several at once
    // (a broker's ports) gets distinct ones before it binds any.
    static std::mutex mu;
    static std::set<int> handed;  // guarded by mu
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(gen);
      // Held over the lookup, the bind test and the insert, so two threads cannot both be given
      // the same port.
      std::lock_guard lock(mu);
      if (handed.count(port) == 0 && Bindable(port)) {
        handed.insert(port);
        return port;
      }
    }
  }
  // Otherwise one the kernel picks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose at bind; getsockname then tells which one it was.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

ClosedPort::ClosedPort() {
  for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
    const int port = FreePort();
    // Close-on-exec keeps a child started meanwhile from inheriting the socket, which would hold
    // the port beyond this object's life.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Kept bound without a listen call: connects are refused and others cannot bind the port. If
      // no attempt succeeds, port() stays 0.
      fd_ = fd;
      port_ = port;
    } else {
      ::close(fd);
    }
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Uses a fresh socket for each try, 20 ms apart. A timeout of zero returns false without trying at
// all.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Works in two steps: finds the inode of the listening socket in the kernel's table, then looks
// for a descriptor of `pid` that links to that inode.
bool ListensOn(pid_t pid, int port) {
  // /proc/net/tcp: "sl local_address rem_address st ... inode", addresses as hex ip:port;
  // state 0A is LISTEN.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> node)) {
      continue;
    }
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
      inode = node;
      break;
    }
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed since the listing gives an empty link, which does not match, instead of
    // an exception.
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() == want) return true;
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "drvtest-XXXXXX").string();
  // mkdtemp fills in the X's within tmpl itself and creates the directory for the owner only.
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(path_) / name;
  // `name` may contain subdirectories, such as "certs/ca.pem"; they are created as needed.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

// The source is left with pid -1, so its destructor does not stop the child that now belongs here.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      out_path_(std::move(o.out_path_)),
      err_path_(std::move(o.err_path_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far must be stopped before its pid is overwritten; after that nothing
    // could signal or reap it.
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    out_path_ = std::move(o.out_path_);
    err_path_ = std::move(o.err_path_);
  }
  return *this;
}

Process::~Process() {
  Stop();
  std::error_code ec;
  if (!out_path_.empty()) fs::remove(out_path_, ec);
  if (!err_path_.empty()) fs::remove(err_path_, ec);
}

// True means the fork succeeded. What goes wrong later in the child shows up as its exit status:
// 126 when `cwd` cannot be entered, 127 when the program cannot be executed.
bool Process::Start(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, const std::string& cwd) {
  if (argv.empty()) return false;
  std::string base = (fs::temp_directory_path() / "drvproc-XXXXXX").string();
  std::string out = base + ".out";
  std::string err = base + ".err";
  // 4 is the length of the suffix after the X's, ".out" or ".err".
  int ofd = ::mkstemps(out.data(), 4);
  int efd = ::mkstemps(err.data(), 4);
  if (ofd < 0 || efd < 0) return false;
  out_path_ = out;
  err_path_ = err;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(ofd, STDOUT_FILENO);
    ::dup2(efd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Own process group, so that a test's Ctrl-C does not reach it twice.
    ::setpgid(0, 0);
    // Added on top of the inherited environment, replacing equal names. Since this precedes
    // execvp, a PATH given here also decides where the program is looked up.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(ofd);
  ::close(efd);
  pid_ = pid;
  status_ = -1;
  return true;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  // A zero timeout polls once. If the child has ended, this call reaps it, and Wait later returns
  // the stored status.
  return Wait(0ms) == -1;
}

// The check on pid_ matters: kill with -1 would signal every process the user may signal.
bool Process::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) reports 137, by SIGTERM (15) 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Once reaped, the kernel may give the number to another process, so it must not be
      // signalled again.
      pid_ = -1;
      return status_;
    }
    if (r < 0) {
      pid_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int st = Wait(grace);
  // -1 means the grace period ran out; SIGKILL cannot be caught, so the second wait mostly just
  // collects the status.
  if (st != -1) return st;
  ::kill(pid_, SIGKILL);
  return Wait(5000ms);
}

static std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Process::Output() const { return ReadFile(out_path_); }
std::string Process::Errors() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            bool stderr_too) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches the whole file anew each round, so text written before the call, or in several
    // pieces, is found as well.
    if (Output().find(text) != std::string::npos) return true;
    if (stderr_too && Errors().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ExecutableDir() {
  char buf[4096];
  // readlink does not terminate the string; the length it returns is what bounds the path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string BinDir() {
  const char* v = std::getenv("DRIVER_BIN_DIR");
  return v ? v : "build/bin";
}

std::string SourceDir() {
  const char* v = std::getenv("DRIVER_SOURCE_DIR");
  return v ? v : ".";
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended since the listing has no readable name and is left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

}  // namespace testsupport
