/*
 * Drives the rotating file sink with real files and checks what it leaves on disk, which can be
 * counted only once the sink is destroyed and its background compression has finished, and checks
 * the naming of archives by itself.
 */
#include "logger/sink.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <thread>

#include "tests/support/process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> Archives(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".gz") out.push_back(e.path());
  }
  // Directory order is unspecified; the stamp in the names makes sorting by path put the oldest
  // first.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST(RotatingSinkTest, RotatesCompressesAndKeepsCount) {
  testsupport::TempDir dir;
  logger::RotationOptions o;
  o.path = dir.path() + "/driver.log";
  o.max_bytes = 1000;
  o.keep_count = 2;
  {
    // 5000 bytes with at most 1000 left in the live file make at least four archives, so two or
    // more must have been removed to get down to keep_count.
    auto sink = logger::NewRotatingFileSink(o);
    std::string line(99, 'a');
    line += '\n';
    // 50 lines of 100 bytes: rotations every 10 lines.
    for (int i = 0; i < 50; ++i) {
      sink->Write(line);
      // Distinct time stamps for the archives.
      if (i % 10 == 9) std::this_thread::sleep_for(2ms);
    }
  }  // the destructor drains the compression queue
  auto archives = Archives(dir.path());
  ASSERT_EQ(archives.size(), 2u);
  for (const auto& a : archives) {
    EXPECT_EQ(a.filename().string().rfind("driver-", 0), 0u) << a;
    std::string content = Gunzip(a);
    // Ten whole lines, newlines included: a file may reach max_bytes exactly, and no line is split
    // between two files.
    EXPECT_EQ(content.size(), 1000u);
    EXPECT_EQ(content.substr(0, 3), "aaa");
  }
  EXPECT_LE(fs::file_size(o.path), 1000u);
  // No uncompressed archive is left behind.
  size_t plain = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("driver-", 0) == 0 && e.path().extension() != ".gz") {
      ++plain;
    }
  }
  EXPECT_EQ(plain, 0u);
}

TEST(RotatingSinkTest, ArchiveNameHasUtcStampBeforeExtension) {
  // 2024-05-06T07:08:09.010Z
  EXPECT_EQ(logger::RotatedName("/var/log/driver.log", 1714979289010),
            "/var/log/driver-20240506T070809.010.log");
}

}  // namespace
