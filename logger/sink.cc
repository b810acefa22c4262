#include "logger/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace logger {
namespace fs = std::filesystem;

namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override { WriteAll(fd_, line); }

 private:
  int fd_;
};

// Compresses `src` into `src + ".gz"` and removes `src` when that succeeded.
bool GzipFile(const std::string& src) {
  std::string dst = src + ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  gzFile out = gzopen(dst.c_str(), "wb6");
  if (!out) {
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());
  }
  return ok;
}

class RotatingFileSink : public Sink {
 public:
  explicit RotatingFileSink(RotationOptions o) : opt_(std::move(o)) {
    if (opt_.max_bytes == 0) opt_.max_bytes = 100ull << 20;
    Open();
    worker_ = std::jthread([this](std::stop_token st) { CompressLoop(st); });
  }

  ~RotatingFileSink() override {
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    worker_.request_stop();
    worker_.join();
  }

  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) Open();
    if (fd_ < 0) return;
    // Only a regular file can be renamed away; a device or pipe is written to as it is.
    if (regular_ && size_ > 0 && size_ + line.size() > opt_.max_bytes) Rotate();
    if (fd_ < 0) return;
    WriteAll(fd_, line);
    size_ += line.size();
  }

 private:
  void Open() {
    fs::path p(opt_.path);
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    fd_ = ::open(opt_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    struct stat st {};
    bool ok = ::fstat(fd_, &st) == 0;
    size_ = ok ? static_cast<uint64_t>(st.st_size) : 0;
    regular_ = ok && S_ISREG(st.st_mode);
  }

  void Rotate() {
    ::close(fd_);
    fd_ = -1;
    auto now = std::chrono::system_clock::now();
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string archive = RotatedName(opt_.path, ms);
    // Two rotations within one millisecond must not overwrite each other.
    for (int i = 1; fs::exists(archive) || fs::exists(archive + ".gz"); ++i) {
      archive = RotatedName(opt_.path, ms) + "." + std::to_string(i);
    }
    if (::rename(opt_.path.c_str(), archive.c_str()) == 0) {
      {
        std::lock_guard qlock(qmu_);
        pending_.push_back(archive);
      }
      cv_.notify_all();
    }
    Open();
  }

  void CompressLoop(std::stop_token st) {
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(qmu_);
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        if (pending_.empty()) return;  // stop requested and nothing left
        next = pending_.front();
        pending_.pop_front();
      }
      GzipFile(next);
      Prune();
    }
  }

  // Removes archives beyond the kept count (oldest first) and older than the age limit.
  void Prune() {
    fs::path p(opt_.path);
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::string stem = p.stem().string() + "-";
    std::string ext = p.extension().string();
    std::vector<fs::path> archives;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(stem, 0) == 0 && name.size() > 3 &&
          name.compare(name.size() - 3, 3, ".gz") == 0 && name.find(ext) != std::string::npos) {
        archives.push_back(entry.path());
      }
    }
    // The UTC time stamps in the names sort in time order.
    std::sort(archives.begin(), archives.end());
    if (opt_.max_age_days > 0) {
      auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24 * opt_.max_age_days);
      std::erase_if(archives, [&](const fs::path& a) {
        std::error_code e2;
        if (fs::last_write_time(a, e2) < limit) {
          fs::remove(a, e2);
          return true;
        }
        return false;
      });
    }
    if (opt_.keep_count > 0 && archives.size() > opt_.keep_count) {
      for (size_t i = 0; i < archives.size() - opt_.keep_count; ++i) {
        fs::remove(archives[i], ec);
      }
    }
  }

  RotationOptions opt_;
  std::mutex mu_;
  int fd_ = -1;          // guarded by mu_
  uint64_t size_ = 0;    // guarded by mu_
  bool regular_ = true;  // guarded by mu_

  std::mutex qmu_;
  std::condition_variable_any cv_;
  std::deque<std::string> pending_;  // guarded by qmu_
  std::jthread worker_;
};

}  // namespace

std::unique_ptr<Sink> NewFdSink(int fd) { return std::make_unique<FdSink>(fd); }

std::unique_ptr<Sink> NewRotatingFileSink(const RotationOptions& options) {
  return std::make_unique<RotatingFileSink>(options);
}

std::string RotatedName(const std::string& path, int64_t unix_millis) {
  fs::path p(path);
  time_t secs = static_cast<time_t>(unix_millis / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_millis % 1000));
  fs::path name = p.stem();
  name += "-";
  name += stamp;
  name += p.extension();
  return (p.parent_path() / name).string();
}

}  // namespace logger
