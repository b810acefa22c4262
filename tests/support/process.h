// Real peers for tests: free loopback ports, child processes stopped by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A TCP port on 127.0.0.1 that refuses connections for as long as this lives: bound, never
// listening. A port that was only found free may be taken meanwhile by a broker of a test
// running in parallel, which then accepts what was meant to be refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Whether process `pid` holds the socket listening on `port` (IPv4): another process's
// listener there answers WaitForPort just as well.
bool ListensOn(pid_t pid, int port);

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A child process. Its stdout and stderr go to files (read with Output()/Errors()).
// The destructor stops it: SIGTERM, then SIGKILL after a grace period.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  // Starts `argv[0]` (looked up in PATH when it has no slash) with extra environment
  // entries. Returns false when it could not be started.
  bool Start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends a signal; returns false when the process is gone.
  bool Signal(int sig);
  // Waits for the exit; returns the exit status (128+signal when killed), -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to `grace`, then SIGKILL. Returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  std::string Output() const;  // everything written to stdout so far
  std::string Errors() const;  // everything written to stderr so far
  // Waits until stdout (or stderr) contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     bool stderr_too = true) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// The directory of the project's executables (DRIVER_BIN_DIR, set by CTest).
std::string BinDir();

// The directory of the running executable (from /proc/self/exe); "." when unknown.
std::string ExecutableDir();
// The source tree (DRIVER_SOURCE_DIR, set by CTest).
std::string SourceDir();

// The names of this process's threads, from the kernel's view (what `top -H` shows).
std::vector<std::string> ThreadNames();

}  // namespace testsupport
