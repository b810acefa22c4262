/*
 * Names threads through base::NameThisThread and reads the names back from the system, checking
 * the limit of 15 bytes.
 */
#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace {

// Uses a fresh thread so the test's own name is untouched; join comes before seen is read, so no
// lock is needed.
std::string NameOf(const char* wanted) {
  std::string seen;
  std::thread([&] {
    base::NameThisThread(wanted);
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
  }).join();
  return seen;
}

TEST(NameThisThread, KeepsShortNamesAndCutsLongOnesAtACharacter) {
  struct Case {
    const char* name;
    const char* seen;
  } cases[] = {
      {"mqtt-read", "mqtt-read"},
      {"parse tableWithALongId", "parse tableWith"},
      // "设" is three bytes: 13 bytes then a character that would end past byte 15.
      {"parse 1234567设备", "parse 1234567"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NameOf(c.name), c.seen) << c.name;
}

}  // namespace
