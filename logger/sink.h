// Where log lines go: a file descriptor, or a file rotated by size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace logger {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one complete line (with its newline). Failures are swallowed: logging never
  // fails towards its callers.
  virtual void Write(std::string_view line) = 0;
};

std::unique_ptr<Sink> NewFdSink(int fd);

struct RotationOptions {
  std::string path;
  uint64_t max_bytes = 100ull << 20;
  uint64_t keep_count = 0;   // 0: keep all
  int64_t max_age_days = 0;  // 0: no age limit
};

// Appends to `path`; when a line would take the file past max_bytes, the file is renamed
// with a UTC time stamp before its extension ("driver-20261216T094001.123.log"), compressed
// to ".gz" on a background thread, and old archives beyond the count or age are removed.
std::unique_ptr<Sink> NewRotatingFileSink(const RotationOptions& options);

// The archive name for `path` at the given time (exposed for tests).
std::string RotatedName(const std::string& path, int64_t unix_millis);

}  // namespace logger
